// SPDX-License-Identifier: BSD-3-Clause
// Runs the built TOLM binary for the whole-program suites: its arguments as
// given, no shell between, and what a test needs to see of the run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolm::test {

struct ProgramSpec {
  std::string dir;                // the working folder
  std::vector<std::string> args;  // after the program's name
  // Standard input: these bytes through a pipe, or the file /dev/null.
  std::optional<std::vector<uint8_t>> input;
  std::string input_file;    // else standard input is this file, as `<` opens it
  uint64_t input_zeros = 0;  // zero bytes that follow `input` through the pipe, never held whole
  // Standard output into a pipe the test reads (default), or this file.
  std::string output_file;
  bool append_output = false;      // that file opened to append, as `>>` does
  bool read_write_output = false;  // that file opened as `1<>` does: neither emptied nor appended
  uint64_t address_space = 0;      // RLIMIT_AS in bytes; 0: as the test's
  // Run as this user (and its group) when not 0; needs the superuser. The
  // program then runs from a copy in a folder that user can reach, so that
  // a clone in a private folder (a home of 0700) is no obstacle.
  uid_t user = 0;
  std::vector<std::string> environment;  // NAME=value added to the test's
};

struct ProgramResult {
  int status = -1;  // the exit status, or -1 when a signal ended the run
  int signal = 0;   // that signal
  std::string out, err;
  uint64_t peak_kib = 0;  // the largest resident size the run reached
};

ProgramResult run_program(const ProgramSpec& spec);
// With no input, the output into a pipe, as the test's user.
ProgramResult run_program(const std::string& dir, const std::vector<std::string>& args);

// The path of the binary under test (TOLM_BINARY).
std::string program_path();

// A user other than the superuser to run as (nobody), or 0 when the test
// does not run as the superuser and so cannot switch.
uid_t other_user();

}  // namespace tolm::test
