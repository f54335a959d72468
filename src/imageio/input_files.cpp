// SPDX-License-Identifier: BSD-3-Clause
#include "imageio/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "io/memory.h"

namespace tolm {

// Opens input files and reads them, either whole into a vector or through ChunkReader, which walks
// a file chunk by chunk or serves bytes already in memory. open_input hands out a FILE with the
// size seen at that moment, and read_open_file and ChunkReader rely on that size. ChunkReader's
// read and skip share one moving position and call refill when the chunk is used up, while read_at
// goes by offset and leaves that position alone.
std::string describe_io_error(const char* what, const std::string& path, int error_number) {
  return std::string(what) + " '" + path + "': " + std::strerror(error_number);
}

// On success the caller owns the open FILE and must close it; on failure `file` is null, `size` is
// left unset and the descriptor is closed here.
Status open_input(const std::string& path, std::FILE*& file, uint64_t& size) {
  file = nullptr;
  // Without O_NONBLOCK the open of a pipe would wait for a writer before
  // the check below could refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::error(StatusCode::io_error, describe_io_error("cannot open", path, errno));
  struct stat info {};
  std::string failure;
  if (::fstat(fd, &info) != 0) {
    failure = describe_io_error("cannot open", path, errno);
  } else if (S_ISDIR(info.st_mode)) {
    failure = describe_io_error("cannot open", path, EISDIR);
  } else if (!S_ISREG(info.st_mode)) {
    failure = "cannot open '" + path + "': not a regular file";
  } else {
    // The flag served only the open; it is cleared so that the stream reads in blocking mode.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
      failure = describe_io_error("cannot open", path, errno);
    } else if (!(file = ::fdopen(fd, "rb"))) {
      failure = describe_io_error("cannot open", path, errno);
    }
  }
  if (!failure.empty()) {
    ::close(fd);
    return Status::error(StatusCode::io_error, failure);
  }
  size = static_cast<uint64_t>(info.st_size);
  return Status();
}

Result<std::vector<uint8_t>> read_open_file(std::FILE* file, uint64_t size, const std::string& path) {
  std::vector<uint8_t> bytes;
  TOLM_RETURN_IF_ERROR(check_memory(size, 0));
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  // fread can come up short without setting errno, as when the file has shrunk since it was
  // opened; clearing errno first makes that case report EIO, not a stale error.
  errno = 0;
  size_t got = size ? std::fread(bytes.data(), 1, bytes.size(), file) : 0;
  if (got != bytes.size() || std::ferror(file)) {
    return Status::error(StatusCode::io_error, describe_io_error("cannot read", path, errno ? errno : EIO));
  }
  return bytes;
}

Result<std::vector<uint8_t>> read_standard_input(uint64_t memory_limit) {
  std::vector<uint8_t> bytes;
  struct stat info {};
  // A file redirected in tells its size; a pipe is read in growing pieces.
  size_t capacity = ::fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0
                        ? static_cast<size_t>(info.st_size) + 1
                        : ChunkReader::chunk_size;
  size_t used = 0;
  try {
    for (;;) {
      // A full buffer must grow before the next read, since a request for 0 bytes would return 0
      // and look like the end of input. A redirected file of 1000 bytes gets 1001, so the read
      // that finds the end still has room and nothing is doubled.
      if (used == bytes.size()) {
        if (used > 0) capacity = used * 2;
        TOLM_RETURN_IF_ERROR(check_memory(capacity, memory_limit));
        bytes.resize(capacity);
      }
      const ssize_t got = ::read(STDIN_FILENO, bytes.data() + used, bytes.size() - used);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        return Status::error(StatusCode::io_error, std::string("cannot read standard input: ") + std::strerror(errno));
      }
      if (got == 0) break;
      used += static_cast<size_t>(got);
    }
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  bytes.resize(used);
  bytes.shrink_to_fit();
  return bytes;
}

Result<std::vector<uint8_t>> read_file(const std::string& path) {
  if (path == standard_stream) return read_standard_input(0);
  std::FILE* file = nullptr;
  uint64_t size = 0;
  TOLM_RETURN_IF_ERROR(open_input(path, file, size));
  Result<std::vector<uint8_t>> bytes = read_open_file(file, size, path);
  std::fclose(file);
  return bytes;
}

ChunkReader::ChunkReader(std::span<const uint8_t> memory)
    : chunk_(memory.data()), len_(memory.size()), size_(memory.size()) {}

ChunkReader::ChunkReader(std::FILE* file, uint64_t size) : file_(file), size_(size) {}

// Call it only when the chunk is used up, as unread bytes would be dropped. The old chunk is
// counted into consumed_ before the next is loaded; a reader over memory has no next one.
bool ChunkReader::refill() {
  if (!file_) return false;
  consumed_ += len_;
  pos_ = 0;
  len_ = 0;
  if (consumed_ >= size_) return false;
  if (storage_.empty()) storage_.resize(chunk_size);
  len_ = std::fread(storage_.data(), 1, chunk_size, file_);
  chunk_ = storage_.data();
  return len_ > 0;
}

// A request may span several chunks. On false, dst may be partly filled and the position has moved
// on.
bool ChunkReader::read(uint8_t* dst, size_t n) {
  while (n > 0) {
    if (pos_ == len_ && !refill()) return false;
    size_t take = std::min(n, len_ - pos_);
    std::memcpy(dst, chunk_ + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
  }
  return true;
}

bool ChunkReader::skip(uint64_t n) {
  while (n > 0) {
    if (pos_ == len_ && !refill()) return false;
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, len_ - pos_));
    pos_ += take;
    n -= take;
  }
  return true;
}

// pread takes its own offset and no member changes here, so calls may come in any order and from
// several threads at once.
bool ChunkReader::read_at(uint64_t offset, uint8_t* dst, size_t n) const {
  // The offset is checked first so that the unsigned subtraction cannot wrap: in 100 bytes, offset
  // 90 with n 20 fails because 20 > 10.
  if (offset > size_ || n > size_ - offset) return false;
  if (n == 0) return true;
  if (!file_) {
    std::memcpy(dst, chunk_ + offset, n);
    return true;
  }
  const int fd = ::fileno(file_);
  while (n > 0) {
    const ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file is shorter than it was
    dst += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace tolm
