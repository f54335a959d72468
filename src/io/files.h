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
// or pipe is refused.
Status open_input(const std::string& path, std::FILE*& file, uint64_t& size);

// Reads a whole file into memory.
Result<std::vector<uint8_t>> read_file(const std::string& path);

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

// An output file written under a temporary name beside its target and renamed
// over the target by commit(). Until then the target is untouched; a file
// that is destroyed without a successful commit removes its temporary file.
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

 private:
  Status flush();
  void discard();

  std::string path_;
  std::string temp_path_;
  std::FILE* file_ = nullptr;
  std::vector<uint8_t> buffer_;
};

// Writes a whole file through OutputFile.
Status write_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace tolm
