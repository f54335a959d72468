#include "io/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <random>
#include <utility>

#include "io/memory.h"

namespace tolm {

std::string describe_io_error(const char* what, const std::string& path, int error_number) {
  return std::string(what) + " '" + path + "': " + std::strerror(error_number);
}

Status open_input(const std::string& path, std::FILE*& file, uint64_t& size) {
  file = std::fopen(path.c_str(), "rb");
  if (!file) return Status::error(describe_io_error("cannot open", path, errno));
  struct stat info {};
  int e = 0;
  if (::fstat(::fileno(file), &info) != 0) {
    e = errno;
  } else if (S_ISDIR(info.st_mode)) {
    e = EISDIR;
  } else if (S_ISREG(info.st_mode)) {
    size = static_cast<uint64_t>(info.st_size);
  } else {
    e = EINVAL;  // a device or pipe has no size to check the contents against
  }
  if (e != 0) {
    std::fclose(file);
    file = nullptr;
    return Status::error(describe_io_error("cannot open", path, e));
  }
  return Status();
}

Result<std::vector<uint8_t>> read_file(const std::string& path) {
  std::FILE* file = nullptr;
  uint64_t size = 0;
  TOLM_RETURN_IF_ERROR(open_input(path, file, size));
  std::vector<uint8_t> bytes;
  Status memory = check_memory(size, 0);
  if (memory.ok()) {
    try {
      bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      memory = Status::error("not enough memory");
    }
  }
  if (!memory.ok()) {
    std::fclose(file);
    return memory;
  }
  size_t got = size ? std::fread(bytes.data(), 1, bytes.size(), file) : 0;
  int e = errno;
  bool failed = got != bytes.size() || std::ferror(file);
  std::fclose(file);
  if (failed) return Status::error(describe_io_error("cannot read", path, e ? e : EIO));
  return bytes;
}

ChunkReader::ChunkReader(std::span<const uint8_t> memory)
    : chunk_(memory.data()), len_(memory.size()), size_(memory.size()) {}

ChunkReader::ChunkReader(std::FILE* file, uint64_t size) : file_(file), size_(size) {}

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

Result<OutputFile> OutputFile::create(const std::string& path) {
  OutputFile out;
  out.path_ = path;
  std::random_device random;
  for (int attempt = 0; attempt < 16 && !out.file_; ++attempt) {
    out.temp_path_ = path + "." + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000) + ".tmp";
    out.file_ = std::fopen(out.temp_path_.c_str(), "wbx");
    if (!out.file_ && errno != EEXIST) break;
  }
  if (!out.file_) {
    int e = errno;
    out.temp_path_.clear();
    return Status::error(describe_io_error("cannot write", path, e));
  }
  out.buffer_.reserve(ChunkReader::chunk_size);
  return out;
}

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_path_ = std::move(other.temp_path_);
    buffer_ = std::move(other.buffer_);
    file_ = std::exchange(other.file_, nullptr);
    other.temp_path_.clear();
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (!temp_path_.empty()) std::remove(temp_path_.c_str());
  temp_path_.clear();
}

Status OutputFile::flush() {
  if (!file_) return Status::error("cannot write '" + path_ + "': file is not open");
  if (!buffer_.empty()) {
    size_t put = std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    if (put != buffer_.size()) return Status::error(describe_io_error("cannot write", path_, errno ? errno : EIO));
    buffer_.clear();
  }
  return Status();
}

Status OutputFile::write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    size_t room = ChunkReader::chunk_size - buffer_.size();
    size_t take = std::min(room, bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (buffer_.size() == ChunkReader::chunk_size) TOLM_RETURN_IF_ERROR(flush());
  }
  return Status();
}

Status OutputFile::commit() {
  TOLM_RETURN_IF_ERROR(flush());
  errno = 0;
  bool failed = std::fflush(file_) != 0;
  failed |= std::fclose(file_) != 0;
  file_ = nullptr;
  if (failed) {
    int e = errno ? errno : EIO;
    discard();
    return Status::error(describe_io_error("cannot write", path_, e));
  }
  if (std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    int e = errno;
    discard();
    return Status::error(describe_io_error("cannot write", path_, e));
  }
  temp_path_.clear();
  return Status();
}

Status write_file(const std::string& path, std::span<const uint8_t> bytes) {
  Result<OutputFile> out = OutputFile::create(path);
  if (!out.ok()) return out.status();
  TOLM_RETURN_IF_ERROR(out.value().write(bytes));
  return out.value().commit();
}

}  // namespace tolm
