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

// Where an output path leads: its symbolic links followed, where the kernel
// would follow them for this process, to the file they end at (which need
// not exist), and what is there. A link the kernel's protection of shared
// folders would not follow, and a link to a device, are refused
// (check_output in tolm/imageio.h says how).
struct OutputTarget {
  enum Kind : uint8_t {
    new_file,         // nothing yet: a file is made there
    replaced_file,    // a regular file, replaced by the new one
    device,           // written directly: a character device, or a file a
                      // process has open (/dev/stdout to a pipe, terminal or file)
    standard_output,  // "-"
    other,            // a folder, a pipe, a block device: not written
  };
  std::string path;
  Kind kind = new_file;
};
Result<OutputTarget> resolve_output(const std::string& path);

// Checks, before any work is done, that a file can be made at `path`: its
// folder exists, is a folder and may be written, and the path itself is
// not a folder, a device or a pipe, nor a file the user may not write or,
// in a sticky folder, may not replace.
Status check_output_path(const std::string& path);

// True when both paths name one existing file (the same device and inode).
// Public too (tolm/imageio.h), so exported from the shared library.
TOLM_API bool same_file(const std::string& a, const std::string& b);

// An output file written under a short temporary name in its target's folder
// and renamed over the target by commit(). Until then the target is
// untouched; a file that is destroyed without a successful commit removes its
// temporary file, and so does remove_temporary_files() (temporary_files.h).
// A replaced target's permissions (and, as far as the process may, its owner
// and group) carry over to the new file before anything is written to it.
// A path that is a symbolic link is written through: the file it ends at is
// replaced, the link stays. A device, a file a process has open (/dev/stdout)
// and standard output ("-") are written directly instead.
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

  std::string path_;    // as the caller named it, for messages
  std::string target_;  // the file renamed over, links followed
  std::string temp_path_;
  bool direct_ = false;  // written in place, with no temporary file
  int temp_entry_ = -1;  // in the list of temporary files, or -1
  std::FILE* file_ = nullptr;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;
};

// Writes a whole file through OutputFile.
Status write_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace tolm
