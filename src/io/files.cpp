/*
 * Opens and reads inputs, and writes outputs to a temporary file that takes its target's place in
 * one rename. An output goes through create, its writes and then commit; if commit is never
 * reached or fails, discard closes and deletes the temporary file. While a slot is free, the
 * temporary file is also entered in a process-wide list, which remove_temporary_files walks. The
 * atomic state in each slot orders that walk against the threads that fill and free slots.
 */
#include "io/files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <random>
#include <utility>

#include "io/memory.h"

namespace tolm {
namespace {

// Temporary files not yet committed, for remove_temporary_files(). This is
// process state by nature: a signal handler has nothing else to reach them
// by. A slot is 0 (free), 1 (being filled) or 2 (holds a live path).
constexpr int cleanup_slots = 32;
struct CleanupSlot {
  std::atomic<int> state{0};
  char path[PATH_MAX];
};
CleanupSlot cleanup_list[cleanup_slots];

// Returns the slot that now holds the path, or -1 if none does. The length check leaves room for
// the terminating NUL, so a path of PATH_MAX characters or more is not listed.
int claim_cleanup_slot(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < cleanup_slots; ++i) {
    // Set anew for each slot, because a failed exchange overwrites it with the state it found.
    // Winning the change from 0 to 1 gives this thread sole use of the path buffer.
    int expected = 0;
    if (cleanup_list[i].state.compare_exchange_strong(expected, 1)) {
      std::memcpy(cleanup_list[i].path, path.c_str(), path.size() + 1);
      // Stored only after the whole path is copied: a reader that sees 2 finds a terminated
      // string.
      cleanup_list[i].state.store(2);
      return i;
    }
  }
  return -1;  // more unfinished outputs than slots: this one is not cleaned up on a signal
}

// Takes -1 as nothing to release, so callers can pass the result of a failed claim. The old path
// stays in the buffer, but state 0 keeps it from being read.
void release_cleanup_slot(int slot) {
  if (slot >= 0) cleanup_list[slot].state.store(0);
}

// Blocks the signals the program cleans up after, for the few instructions
// between creating a temporary file and listing it.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  // Puts back the mask found at construction instead of unblocking the three signals, so one that
  // the caller had already blocked stays blocked.
  ~CleanupSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// The folder part of a path, with its final "/", or "" for a bare name.
std::string folder_prefix(const std::string& path) {
  // The slash is kept so that a name can be appended directly: "out/a.tif" gives "out/", "/a.tif"
  // gives "/", and "a.tif" gives an empty prefix, which means the current folder.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

void remove_temporary_files() noexcept {
  for (CleanupSlot& slot : cleanup_list) {
    if (slot.state.load() == 2) ::unlink(slot.path);
  }
}

std::string describe_io_error(const char* what, const std::string& path, int error_number) {
  return std::string(what) + " '" + path + "': " + std::strerror(error_number);
}

// The checks use fstat on the open descriptor, so they describe the very file that will be read
// even if the path is renamed meanwhile. On success the caller owns the stream and must close it;
// on failure file is null and the descriptor is closed here.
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
    // O_NONBLOCK was wanted only for the open, so it is cleared before the descriptor becomes a
    // stream.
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
  // Asked before the resize, which writes zeros to every byte and so really takes the memory. A
  // limit of 0 means whatever the system has available.
  TOLM_RETURN_IF_ERROR(check_memory(size, 0));
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  // A file that ends early gives a short count without setting errno. Clearing it first lets that
  // case be told apart and reported as EIO, not as some older error.
  errno = 0;
  size_t got = size ? std::fread(bytes.data(), 1, bytes.size(), file) : 0;
  if (got != bytes.size() || std::ferror(file)) {
    return Status::error(StatusCode::io_error, describe_io_error("cannot read", path, errno ? errno : EIO));
  }
  return bytes;
}

Result<std::vector<uint8_t>> read_file(const std::string& path) {
  std::FILE* file = nullptr;
  uint64_t size = 0;
  TOLM_RETURN_IF_ERROR(open_input(path, file, size));
  Result<std::vector<uint8_t>> bytes = read_open_file(file, size, path);
  std::fclose(file);
  return bytes;
}

Status check_output_path(const std::string& path) {
  // Refused explicitly: an empty path has no folder prefix, so the checks below would look at "."
  // and could accept it.
  if (path.empty()) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENOENT));
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, EISDIR));
    // Renaming over a device or a pipe would replace the special file itself.
    if (!S_ISREG(info.st_mode)) return Status::error(StatusCode::io_error, "cannot write '" + path + "': not a regular file");
  } else if (errno != ENOENT) {
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
  }
  const std::string prefix = folder_prefix(path);
  const std::string folder = prefix.empty() ? std::string(".") : prefix;
  if (::stat(folder.c_str(), &info) != 0) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
  if (!S_ISDIR(info.st_mode)) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, ENOTDIR));
  // Making and renaming entries needs both write and search permission on the folder. AT_EACCESS
  // tests the effective user and group, the ones the later open is judged by.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, errno));
  }
  return Status();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // stat follows symbolic links, so a link and the file it leads to count as the same. If either
  // path cannot be examined the answer is false.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

