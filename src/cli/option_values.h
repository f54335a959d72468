// SPDX-License-Identifier: BSD-3-Clause
// How the values of options are read: the numbers of the letter options,
// counts, and the targets' sizes and PSNRs.
#pragma once

#include <cstdint>
#include <string>

#include "tolm/tolm.h"

namespace tolm::cli {

// Reads an option's number as the program always has: leading blanks, one
// sign, then digits up to the first other character; no digits give 0.
// Values beyond the int range saturate.
int parse_option_number(const std::string& text);

// Whether the text is a number's form as an option may carry it: blanks,
// one sign and digits, or nothing at all.
bool is_number_form(const std::string& text);

// A whole decimal number within 64 bits, nothing else.
bool parse_count(const std::string& text, uint64_t& value);

// Reads the value of --size (bytes, with k for thousands or M for millions),
// --bpp or --target-psnr; false for anything but a positive number.
bool parse_target_value(EncodeTarget::Kind kind, const std::string& text, double& value);

}  // namespace tolm::cli
