// SPDX-License-Identifier: BSD-3-Clause
// The target options of the program (--size, --bpp, --target-psnr): their
// values read, and the lines that say what the library's search chose.
#pragma once

#include <string>

#include "tolm/tolm.h"

namespace tolm::cli {

// "Quality= 62, chosen for --size 50k in 5 encodes", with its newline;
// `option` as the command line gave it.
std::string quality_line(const std::string& option, const TargetReport& report);

// Why a target was not met: "--size 1000 cannot be met: the smallest file,
// at quality 0, is 1530 bytes" (the size of the file the search gave).
std::string unmet_text(const std::string& option, EncodeTarget::Kind kind, const TargetReport& report);

// Reads the value of --size (bytes, with k for thousands or M for millions),
// --bpp or --target-psnr; false for anything but a positive number.
bool parse_target_value(EncodeTarget::Kind kind, const std::string& text, double& value);

}  // namespace tolm::cli
