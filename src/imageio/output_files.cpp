// SPDX-License-Identifier: BSD-3-Clause
#include "imageio/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

#include "imageio/input_files.h"
#include "imageio/temporary_files.h"

namespace tolm {
namespace {

// The folder part of a path, with its final "/", or "" for a bare name.
std::string folder_prefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

Status check_output_path(const std::string& path) {
  if (path.empty()) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENOENT));
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode))
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, EISDIR));
    // Renaming over a device or a pipe would replace the special file itself.
    if (!S_ISREG(info.st_mode))
      return Status::error(StatusCode::io_error, "cannot write '" + path + "': not a regular file");
  } else if (errno != ENOENT) {
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
  }
  const std::string prefix = folder_prefix(path);
  const std::string folder = prefix.empty() ? std::string(".") : prefix;
  if (::stat(folder.c_str(), &info) != 0)
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
  if (!S_ISDIR(info.st_mode))
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENOTDIR));
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
  }
  return Status();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<OutputFile> OutputFile::create(const std::string& path) {
  OutputFile out;
  out.path_ = path;
  // A short name of its own in the target's folder, so that any target name
  // the system accepts leaves room for it, and the rename stays in one file
  // system.
  const std::string prefix = folder_prefix(path);
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  int fd = -1;
  int error = 0;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    std::string name = prefix + "tolm-";
    for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
    name += ".tmp";
    fd = create_listed_file(name, out.temp_entry_);
    if (fd >= 0) {
      out.temp_path_ = name;
    } else {
      error = errno;
      if (error != EEXIST) break;
    }
  }
  if (fd < 0) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, error));
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
    ::fchmod(fd, target.st_mode & 07777);  // best effort: the data matters more than the mode
  }
  out.file_ = ::fdopen(fd, "wb");
  if (!out.file_) {
    error = errno;
    ::close(fd);
    return Status::error(StatusCode::io_error,
                         describe_io_error("cannot write", path, error));  // `out` removes the file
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
    temp_entry_ = std::exchange(other.temp_entry_, -1);
    written_ = other.written_;
    other.temp_path_.clear();
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
  unlist_file(std::exchange(temp_entry_, -1));
}

Status OutputFile::flush() {
  if (!file_) return Status::error(StatusCode::io_error, "cannot write '" + path_ + "': file is not open");
  if (!buffer_.empty()) {
    errno = 0;
    size_t put = std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    if (put != buffer_.size())
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path_, errno ? errno : EIO));
    buffer_.clear();
  }
  return Status();
}

Status OutputFile::write(std::span<const uint8_t> bytes) {
  written_ += bytes.size();
  if (bytes.size() >= ChunkReader::chunk_size) {
    // Large pieces go to the file as they are, in one write.
    TOLM_RETURN_IF_ERROR(flush());
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path_, errno ? errno : EIO));
    }
    return Status();
  }
  while (!bytes.empty()) {
    size_t room = ChunkReader::chunk_size - buffer_.size();
    size_t take = std::min(room, bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (buffer_.size() == ChunkReader::chunk_size) TOLM_RETURN_IF_ERROR(flush());
  }
  return Status();
}

Status OutputFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) const {
  if (!file_) return Status::error(StatusCode::io_error, "cannot write '" + path_ + "': file is not open");
  const int fd = ::fileno(file_);
  while (!bytes.empty()) {
    const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path_, put < 0 ? errno : EIO));
    }
    bytes = bytes.subspan(static_cast<size_t>(put));
    offset += static_cast<uint64_t>(put);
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
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path_, e));
  }
  if (std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    int e = errno;
    discard();
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path_, e));
  }
  temp_path_.clear();
  unlist_file(std::exchange(temp_entry_, -1));
  return Status();
}

Status write_file(const std::string& path, std::span<const uint8_t> bytes) {
  Result<OutputFile> out = OutputFile::create(path);
  if (!out.ok()) return out.status();
  TOLM_RETURN_IF_ERROR(out.value().write(bytes));
  return out.value().commit();
}

}  // namespace tolm
