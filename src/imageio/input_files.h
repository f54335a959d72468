// SPDX-License-Identifier: BSD-3-Clause
// Reading input files: whole, or through a buffer of one chunk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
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

// The name that stands for standard input, as an input, and for standard
// output, as an output.
inline constexpr const char* standard_stream = "-";

// Shown a stream's first bytes (a piece of 64 KiB, or all of a shorter
// stream, `complete` then) before the rest is read; a failed Status ends the
// read with it, so that a stream that is no file of the kind wanted, or
// claims a size beyond the limits, is refused without being read whole.
using StreamLook = std::function<Status(ByteView head, bool complete)>;

// Reads a whole file into memory; "-" reads standard input to its end
// (through `look` first).
Result<std::vector<uint8_t>> read_file(const std::string& path, const StreamLook& look = {});

// Reads standard input to its end, checking the memory against
// `memory_limit` (0: what the process may still allocate) as it grows; a
// pipe in pieces, so that it costs no more than its bytes and one piece.
Result<std::vector<uint8_t>> read_standard_input(uint64_t memory_limit, const StreamLook& look = {});

// Standard input as an open file of `size` bytes, when it is a regular file
// read from its start (a file the shell redirected in), so that it can be
// read as a named file is: false for a pipe, a terminal, or a file a run
// before has read from.
bool open_standard_input_file(std::FILE*& file, uint64_t& size);

// Reads the rest of an open file of `size` bytes into memory.
Result<std::vector<uint8_t>> read_open_file(std::FILE* file, uint64_t size, const std::string& path);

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

}  // namespace tolm
