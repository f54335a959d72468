// SPDX-License-Identifier: BSD-3-Clause
#include "e2e/program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace tolm::test {

// Runs the binary named by TOLM_BINARY as a child process and reports how it ended, what it
// printed and its peak memory. `run_program` opens the pipes and forks. The child applies the spec
// to itself and then executes the binary, while the parent moves the data through one poll loop
// and reaps the child once the pipes are done. A spec with a user runs a shared copy of the binary
// instead, made on first use and kept until static destruction.
std::string program_path() {
  const char* binary = std::getenv("TOLM_BINARY");
  if (!binary) throw std::runtime_error("TOLM_BINARY is not set");
  return binary;
}

// 0 doubles as `ProgramSpec::user`'s "do not switch", so the result can be assigned there
// unchecked.
uid_t other_user() {
  if (::geteuid() != 0) return 0;
  const passwd* nobody = ::getpwnam("nobody");
  return nobody ? nobody->pw_uid : 65534;
}

namespace {

// A copy of the program that any user may run, made once and removed when
// the tests end.
class ReachableCopy {
 public:
  const std::string& path() {
    std::call_once(made_, [this] {
      // A folder of a name of its own, made by this process alone: a name
      // known in advance in the shared temporary folder could be another
      // user's link by the time it is made, chmodded and written into.
      std::string name = (std::filesystem::temp_directory_path() / "tolm-program-XXXXXX").string();
      if (!::mkdtemp(name.data())) throw std::runtime_error("cannot make a folder for the program's copy");
      const std::filesystem::path folder = name;
      // `mkdtemp` makes the folder 0700, which would keep the other user from reaching the copy.
      std::filesystem::permissions(folder, std::filesystem::perms(0755));
      const std::filesystem::path copy = folder / "TOLM";
      std::filesystem::copy_file(program_path(), copy);
      std::filesystem::permissions(copy, std::filesystem::perms(0755));
      folder_ = folder.string();
      path_ = copy.string();
    });
    return path_;
  }
  ~ReachableCopy() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::once_flag made_;
  std::string folder_, path_;
};

ReachableCopy reachable_copy;

}  // namespace

ProgramResult run_program(const std::string& dir, const std::vector<std::string>& args) {
  ProgramSpec spec;
  spec.dir = dir;
  spec.args = args;
  return run_program(spec);
}

ProgramResult run_program(const ProgramSpec& spec) {
  // Resolved before the fork, so a failure throws in the test. With no user set, a relative
  // TOLM_BINARY would be looked up from `spec.dir`, as the child changes folder before `execv`.
  const std::string binary = spec.user ? reachable_copy.path() : program_path();
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the spare ends out of the program: holding the write end of its own input,
  // it would never see the end of it. The `dup2` copies on 0 to 2 lack the flag and survive.
  if ((spec.input && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // `_exit` skips static destructors, so a failed child does not remove the copy that the parent
    // still uses.
    if (::chdir(spec.dir.c_str()) != 0) ::_exit(126);
    const int in = spec.input                 ? in_pipe[0]
                   : !spec.input_file.empty() ? ::open(spec.input_file.c_str(), O_RDONLY)
                                              : ::open("/dev/null", O_RDONLY);
    const int out =
        spec.output_file.empty()
            ? out_pipe[1]
            : ::open(spec.output_file.c_str(),
                     spec.read_write_output ? O_RDWR | O_CREAT
                                            : O_WRONLY | O_CREAT | (spec.append_output ? O_APPEND : O_TRUNC),
                     0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err_pipe[1], 2) < 0) ::_exit(126);
    if (spec.address_space) {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = spec.address_space;
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    // Groups go first, since after `setuid` the process may no longer change them. The redirected
    // files are already open, with the test's own rights.
    if (spec.user) {
      const passwd* who = ::getpwuid(spec.user);
      const gid_t group = who ? who->pw_gid : spec.user;
      if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(spec.user) != 0) ::_exit(126);
    }
    for (const std::string& e : spec.environment) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  if (spec.input) ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Feeds standard input while draining both outputs, so that no pipe fills
  // and stalls the run.
  ProgramResult result;
  uint64_t fed = 0;
  int in_fd = spec.input ? in_pipe[1] : -1;
  // A blocking write of a large input could wait on a program that is itself waiting for its
  // output to be drained.
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
  int open_outputs = 2;
  while (open_outputs > 0 || in_fd >= 0) {
    // Rebuilt on each pass with `revents` at 0, so an interrupted poll does nothing and is
    // retried. `poll` skips a closed output, whose descriptor is -1.
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, in_fd >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        (k == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        (k == 0 ? out_pipe[0] : err_pipe[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const std::vector<uint8_t>& bytes = *spec.input;
      static const std::vector<uint8_t> zeros(65536);
      // With 3000 bytes and 100000 zeros, `all` is 103000; once the bytes are through, a zero
      // write offers 65536, and if all are taken 34464 remain.
      const uint64_t all = bytes.size() + spec.input_zeros;
      const size_t zeros_left = static_cast<size_t>(std::min<uint64_t>(all - fed, zeros.size()));
      const ssize_t put = fed < bytes.size() ? ::write(in_fd, bytes.data() + fed, bytes.size() - fed)
                          : fed < all        ? ::write(in_fd, zeros.data(), zeros_left)
                                             : 0;
      if (put > 0) fed += static_cast<uint64_t>(put);
      // Closing is what signals end of input; an empty input closes on its first turn. A program
      // that stops reading early gives EPIPE, which ends the feeding but not the run.
      if (fed == all || (put < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.peak_kib = static_cast<uint64_t>(usage.ru_maxrss);
  return result;
}

}  // namespace tolm::test
