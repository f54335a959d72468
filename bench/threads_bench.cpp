// SPDX-License-Identifier: BSD-3-Clause
// Encodes of separate images at once: N threads of one process against N
// processes doing the same work, and both against one thread.
//
//   build/release/bench/threads_bench [--counts 1,2,4,8,15] [--rounds 3]
//       [--quality Q] [--passes K] IMAGE...
//
// Every worker (a thread or a process) encodes each IMAGE K times on one
// thread of its own (threads = 1), so that every worker has the same work and
// N workers can take 1/N of the time. The workers load their images first
// and start together; a process's start and its image reading are not timed.
// Rounds interleave the ways, each N in turn. Each line gives the median
// throughput in megapixels per second, the threads over the processes, each
// over N times one worker, and per encode the page faults and the processor
// time in user and system code (what the threads or processes cost, which
// the machine's other load changes far less than it changes the speed).
//
// --quality Q encodes with the rate-distortion encoder at Q (-QQ).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tolm/imageio.h"
#include "tolm/tolm.h"

extern char** environ;

namespace {

struct Settings {
  std::vector<std::string> images;
  std::vector<int> counts{1, 2, 4, 8, 15};
  int rounds = 3;
  int quality = -1;
  int passes = 1;
};

struct Work {
  std::vector<tolm::RgbImage> images;
  double megapixels = 0;  // of one worker's work
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "threads_bench: %s\n", what.c_str());
  std::exit(1);
}

Work load(const Settings& s) {
  Work w;
  for (const std::string& name : s.images) {
    tolm::Result<tolm::RgbImage> image = tolm::read_image_file(name);
    if (!image.ok()) fail(name + ": " + image.message());
    w.megapixels += s.passes * image.value().width * static_cast<double>(image.value().height) / 1e6;
    w.images.push_back(std::move(image).value());
  }
  return w;
}

tolm::EncodeOptions options_of(const Settings& s) {
  tolm::EncodeOptions options;
  options.threads = 1;
  if (s.quality >= 0) {
    options.mode = tolm::EncoderMode::rate_distortion;
    options.rd_quality = s.quality;
  }
  return options;
}

// What this process has used so far: minor page faults and processor time.
struct Usage {
  double faults = 0, user = 0, system = 0;  // seconds

  static Usage now() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return {static_cast<double>(use.ru_minflt), seconds(use.ru_utime), seconds(use.ru_stime)};
  }
  Usage operator-(const Usage& o) const { return {faults - o.faults, user - o.user, system - o.system}; }
  Usage& operator+=(const Usage& o) {
    faults += o.faults, user += o.user, system += o.system;
    return *this;
  }
  Usage per(double encodes) const { return {faults / encodes, user / encodes, system / encodes}; }
};

// One worker's work; returns a checksum of the output sizes so that
// nothing is left out.
size_t encode_all(const Settings& s, const Work& w) {
  const tolm::EncodeOptions options = options_of(s);
  size_t total = 0;
  for (int pass = 0; pass < s.passes; ++pass) {
    for (const tolm::RgbImage& image : w.images) {
      tolm::Result<std::vector<uint8_t>> file = tolm::encode(tolm::view_of(image), options);
      if (!file.ok()) fail(file.message());
      total += file.value().size();
    }
  }
  return total;
}

using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  Usage per_encode;
};

double encodes_of(const Settings& s, int n) {
  return static_cast<double>(n) * s.passes * static_cast<double>(s.images.size());
}

Run in_threads(const Settings& s, const Work& w, int n) {
  const Usage before = Usage::now();
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int k = 0; k < n; ++k) threads.emplace_back([&] { (void)encode_all(s, w); });
  for (std::thread& t : threads) t.join();
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.per_encode = (Usage::now() - before).per(encodes_of(s, n));
  return r;
}

std::vector<std::string> worker_arguments(const Settings& s) {
  std::vector<std::string> a{"threads_bench",          "--worker",  "--passes",
                             std::to_string(s.passes), "--quality", std::to_string(s.quality)};
  a.insert(a.end(), s.images.begin(), s.images.end());
  return a;
}

