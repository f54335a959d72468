// SPDX-License-Identifier: BSD-3-Clause
// Output files that appear only when whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "tolm/tolm.h"

namespace tolm {

// Checks, before any work is done, that a file can be made at `path`: its
// folder exists, is a folder and may be written, and the path itself is
// not a folder, a device or a pipe.
Status check_output_path(const std::string& path);

// True when both paths name one existing file (the same device and inode).
// Public too (tolm/imageio.h), so exported from the shared library.
TOLM_API bool same_file(const std::string& a, const std::string& b);

// An output file written under a short temporary name in its target's folder
// and renamed over the target by commit(). Until then the target is
// untouched; a file that is destroyed without a successful commit removes its
// temporary file, and so does remove_temporary_files() (temporary_files.h).
// A replaced target's permissions carry over to the new file.
class OutputFile {
 public:
  static Result<OutputFile> create(const std::string& path);

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  Status write(std::span<const uint8_t> bytes);
  // Whether write_at may be used: the file is written under a temporary
  // name of its own, so its parts may come in any order.
  bool positional() const { return file_ != nullptr && !temp_path_.empty(); }
  // Writes the bytes at `offset` of the file, for a file made in parts in any
  // order (not mixed with write, nor counted by bytes_written). Several
  // threads may call it at once for parts that do not overlap.
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) const;
  Status commit();
  // Bytes handed to write() so far.
  uint64_t bytes_written() const { return written_; }

 private:
  Status flush();
  void discard();

  std::string path_;
  std::string temp_path_;
  int temp_entry_ = -1;  // in the list of temporary files, or -1
  std::FILE* file_ = nullptr;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;
};

// Writes a whole file through OutputFile.
Status write_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace tolm
