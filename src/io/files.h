// Reading input files and producing output files that appear only when whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "tolm/tolm.h"

namespace tolm {

// "cannot open 'path': reason" style message for the current errno.
std::string describe_io_error(const char* what, const std::string& path, int error_number);

// Opens a regular file for reading and tells its size; a directory, device
// or pipe is refused at once (the open never waits for a writer).
Status open_input(const std::string& path, std::FILE*& file, uint64_t& size);

// Reads a whole file into memory.
Result<std::vector<uint8_t>> read_file(const std::string& path);

// Reads the rest of an open file of `size` bytes into memory.
Result<std::vector<uint8_t>> read_open_file(std::FILE* file, uint64_t size, const std::string& path);

// Checks, before any work is done, that a file can be made at `path`: its
// folder exists, is a folder and may be written, and the path itself is
// not a folder, a device or a pipe.
Status check_output_path(const std::string& path);

// The next two are public too (tolm/imageio.h): TOLM_API exports them.
//
// True when both paths name one existing file (the same device and inode).
TOLM_API bool same_file(const std::string& a, const std::string& b);

// Removes every temporary output file of the process that has not been
// committed yet. Only async-signal-safe calls: meant for signal handlers.
TOLM_API void remove_temporary_files() noexcept;

// Reads an input through one buffer of 64 KiB, from a file or from memory.
class ChunkReader {
 public:
  static constexpr size_t chunk_size = 65536;

  explicit ChunkReader(std::span<const uint8_t> memory);
  // Reads from an open file of `size` bytes, positioned at its start; the
  // caller keeps ownership of the file.
  ChunkReader(std::FILE* file, uint64_t size);

  uint64_t size() const { return size_; }
  uint64_t position() const { return consumed_ + pos_; }
  // Copies the next n bytes; false when the input ends first or fails.
  bool read(uint8_t* dst, size_t n);
  bool skip(uint64_t n);

  // Copies the n bytes at `offset` of the input, leaving the position as it
  // is; false when the input ends first or fails. Several threads may call
  // it at once.
  bool read_at(uint64_t offset, uint8_t* dst, size_t n) const;
  // The input's bytes when it is in memory, else null.
  const uint8_t* memory() const { return file_ ? nullptr : chunk_; }

 private:
  bool refill();

  std::FILE* file_ = nullptr;
  std::vector<uint8_t> storage_;
  const uint8_t* chunk_ = nullptr;
  size_t len_ = 0;         // bytes in the current chunk
  size_t pos_ = 0;         // read position inside the chunk
  uint64_t consumed_ = 0;  // bytes of the input before the current chunk
  uint64_t size_ = 0;
};

// An output file written under a short temporary name in its target's folder
// and renamed over the target by commit(). Until then the target is
// untouched; a file that is destroyed without a successful commit removes its
// temporary file, and so does remove_temporary_files(). A replaced target's
// permissions carry over to the new file.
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
  Status commit();
  // Bytes handed to write() so far.
  uint64_t bytes_written() const { return written_; }

 private:
  Status flush();
  void discard();

  std::string path_;
  std::string temp_path_;
  int temp_slot_ = -1;  // entry of the signal-time clean-up list, or -1
  std::FILE* file_ = nullptr;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;
};

// Writes a whole file through OutputFile.
Status write_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace tolm
