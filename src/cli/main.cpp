// SPDX-License-Identifier: BSD-3-Clause
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "cli/settled.h"
#include "tolm/imageio.h"

namespace {

// An interrupted run leaves no temporary file behind and ends with the
// status a shell gives a process the signal stopped: 128 + its number. Once
// its outputs are in place the signal changes nothing: the run ends as it
// would have.
extern "C" void on_stop_signal(int number) {
  if (tolm::cli::run_settled()) return;
  tolm::remove_temporary_files();
  ::_exit(128 + number);
}

void install_stop_handlers() {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    // A signal the caller set to be ignored (nohup, a background job) stays ignored.
    if (::sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  install_stop_handlers();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tolm::cli::run(args, std::cout, std::cerr);
}
