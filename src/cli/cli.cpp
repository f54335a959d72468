// SPDX-License-Identifier: BSD-3-Clause
#include "cli/cli.h"

#include <algorithm>
#include <cstdint>

#include "cli/names.h"
#include "cli/option_values.h"

namespace tolm::cli {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The options: one line each. The letter is matched in either case; a
// number, where the option takes one, is read from the third character on.
struct OptionSpec {
  char letter;
  bool takes_number;
  void (*apply)(CommandLine& line, int number);
  // For the letters this program added: the form refused when what follows
  // the letter is not exactly a number. For the older letters, which keep
  // their rule (the rest of a word read as a number or dropped): what the
  // letter means, for the note on a word it shortens.
  const char* needs_number;
  const char* meaning;
};

constexpr OptionSpec option_table[] = {
    {'F', false, [](CommandLine& l, int) { l.options.search_mode = SearchMode::fast; }, nullptr, "the fast search"},
    {'M', false, [](CommandLine& l, int) { l.options.search_mode = SearchMode::thorough; }, nullptr,
     "the thorough search"},
    {'R', false, [](CommandLine& l, int) { l.options.restrain = true; }, nullptr, "restrained down-sampling"},
    {'V', true,
     [](CommandLine& l, int n) {
       l.options.mode = EncoderMode::standard;
       l.options.quality = quality_for_level(n);
     },
     nullptr, "depth"},
    {'W', true,
     [](CommandLine& l, int n) {
       l.options.mode = EncoderMode::standard;
       l.options.quality = static_cast<float>(n);
     },
     nullptr, "threshold"},
    // The rate-distortion encoder at quality n, clamped to 0..100.
    {'Q', true,
     [](CommandLine& l, int n) {
       l.options.mode = EncoderMode::rate_distortion;
       l.options.rd_quality = n < 0 ? 0 : n > 100 ? 100 : n;
     },
     "-Q needs a quality from 0 to 100, as in -Q80", nullptr},
    {'T', true, [](CommandLine& l, int n) { l.options.threads = n; },  // worker threads
     "-T needs a number of threads (0: every hardware thread), as in -T4", nullptr},
    // The rate-distortion encoder's effort, checked once the line is read.
    {'E', true,
     [](CommandLine& l, int n) {
       l.effort_given = n < 1 || n > 9 ? -1 : n;
       l.options.effort = n;
     },
     "-E needs an effort from 1 to 9, as in -E3", nullptr},
};

// Options of more than one letter, after "--". Each reads its value, when
// it takes one, as the next argument or after "=", and returns "" or why the
// value is refused.
struct LongOptionSpec {
  const char* name;
  bool takes_value;
  std::string (*apply)(CommandLine& line, const std::string& value);
};

// The target options: one of them, given once.
std::string set_target(CommandLine& l, EncodeTarget::Kind kind, const char* name, const std::string& value) {
  EncodeTarget& target = l.options.target;
  if (target.kind != EncodeTarget::Kind::none) return "give one of --size, --bpp and --target-psnr, once";
  if (!parse_target_value(kind, value, target.value)) {
    return std::string("--") + name + " takes " +
           (kind == EncodeTarget::Kind::bytes    ? "a number of bytes (k: thousands, M: millions)"
            : kind == EncodeTarget::Kind::psnr_y ? "a PSNR in dB"
                                                 : "a number of bits per pixel") +
           ", not '" + value + "'";
  }
  target.kind = kind;
  l.target_option = std::string("--") + name + " " + value;
  return "";
}

// --metadata all, none, or a comma-separated list of kinds.
std::string set_metadata_choice(CommandLine& l, const std::string& v) {
  if (v == "all") {
    l.carry = MetadataChoice::all();
    return "";
  }
  MetadataChoice c;
  if (v != "none") {
    size_t from = 0;
    while (from <= v.size()) {
      const size_t comma = std::min(v.find(',', from), v.size());
      const std::string kind = v.substr(from, comma - from);
      bool* field = kind == "icc"    ? &c.icc_profile
                    : kind == "exif" ? &c.exif
                    : kind == "xmp"  ? &c.xmp
                    : kind == "grey" ? &c.grey
                                     : nullptr;
      if (!field) return "--metadata takes all, none or a list of icc, exif, xmp and grey, not '" + v + "'";
      *field = true;
      from = comma + 1;
    }
  }
  l.carry = c;
  return "";
}

constexpr LongOptionSpec long_option_table[] = {
    {"out-dir", true,
     [](CommandLine& l, const std::string& v) -> std::string {
       if (v.empty()) return "--out-dir takes the name of a folder";
       l.out_dir = v;
       return "";
     }},
    {"size", true,
     [](CommandLine& l, const std::string& v) { return set_target(l, EncodeTarget::Kind::bytes, "size", v); }},
    {"bpp", true,
     [](CommandLine& l, const std::string& v) { return set_target(l, EncodeTarget::Kind::bits_per_pixel, "bpp", v); }},
    {"target-psnr", true,
     [](CommandLine& l, const std::string& v) { return set_target(l, EncodeTarget::Kind::psnr_y, "target-psnr", v); }},
    {"strict", false,
     [](CommandLine& l, const std::string&) -> std::string {
       l.options.target.strict = true;
       return "";
     }},
    {"verbose", false,
     [](CommandLine& l, const std::string&) -> std::string {
       l.verbose = true;
       return "";
     }},
    {"psnr", false,
     [](CommandLine& l, const std::string&) -> std::string {
       l.psnr = true;
       return "";
     }},
    {"quiet", false,
     [](CommandLine& l, const std::string&) -> std::string {
       l.quiet = true;
       return "";
     }},
    {"deblock", false,
     [](CommandLine& l, const std::string&) -> std::string {
       l.deblock = true;
       return "";
     }},
    {"no-orient", false,
     [](CommandLine& l, const std::string&) -> std::string {
       l.apply_orientation = false;
       return "";
     }},
    {"no-alpha", false,
     [](CommandLine& l, const std::string&) -> std::string {
       l.options.keep_alpha = false;
       return "";
     }},
    {"exact", false,
     [](CommandLine& l, const std::string&) -> std::string {
       l.options.exact = true;
       return "";
     }},
    {"metadata", true, [](CommandLine& l, const std::string& v) { return set_metadata_choice(l, v); }},
    {"keep-size", false,
     [](CommandLine& l, const std::string&) -> std::string {
       l.options.keep_size = true;
       return "";
     }},
    {"max-pixels", true,
     [](CommandLine& l, const std::string& v) -> std::string {
       if (!parse_count(v, l.max_pixels)) return "--max-pixels takes a number of pixels (0: no limit), not '" + v + "'";
       return "";
     }},
};

const LongOptionSpec* find_long_option(const std::string& name) {
  for (const LongOptionSpec& spec : long_option_table) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

const OptionSpec* find_option(char letter) {
  for (const OptionSpec& spec : option_table) {
    if (spec.letter == upper(letter)) return &spec;
  }
  return nullptr;
}

// Applies one option; returns why it is refused, or "".
std::string apply_option(const std::string& arg, CommandLine& line) {
  const OptionSpec* spec = arg.size() >= 2 ? find_option(arg[1]) : nullptr;
  if (!spec) {
    line.unknown_options.push_back(arg);
    return "";
  }
  const std::string rest = arg.substr(2);
  // A number: blanks, one sign and at least one digit, nothing more.
  const bool number = rest.find_first_of("0123456789") != std::string::npos && is_number_form(rest);
  if (spec->needs_number && !number) return spec->needs_number;
  const int n = spec->takes_number ? parse_option_number(rest) : 0;
  if (spec->meaning && (spec->takes_number ? !number : !rest.empty())) {
    // "-mt" and "-verbose" mean something else elsewhere: say how they were read.
    std::string read = std::string("-") + spec->letter;
    if (spec->takes_number) {
      read += std::to_string(n) + ", " + spec->meaning + " " +
              std::to_string(spec->letter == 'V' ? std::clamp(n, 0, 4) : n);
    } else {
      read += std::string(", ") + spec->meaning;
    }
    line.notes.push_back("note: '" + arg + "' is read as " + read);
  }
  spec->apply(line, n);
  return "";
}

}  // namespace

ArgumentKind classify_argument(const std::string& arg) {
  if (arg.empty() || arg == standard_stream) return ArgumentKind::name;
  if (arg[0] == '-') return ArgumentKind::option;
  if (arg[0] != '/') return ArgumentKind::name;
  if (arg.size() >= 2 && upper(arg[1]) >= 'A' && upper(arg[1]) <= 'Z') {
    const OptionSpec* spec = find_option(arg[1]);
    // "/q", of a letter no option has, is an option too: an unknown one.
    const bool option_form = (spec && spec->takes_number) ? is_number_form(arg.substr(2)) : arg.size() == 2;
    if (option_form) return ArgumentKind::option;
  }
  return arg.find_first_of("/.", 1) != std::string::npos ? ArgumentKind::name : ArgumentKind::ignored;
}

namespace {

// The command of the first argument, or none.
bool command_of(const std::string& letter, Command& command) {
  if (letter == "e" || letter == "E") {
    command = Command::encode;
  } else if (letter == "d" || letter == "D") {
    command = Command::decode;
  } else if (letter == "i" || letter == "I") {
    command = Command::inspect;
  } else {
    return false;
  }
  return true;
}

// Applies the long option args[i] (its value after "=" or, taking the
// next argument, at args[++i]); returns why it is refused, or "".
std::string apply_long_option(const std::vector<std::string>& args, size_t& i, const LongOptionSpec& option,
                              CommandLine& line) {
  const std::string& arg = args[i];
  const size_t equals = arg.find('=');
  std::string value;
  if (equals != std::string::npos) {
    if (!option.takes_value) return std::string("--") + option.name + " takes no value";
    value = arg.substr(equals + 1);
  } else if (option.takes_value) {
    if (i + 1 == args.size()) return std::string("--") + option.name + " needs a value";
    value = args[++i];
  }
  return option.apply(line, value);
}

// Reads the arguments after the command letter: options applied in order,
// names gathered. False when that settles the line (help, version, or a
// refusal in usage_reason).
bool read_arguments(const std::vector<std::string>& args, CommandLine& line, std::vector<std::string>& names) {
  bool names_only = false;  // after "--"
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (names_only) {
      names.push_back(arg);
      continue;
    }
    if (arg == "--") {
      names_only = true;
    } else if (arg.rfind("--", 0) == 0) {
      const std::string name =
          arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
      if (name == "help" || name == "version") {
        line.command = name == "help" ? Command::help : Command::version;
        return false;
      }
      const LongOptionSpec* option = find_long_option(name);
      // Never a name, nor an option ignored: "--quality 80" would otherwise
      // encode into a file named 80.
      line.usage_reason = option ? apply_long_option(args, i, *option, line)
                                 : "unknown option '--" + name + "'; TOLM --help lists the options";
    } else if (const ArgumentKind kind = classify_argument(arg); kind == ArgumentKind::option) {
      line.usage_reason = apply_option(arg, line);
    } else if (kind == ArgumentKind::ignored) {
      line.unknown_options.push_back(arg);
    } else {
      names.push_back(arg);
    }
    if (!line.usage_reason.empty()) return false;
  }
  return true;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    line.command = Command::help;
    return line;
  }
  if (!args.empty() && args[0] == "--version") {
    line.command = Command::version;
    return line;
  }
  if (args.size() < 2) {
    line.usage_reason = "missing arguments: give a command letter and an input file";
    return line;
  }
  Command command = Command::usage;
  if (!command_of(args[0], command)) {
    line.usage_reason = "unknown command '" + args[0] + "': use e to encode, d to decode or i to inspect";
    return line;
  }
  std::vector<std::string> names;
  if (!read_arguments(args, line, names)) return line;
  return line.out_dir.empty() ? single_line(line, command, names) : batch_line(line, command, names);
}

}  // namespace tolm::cli
