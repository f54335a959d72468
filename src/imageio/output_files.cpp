// SPDX-License-Identifier: BSD-3-Clause
#include "imageio/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "imageio/input_files.h"
#include "imageio/temporary_files.h"

namespace tolm {
namespace {

// The folder part of a path, with its final "/", or "" for a bare name.
std::string folder_prefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// True for a folder of this process's table of open files (/proc/PID/fd
// or /proc/PID/task/TID/fd, which /dev/fd, /dev/stdout and /proc/self lead
// to), as a walk without links spells it: a link there names a file this
// process has open, not a name to put a new file under.
bool is_own_descriptor_folder(const std::string& folder) {
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/";
  if (folder.rfind(own, 0) != 0) return false;
  const std::string rest = folder.substr(own.size());
  if (rest == "fd") return true;
  if (rest.rfind("task/", 0) != 0 || rest.size() < 8 || rest.compare(rest.size() - 3, 3, "/fd") != 0) return false;
  const std::string task = rest.substr(5, rest.size() - 8);
  return !task.empty() && task.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

Result<OutputTarget> resolve_output(const std::string& path) {
  if (path.empty()) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENOENT));
  if (path == "-") return OutputTarget{path, OutputTarget::standard_output};
  // The system would take the name up to its zero byte: another file's.
  if (path.find('\0') != std::string::npos)
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, EINVAL));
  // The path is walked one name at a time, each link followed to what it
  // names (which need not exist at the end, as cp does for a dangling link),
  // so that the new file is made beside the file it replaces and the links
  // stay. A link is followed only where the kernel follows links for a
  // careful process: not one in a sticky folder that anyone may write,
  // unless this user or the folder's owner made it. Walking it ourselves
  // would otherwise bypass that protection whatever the system's setting.
  const std::vector<std::string> named = split_path(path);
  std::vector<std::string> pending(named.rbegin(), named.rend());  // the next name last
  std::string done = path[0] == '/' ? "/" : "";
  int hops = 0;
  bool through_link = false;  // the last name named is a link
  // A name ending in "/" (the path's, or that of a link it ends at) is a
  // folder's, as the kernel has it: no file is made under the name without
  // it, where the checks of the name itself would not see it.
  bool folder_named = path.back() == '/';
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (name == ".") {
      if (pending.empty()) return OutputTarget{done.empty() ? "." : done, OutputTarget::other};
      continue;
    }
    const bool last = pending.empty();
    const std::string at = joined(done, name);
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) {
      const int error = errno;
      // No file is made among this process's descriptors: a number that is
      // not open there now could be one the process opens itself (the
      // input) by the time the output is written.
      if (error == ENOENT && last && !is_own_descriptor_folder(done)) {
        if (folder_named) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, EISDIR));
        return OutputTarget{at, OutputTarget::new_file};
      }
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, error));
    }
    if (!S_ISLNK(info.st_mode)) {
      done = at;
      if (last && folder_named && !S_ISDIR(info.st_mode))
        return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENOTDIR));
      if (last) {
        if (S_ISCHR(info.st_mode)) {
          // A device is written only where it is named, or through this
          // process's own descriptors: a link planted in place of an output
          // must not turn a write into one to a terminal or a disk.
          if (through_link) {
            return Status::error(StatusCode::io_error, "'" + path + "' is a link to a device; not writing through it");
          }
          return OutputTarget{at, OutputTarget::device};
        }
        return OutputTarget{at, S_ISREG(info.st_mode) ? OutputTarget::replaced_file : OutputTarget::other};
      }
      if (!S_ISDIR(info.st_mode))
        return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENOTDIR));
      continue;
    }
    if (is_own_descriptor_folder(done)) {
      // Written through the open file itself: /dev/stdout to a pipe, a
      // terminal or the file a shell opened for it.
      if (!last) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENOTDIR));
      struct stat open_file {};
      if (::stat(at.c_str(), &open_file) != 0)
        return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
      if (S_ISDIR(open_file.st_mode)) return OutputTarget{at, OutputTarget::other};
      if (folder_named) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENOTDIR));
      return OutputTarget{at, OutputTarget::device};
    }
    struct stat folder {};
    if (::stat(done.empty() ? "." : done.c_str(), &folder) != 0)
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
    const uid_t user = ::geteuid();
    if ((folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) && info.st_uid != user &&
        info.st_uid != folder.st_uid) {
      return Status::error(StatusCode::io_error, "'" + (last && !through_link ? path : at) +
                                                     "' is a link in a shared folder that another user owns; "
                                                     "not following it");
    }
    if (++hops > 40) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ELOOP));
    // The size lstat gives may be 0 (the links of /proc) or out of date: a
    // text that fills the buffer may have been cut, and is read again.
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    ssize_t length = 0;
    while ((length = ::readlink(at.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<size_t>(length) == target.size()) {
      if (target.size() > (size_t{1} << 16))
        return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENAMETOOLONG));
      target.resize(target.size() * 2);
    }
    if (length < 0) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
    target.resize(static_cast<size_t>(length));
    if (target.empty()) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENOENT));
    if (target[0] == '/') done = "/";
    folder_named = folder_named || (last && target.back() == '/');
    const std::vector<std::string> parts = split_path(target);
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
    through_link = through_link || last;
    if (pending.size() > 4096)
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENAMETOOLONG));
  }
  // Only the root, or a path of "." names, ends here.
  return OutputTarget{done.empty() ? "." : done, OutputTarget::other};
}

