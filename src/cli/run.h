// SPDX-License-Identifier: BSD-3-Clause
// The run of the program: the command line read, its command carried out
// on one file or a batch, and what it says about it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tolm::cli {

// Runs the program: banner, command, closing line. Console text goes to `out`,
// error lines to `err`. Returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tolm::cli
