// SPDX-License-Identifier: BSD-3-Clause
#include "imageio/temporary_files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tolm/imageio.h"

namespace tolm {
namespace {

// An entry is 0 (free), 1 (being filled) or 2 (holds a live path). The
// handler reads only entries in state 2, whose path is complete; it calls
// nothing but unlink.
constexpr int list_size = 32;
struct Entry {
  std::atomic<int> state{0};
  char path[PATH_MAX]{};
};
// Zero from the start, in memory the program never touches until a file is
// listed: initialised at run time, the entries' pages were touched by every
// run, 32 page faults before main.
constinit Entry listed[list_size];
// Outputs renamed into place, and renames under way: a handler that runs on
// another thread while one is under way waits for its outcome.
std::atomic<unsigned long> renamed{0};
std::atomic<int> renaming{0};
static_assert(std::atomic<unsigned long>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "read from a signal handler");

int list_file(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < list_size; ++i) {
    int expected = 0;
    if (listed[i].state.compare_exchange_strong(expected, 1)) {
      std::memcpy(listed[i].path, path.c_str(), path.size() + 1);
      listed[i].state.store(2);
      return i;
    }
  }
  return -1;  // more unfinished outputs than entries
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
  ~CleanupSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

int create_listed_file(const std::string& path, int& entry, mode_t mode) {
  entry = -1;
  int fd, error;
  {
    CleanupSignalsBlocked blocked;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    error = errno;
    if (fd >= 0) entry = list_file(path);
  }
  errno = error;
  return fd;
}

void unlist_file(int entry) {
  if (entry >= 0) listed[entry].state.store(0);
}

int rename_listed_file(const std::string& path, const std::string& target, int entry) {
  // This thread takes no signal meanwhile, so a handler that waits below
  // never waits for its own thread.
  CleanupSignalsBlocked blocked;
  renaming.fetch_add(1);
  const int result = std::rename(path.c_str(), target.c_str());
  const int error = errno;
  if (result == 0) {
    unlist_file(entry);
    renamed.fetch_add(1);
  }
  renaming.fetch_sub(1);
  errno = error;
  return result;
}

int finish_direct_file(std::FILE* file) {
  CleanupSignalsBlocked blocked;
  renaming.fetch_add(1);
  const int result = std::fclose(file);
  const int error = errno;
  if (result == 0) renamed.fetch_add(1);
  renaming.fetch_sub(1);
  errno = error;
  return result;
}

unsigned long completed_outputs() noexcept {
  while (renaming.load() != 0) {
  }
  return renamed.load();
}

void remove_temporary_files() noexcept {
  for (Entry& e : listed) {
    if (e.state.load() == 2) ::unlink(e.path);
  }
}

}  // namespace tolm