Status check_output_path(const std::string& path) {
  Result<OutputTarget> resolved = resolve_output(path);
  if (!resolved.ok()) return resolved.status();
  const OutputTarget& output = resolved.value();
  if (output.kind == OutputTarget::standard_output) return Status();
  if (output.kind == OutputTarget::device) {
    struct stat info {};
    if (::stat(output.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, EISDIR));
    if (::faccessat(AT_FDCWD, output.path.c_str(), W_OK, AT_EACCESS) != 0)
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
    return Status();
  }
  struct stat target {};
  const bool exists = output.kind != OutputTarget::new_file;
  if (exists) {
    if (::stat(output.path.c_str(), &target) != 0)
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
    if (S_ISDIR(target.st_mode))
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, EISDIR));
    // Renaming over a pipe or a block device would replace the special file
    // itself.
    if (!S_ISREG(target.st_mode))
      return Status::error(StatusCode::io_error, "cannot write '" + path + "': not a regular file");
    // A file the user may not write is not replaced behind its back, as a
    // program that opens it for writing would not either.
    if (::faccessat(AT_FDCWD, output.path.c_str(), W_OK, AT_EACCESS) != 0) {
      if (errno == EACCES) return Status::error(StatusCode::io_error, "'" + path + "' is write-protected");
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
    }
  }
  const std::string prefix = folder_prefix(output.path);
  const std::string folder = prefix.empty() ? std::string(".") : prefix;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0)
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
  if (!S_ISDIR(info.st_mode))
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENOTDIR));
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
  }
  // In a sticky folder (/tmp) only a file's owner, the folder's owner and
  // the superuser may rename over a file: the final rename would fail after
  // all the work.
  const uid_t user = ::geteuid();
  if (exists && (info.st_mode & S_ISVTX) && target.st_uid != user && info.st_uid != user && user != 0) {
    return Status::error(StatusCode::io_error,
                         "'" + path + "' is another user's file in a sticky folder: only its owner may replace it");
  }
  return Status();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<OutputFile> OutputFile::create(const std::string& path) {
  Result<OutputTarget> resolved = resolve_output(path);
  if (!resolved.ok()) return resolved.status();
  const OutputTarget& output = resolved.value();
  OutputFile out;
  out.path_ = path;
  out.buffer_.reserve(ChunkReader::chunk_size);
  if (output.kind == OutputTarget::standard_output || output.kind == OutputTarget::device) {
    // Written as it comes, with nothing to rename: a device, a pipe, or the
    // file a process has open.
    const int fd = output.kind == OutputTarget::standard_output
                       ? ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)
                       : ::open(output.path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
    out.file_ = ::fdopen(fd, "wb");
    if (!out.file_) {
      const int error = errno;
      ::close(fd);
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, error));
    }
    out.direct_ = true;
    return out;
  }
  out.target_ = output.path;
  // A short name of its own in the target's folder, so that any target name
  // the system accepts leaves room for it, and the rename stays in one file
  // system.
  const std::string prefix = folder_prefix(output.path);
  struct stat target {};
  const bool replacing = ::stat(output.path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  int fd = -1;
  int error = 0;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    std::string name = prefix + "tolm-";
    for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
    name += ".tmp";
    // A file that replaces another is made readable by its owner alone until
    // it has the old file's owner and mode, before any data is in it; a new
    // file has the creation mask's mode from the start.
    fd = create_listed_file(name, out.temp_entry_, replacing ? 0600 : 0666);
    if (fd >= 0) {
      out.temp_path_ = name;
    } else {
      error = errno;
      if (error != EEXIST) break;
    }
  }
  if (fd < 0) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, error));
  if (replacing) {
    // Best effort, as far as the process may: the data matters more. The
    // owner first, as a change of owner clears the set-id bits.
    if ((target.st_uid != ::geteuid() || target.st_gid != ::getegid()) &&
        ::fchown(fd, target.st_uid, target.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), target.st_gid) != 0) {
      // Neither: the new file stays the process's.
    }
    if (::fchmod(fd, target.st_mode & 07777) != 0) {
      // Left at 0600.
    }
  }
  out.file_ = ::fdopen(fd, "wb");
  if (!out.file_) {
    error = errno;
    ::close(fd);
    return Status::error(StatusCode::io_error,
                         describe_io_error("cannot write", path, error));  // `out` removes the file
  }
  return out;
}

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    temp_path_ = std::move(other.temp_path_);
    direct_ = other.direct_;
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
  if (direct_) {
    failed |= finish_direct_file(std::exchange(file_, nullptr)) != 0;
    if (failed)
      return Status::error(StatusCode::io_error, describe_io_error("cannot write", path_, errno ? errno : EIO));
    return Status();
  }
  failed |= std::fclose(file_) != 0;
  file_ = nullptr;
  if (failed) {
    int e = errno ? errno : EIO;
    discard();
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path_, e));
  }
  if (rename_listed_file(temp_path_, target_, temp_entry_) != 0) {
    int e = errno;
    discard();
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path_, e));
  }
  temp_path_.clear();
  temp_entry_ = -1;
  return Status();
}

Status write_file(const std::string& path, std::span<const uint8_t> bytes) {
  Result<OutputFile> out = OutputFile::create(path);
  if (!out.ok()) return out.status();
  TOLM_RETURN_IF_ERROR(out.value().write(bytes));
  return out.value().commit();
}

}  // namespace tolm
