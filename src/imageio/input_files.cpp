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

// Reads named files and standard input into memory, or hands them out piece by piece. A regular
// file is opened with its size known, then either read whole by read_open_file or wrapped in a
// ChunkReader. Standard input takes that same path when it is a regular file still at its start,
// and otherwise is collected in pieces until it ends. Failures of the system come back as a Status
// or as false, with errno turned into text while it still holds the cause.
std::string describe_io_error(const char* what, const std::string& path, int error_number) {
  return std::string(what) + " '" + path + "': " + std::strerror(error_number);
}

// On success the caller owns `file` and must fclose it. On failure `file` is null and `size` is
// left as it was.
Status open_input(const std::string& path, std::FILE*& file, uint64_t& size) {
  file = nullptr;
  // The system would take the name up to its zero byte: another file's.
  if (path.find('\0') != std::string::npos)
    return Status::error(StatusCode::io_error, describe_io_error("cannot open", path, EINVAL));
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
    // O_NONBLOCK served only the open, so it is cleared before stdio reads through the descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
      failure = describe_io_error("cannot open", path, errno);
    } else if (!(file = ::fdopen(fd, "rb"))) {
      failure = describe_io_error("cannot open", path, errno);
    }
  }
  // Each failure leaves `file` null, so the descriptor is still owned here and must be closed.
  // After a successful fdopen it belongs to the stream.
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
  // A file that ends early makes fread return short without setting errno, so a zero left here is
  // reported as EIO rather than as a stale error.
  errno = 0;
  size_t got = size ? std::fread(bytes.data(), 1, bytes.size(), file) : 0;
  if (got != bytes.size() || std::ferror(file)) {
    return Status::error(StatusCode::io_error, describe_io_error("cannot read", path, errno ? errno : EIO));
  }
  return bytes;
}

bool open_standard_input_file(std::FILE*& file, uint64_t& size) {
  file = nullptr;
  struct stat info {};
  // The offset must be zero because st_size counts from the file's start. A pipe fails the
  // regular-file test, and the caller then falls back to read_standard_input.
  if (::fstat(STDIN_FILENO, &info) != 0 || !S_ISREG(info.st_mode) || ::lseek(STDIN_FILENO, 0, SEEK_CUR) != 0)
    return false;
  // The stream gets a duplicate, so that the caller's fclose leaves descriptor 0 open.
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  file = ::fdopen(fd, "rb");
  if (!file) {
    ::close(fd);
    return false;
  }
  size = static_cast<uint64_t>(info.st_size);
  return true;
}

Result<std::vector<uint8_t>> read_standard_input(uint64_t memory_limit, const StreamLook& look) {
  // Read in pieces that grow with the stream, then gathered into one buffer
  // of the exact size, each piece freed as soon as it is copied: the whole
  // costs itself and one piece, never twice itself, and no byte of it is
  // taken before it arrives.
  std::vector<std::vector<uint8_t>> pieces;
  uint64_t total = 0;
  bool ended = false, looked = !look;
  try {
    while (!ended) {
      // An eighth of what has arrived, at least one chunk and at most 16 MiB: after 128 MiB an
      // eighth is 16 MiB, and pieces grow no further.
      const size_t piece =
          static_cast<size_t>(std::clamp<uint64_t>(total / 8, ChunkReader::chunk_size, uint64_t{16} << 20));
      TOLM_RETURN_IF_ERROR(check_memory(total + piece, memory_limit));
      std::vector<uint8_t> bytes(piece);
      size_t used = 0;
      // A pipe may return fewer bytes than asked for, so the piece is filled by repeated reads
      // until it is full or the stream ends.
      while (used < bytes.size()) {
        const ssize_t got = ::read(STDIN_FILENO, bytes.data() + used, bytes.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          return Status::error(StatusCode::io_error,
                               std::string("cannot read standard input: ") + std::strerror(errno));
        }
        if (got == 0) {
          ended = true;
          break;
        }
        used += static_cast<size_t>(got);
      }
      bytes.resize(used);
      total += used;
      if (used > 0) pieces.push_back(std::move(bytes));
      if (!looked) {
        // The first piece: what the stream is, and the size it claims, are
        // told before the rest is read.
        looked = true;
        const std::vector<uint8_t> none;
        // `ended` is true only if the end was met while filling this piece; a stream that exactly
        // fills it is still reported as incomplete. An empty stream gives an empty view.
        TOLM_RETURN_IF_ERROR(look(pieces.empty() ? ByteView(none) : ByteView(pieces[0]), ended));
      }
    }
    if (pieces.size() == 1) return std::move(pieces[0]);
    std::vector<uint8_t> whole;
    whole.reserve(static_cast<size_t>(total));
    for (std::vector<uint8_t>& piece : pieces) {
      whole.insert(whole.end(), piece.begin(), piece.end());
      // Swapping with an empty vector releases the piece's memory, where clear() would keep its
      // capacity.
      std::vector<uint8_t>().swap(piece);
    }
    return whole;
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
}

Result<std::vector<uint8_t>> read_file(const std::string& path, const StreamLook& look) {
  if (path == standard_stream) {
    std::FILE* file = nullptr;
    uint64_t size = 0;
    if (!open_standard_input_file(file, size)) return read_standard_input(0, look);
    Result<std::vector<uint8_t>> bytes = read_open_file(file, size, "standard input");
    std::fclose(file);
    // The whole file is already in hand, so the look is told that it is complete.
    if (bytes.ok() && look) TOLM_RETURN_IF_ERROR(look(bytes.value(), true));
    return bytes;
  }
  std::FILE* file = nullptr;
  uint64_t size = 0;
  TOLM_RETURN_IF_ERROR(open_input(path, file, size));
  Result<std::vector<uint8_t>> bytes = read_open_file(file, size, path);
  std::fclose(file);
  return bytes;
}

// The memory is borrowed as one ready chunk and must outlive the reader. With no file behind it,
// refill always fails.
ChunkReader::ChunkReader(std::span<const uint8_t> memory)
    : chunk_(memory.data()), len_(memory.size()), size_(memory.size()) {}

ChunkReader::ChunkReader(std::FILE* file, uint64_t size) : file_(file), size_(size) {}

// Called only once the current chunk is used up; its length then moves into `consumed_`, and false
// means the end or a failed read.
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

// A request may span chunks: with 4 bytes left, a read of 10 copies 4, refills and copies 6. On
// false, part of `dst` may be written and the position has moved.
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

bool ChunkReader::read_at(uint64_t offset, uint8_t* dst, size_t n) const {
  // Subtracting avoids the overflow that offset + n could have: with size 100 and offset 90, n of
  // 20 exceeds the 10 left and is refused.
  if (offset > size_ || n > size_ - offset) return false;
  if (n == 0) return true;
  if (!file_) {
    std::memcpy(dst, chunk_ + offset, n);
    return true;
  }
  const int fd = ::fileno(file_);
  while (n > 0) {
    // pread leaves the file offset alone, so read and skip carry on undisturbed.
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