// N copies of this program, each loading its images, saying so on `ready`,
// waiting for a byte on `go` and saying when it is done with its faults.
Run in_processes(const Settings& s, int n) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) fail("pipe");
  std::vector<std::string> args = worker_arguments(s);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<pid_t> children;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, go[0], 3);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 4);
  for (int k = 0; k < n; ++k) {
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) fail("spawn");
    children.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(go[0]);
  close(ready[1]);
  char byte;
  for (int k = 0; k < n; ++k) {
    if (read(ready[0], &byte, 1) != 1) fail("a worker did not start");
  }
  const Clock::time_point start = Clock::now();
  std::string bytes(static_cast<size_t>(n), 'g');
  if (write(go[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("write");
  Usage used;
  for (int k = 0; k < n; ++k) {
    Usage u;
    if (read(ready[0], &u, sizeof u) != sizeof u) fail("a worker failed");
    used += u;
  }
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  close(go[1]);
  close(ready[0]);
  r.per_encode = used.per(encodes_of(s, n));
  return r;
}

int worker(const Settings& s) {
  const Work w = load(s);
  char byte = 'r';
  if (write(4, &byte, 1) != 1 || read(3, &byte, 1) != 1) return 1;
  const Usage before = Usage::now();
  (void)encode_all(s, w);
  const Usage used = Usage::now() - before;
  return write(4, &used, sizeof used) == sizeof used ? 0 : 1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<int> numbers(const char* list) {
  std::vector<int> out;
  for (const char* p = list; *p;) {
    out.push_back(std::atoi(p));
    p = std::strchr(p, ',');
    if (!p) break;
    ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  bool is_worker = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&] {
      if (i + 1 >= argc) fail("no value for " + a);
      return argv[++i];
    };
    if (a == "--worker") {
      is_worker = true;
    } else if (a == "--counts") {
      s.counts = numbers(next());
    } else if (a == "--rounds") {
      s.rounds = std::atoi(next());
    } else if (a == "--quality") {
      s.quality = std::atoi(next());
    } else if (a == "--passes") {
      s.passes = std::max(1, std::atoi(next()));
    } else {
      s.images.push_back(a);
    }
  }
  if (s.images.empty()) fail("no images");
  if (is_worker) return worker(s);

  const Work w = load(s);
  (void)encode_all(s, w);  // the library's first-use costs, before timing
  struct Row {
    std::vector<double> threads, processes;
    std::vector<Usage> thread_use, process_use;
  };
  std::vector<Row> rows(s.counts.size());
  std::vector<double> one;
  for (int round = 0; round < s.rounds; ++round) {
    one.push_back(in_threads(s, w, 1).seconds);
    for (size_t c = 0; c < s.counts.size(); ++c) {
      const int n = s.counts[c];
      const Run t = in_threads(s, w, n);
      const Run p = in_processes(s, n);
      rows[c].threads.push_back(n * w.megapixels / t.seconds);
      rows[c].processes.push_back(n * w.megapixels / p.seconds);
      rows[c].thread_use.push_back(t.per_encode);
      rows[c].process_use.push_back(p.per_encode);
    }
  }
  const double single = w.megapixels / median(one);
  std::printf("%zu images, %.2f MP per worker, %s, median of %d rounds; one thread %.2f MP/s\n", s.images.size(),
              w.megapixels, s.quality >= 0 ? ("-Q" + std::to_string(s.quality)).c_str() : "standard", s.rounds, single);
  std::printf(
      "| N | threads MP/s | processes MP/s | threads / processes | threads / one | processes / one | per encode, "
      "threads: faults, user ms, system ms | processes: the same |\n|---|---|---|---|---|---|---|---|\n");
  const auto usage = [](const std::vector<Usage>& v) {
    std::vector<double> f, u, y;
    for (const Usage& x : v) f.push_back(x.faults), u.push_back(1e3 * x.user), y.push_back(1e3 * x.system);
    char text[96];
    std::snprintf(text, sizeof text, "%.0f, %.1f, %.2f", median(f), median(u), median(y));
    return std::string(text);
  };
  for (size_t c = 0; c < s.counts.size(); ++c) {
    const Row& r = rows[c];
    std::vector<double> ratio;
    for (size_t k = 0; k < r.threads.size(); ++k) ratio.push_back(r.threads[k] / r.processes[k]);
    std::printf("| %d | %.1f | %.1f | %.2fx | %.2fx | %.2fx | %s | %s |\n", s.counts[c], median(r.threads),
                median(r.processes), median(ratio), median(r.threads) / single, median(r.processes) / single,
                usage(r.thread_use).c_str(), usage(r.process_use).c_str());
  }
  return 0;
}