ChunkReader::ChunkReader(std::span<const uint8_t> memory)
    : chunk_(memory.data()), len_(memory.size()), size_(memory.size()) {}

ChunkReader::ChunkReader(std::FILE* file, uint64_t size) : file_(file), size_(size) {}

// Called only when the current chunk is used up. Moving its length into consumed_ while pos_
// returns to 0 leaves position() unchanged: 0 + 65536 becomes 65536 + 0. Memory input is a single
// chunk, so there is nothing to refill.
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

// A false return may come after part of the bytes were copied and the position moved on.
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
  // Subtracting after the first test avoids the overflow that offset + n could have. With size 100
  // and offset 90, 10 bytes remain, so n = 20 is refused.
  if (offset > size_ || n > size_ - offset) return false;
  if (!file_) {
    std::memcpy(dst, chunk_ + offset, n);
    return true;
  }
  const int fd = ::fileno(file_);
  while (n > 0) {
    // pread takes its own offset and leaves the descriptor's alone, so the stream used by refill
    // is not disturbed. It may return fewer bytes than asked, hence the loop.
    const ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file is shorter than it was
    dst += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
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
    // sizeof counts the terminating NUL, so one is subtracted to choose among the 36 characters.
    for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
    name += ".tmp";
    CleanupSignalsBlocked blocked;
    // O_EXCL makes the open fail with EEXIST if the name is taken, and only that error is worth
    // another name; any other ends the loop at once.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.temp_path_ = name;
      out.temp_slot_ = claim_cleanup_slot(name);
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
    return Status::error(StatusCode::io_error, describe_io_error("cannot write", path, error));  // `out` removes the file
  }
  out.buffer_.reserve(ChunkReader::chunk_size);
  return out;
}

// The members' defaults make the discard inside the assignment do nothing here.
OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_path_ = std::move(other.temp_path_);
    buffer_ = std::move(other.buffer_);
    file_ = std::exchange(other.file_, nullptr);
    temp_slot_ = std::exchange(other.temp_slot_, -1);
    written_ = other.written_;
    // A moved-from string may keep its contents. Left there, the path would make the source's
    // destructor delete the file that now belongs to this object.
    other.temp_path_.clear();
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  // Deleted before the slot is released, so the file stays listed for as long as it exists.
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
  release_cleanup_slot(std::exchange(temp_slot_, -1));
}

Status OutputFile::flush() {
  if (!file_) return Status::error(StatusCode::io_error, "cannot write '" + path_ + "': file is not open");
  if (!buffer_.empty()) {
    errno = 0;
    size_t put = std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    if (put != buffer_.size()) return Status::error(StatusCode::io_error, describe_io_error("cannot write", path_, errno ? errno : EIO));
    buffer_.clear();
  }
  return Status();
}

Status OutputFile::write(std::span<const uint8_t> bytes) {
  // Counted on entry, so bytes still in the buffer, or whose write then fails, are included.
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
    // The buffer never grows past chunk_size. With 40000 bytes held, another 40000 are split:
    // 25536 fill it to 65536 and are flushed, and 14464 stay behind.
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
  // fclose must run even when fflush failed, and its own error counts too, since a late write
  // error may show only there. file_ is then cleared so that discard cannot close it twice.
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
  // The name no longer belongs to this object after the rename; clearing it keeps the destructor
  // from unlinking it.
  temp_path_.clear();
  release_cleanup_slot(std::exchange(temp_slot_, -1));
  return Status();
}

Status write_file(const std::string& path, std::span<const uint8_t> bytes) {
  Result<OutputFile> out = OutputFile::create(path);
  if (!out.ok()) return out.status();
  TOLM_RETURN_IF_ERROR(out.value().write(bytes));
  return out.value().commit();
}

}  // namespace tolm
