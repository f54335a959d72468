// SPDX-License-Identifier: BSD-3-Clause
#include "cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <thread>

#include "cli/batch.h"
#include "cli/console.h"
#include "cli/jobs.h"
#include "cli/measure.h"
#include "cli/target.h"
#include "tolm/inspect.h"
#include "tolm/version.h"

namespace tolm::cli {
namespace {

constexpr const char* banner = "[[ Lirren ]] version 0.00e\n";

// run_settled() is true once completed_outputs() and the outputs settled
// otherwise (failed) reach settled_at: set before a command's first output,
// never reached before.
std::atomic<unsigned long> settled_at{ULONG_MAX};
std::atomic<unsigned long> settled_otherwise{0};

constexpr const char* usage_text =
    "  usage: TOLM <dei> [-/fmrv] <infile> [outfile]\n"
    "<command>\n"
    "    D: decode to BMP (to PNG or PPM when outfile ends in .png, .ppm or .pnm)\n"
    "    E: encode to TLM (infile: BMP, PNG, JPEG, PPM or PGM)\n"
    "    I: show the header, streams and blocks of a TLM file\n"
    "[options]\n"
    "    -F: fast compression mode (but low compression ratio)\n"
    "    -M: more compression ratio (but slow compression speed)\n"
    "    -R: restrain down-sampling (but low compression ratio)\n"
    "    -Vn: Lirren depth [n=0~4] (default=2) (*)\n"
    "[example]\n"
    "    Encode: TOLM e -m -v0 in.bmp out.tlm\n"
    "    Decode: TOLM d in.tlm out.bmp\n"
    "\n"
    "(*) Lirren depth: '0' is best quality but slow. '4' is best compression rate.\n"
    "TOLM -h or --help shows this text, TOLM --version the version.\n";

// What --help adds after the usage text: every option, one plain line each.
constexpr const char* help_text =
    "[all options]\n"
    "    -F              fast: blocks that are not smooth are stored raw (larger files)\n"
    "    -M              more compression: a slower search for smaller files\n"
    "    -R              restrain down-sampling: keep the colour planes' full height (larger files)\n"
    "    -Vn             depth 0 to 4 (default 2), the Lirren depth: 0 best quality, 4 smallest files\n"
    "    -Wn             set the quality threshold to n directly (an expert setting)\n"
    "    -Qn             use the rate-distortion encoder at quality n, 0 to 100 (higher is better)\n"
    "    -Tn             use n threads (0: every hardware thread); the output is the same for any n\n"
    "    --max-pixels N  refuse images of more than N pixels (default 268435456; 0: no limit)\n"
    "    --size N        choose the -Q quality for the best file of at most N bytes (k, M: thousands, millions)\n"
    "    --bpp X         as --size, for X bits per pixel\n"
    "    --target-psnr DB  choose the -Q quality for the smallest file of at least DB dB PSNR-Y\n"
    "    --strict        with a target that cannot be met, write nothing and exit with 1\n"
    "    --psnr          add PSNR-Y and PSNR-RGB to the statistics line of an encode\n"
    "    --verbose       the statistics with PSNR, and the time each stage took\n"
    "    --quiet         print nothing but errors\n"
    "    --out-dir DIR   convert every infile into DIR (many files at once)\n"
    "    --no-orient     keep a JPEG's stored pixel order; do not apply its EXIF orientation\n"
    "    --              end of options: the arguments after it are file names\n"
    "    -               as infile: standard input; as outfile: standard output\n"
    "[exit status]\n"
    "    0 done, 1 failed, 2 wrong command line, 128+n stopped by signal n\n";

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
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
};

// Options of more than one letter, after "--". Each reads its value, when
// it takes one, as the next argument or after "=", and returns "" or why the
// value is refused.
struct LongOptionSpec {
  const char* name;
  bool takes_value;
  std::string (*apply)(CommandLine& line, const std::string& value);
};

// A whole decimal number within 64 bits, nothing else.
bool parse_count(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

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
    {"no-orient", false,
     [](CommandLine& l, const std::string&) -> std::string {
       l.apply_orientation = false;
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

// The number of a "/" option: blanks, one sign and digits, or nothing.
bool is_number_form(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == text.size()) return i == 0;
  if (text[i] == '+' || text[i] == '-') ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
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

std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
  return text;
}

// The --verbose line of the time each stage took.
std::string stages_line(const std::vector<std::pair<const char*, double>>& stages) {
  std::string text = "Stages=";
  char part[64];
  for (const auto& [name, seconds] : stages) {
    std::snprintf(part, sizeof part, "%s %s %.3fsec", text.size() > 7 ? "," : "", name, seconds);
    text += part;
  }
  return text + "\n";
}

std::string share(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%6.2f%%",
                whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return text;
}

std::string describe(const std::string& path, const FileInfo& info) {
  std::string text;
  char line[256];
  auto add = [&](const char* format, auto... values) {
    std::snprintf(line, sizeof line, format, values...);
    text += line;
  };
  text += "file '" + path + "': " + std::to_string(info.file_size) + " bytes\n";
  add("image: %d x %d pixels\n", info.width, info.height);
  add("colour difference planes: sampled %d x %d (chroma factors %d and %d)\n", info.chroma_factor_x,
      info.chroma_factor_y, info.chroma_factor_x, info.chroma_factor_y);
  add("codebook window: %d x %d blocks (%s), origin at block column %d, row %d\n", info.window_width,
      info.window_height, info.window_portrait ? "portrait" : "landscape", info.window_x, info.window_y);
  add("shifts: mean quantiser step %d (quant_shift %d), coef_shift %d\n", 1 << info.quant_shift, info.quant_shift,
      info.coef_shift);
  add("%-26s %10s %10s %8s\n", "stream", "offset", "bytes", "share");
  uint64_t data = 0;
  for (size_t k = 0; k < info.streams.size(); ++k) {
    const StreamInfo& s = info.streams[k];
    add("%2zu %-23s %10u %10u %s\n", k, s.name.c_str(), s.offset, s.length, share(s.length, info.file_size).c_str());
    data += s.length;
  }
  add("   %-23s %10s %10u %s\n", "header", "0", 96u, share(96, info.file_size).c_str());
  const uint64_t streams = info.file_size - info.trailing_bytes;
  const uint64_t rest = streams > data + 96 ? streams - data - 96 : 0;
  add("   %-23s %10s %10llu %s\n", "lengths and padding", "", static_cast<unsigned long long>(rest),
      share(rest, info.file_size).c_str());
  if (info.trailing_bytes > 0) {
    add("   %-23s %10llu %10llu %s\n", "trailing bytes", static_cast<unsigned long long>(streams),
        static_cast<unsigned long long>(info.trailing_bytes), share(info.trailing_bytes, info.file_size).c_str());
  }
  add("%-5s %11s %8s %8s %8s   %s\n", "plane", "blocks", "smooth", "raw", "coded", "coded with 1 to 8 terms");
  const char* names[] = {"Y", "Cb", "Cr"};
  for (size_t p = 0; p < info.planes.size(); ++p) {
    const PlaneBlocks& b = info.planes[p];
    uint64_t coded = 0;
    for (uint64_t n : b.coded) coded += n;
    char size[32];
    std::snprintf(size, sizeof size, "%d x %d", b.blocks_x, b.blocks_y);
    add("%-5s %11s %8llu %8llu %8llu  ", names[p], size, static_cast<unsigned long long>(b.smooth),
        static_cast<unsigned long long>(b.raw), static_cast<unsigned long long>(coded));
    for (uint64_t n : b.coded) add(" %llu", static_cast<unsigned long long>(n));
    text += '\n';
  }
  return text;
}

}  // namespace

// Milliseconds on a monotonic clock, as a wrapping 32-bit count.
uint32_t clock_ms() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::string encode_closing_line(double seconds, double ratio) {
  char text[128];
  std::snprintf(text, sizeof text, "Total= %.3fsec, Compression ratio= %.3f%%\n", seconds, ratio);
  return text;
}

std::string decode_closing_line(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "Total= %.3fsec\n", seconds);
  return text;
}

// Expects `outputs` more outputs before the run is settled.
void expect_outputs(unsigned long outputs) {
  settled_otherwise.store(0);
  settled_at.store(completed_outputs() + outputs);
}

void settle_failed_output() noexcept { settled_otherwise.fetch_add(1); }

int parse_option_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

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

int most_threads() {
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(4 * hardware, 1024);
}

std::string thread_note(int& threads) {
  if (threads <= most_threads()) return "";
  const std::string note = "note: -T" + std::to_string(threads) + " is more threads than can help here; using " +
                           std::to_string(most_threads());
  threads = most_threads();
  return note;
}

std::string crop_note(int32_t width, int32_t height, bool restrain) {
  const int32_t unit_x = 8, unit_y = restrain ? 4 : 8;
  const int32_t kept_x = width - width % unit_x, kept_y = height - height % unit_y;
  if ((kept_x == width && kept_y == height) || kept_x < 16 || kept_y < 16) return "";
  char text[160];
  std::snprintf(text, sizeof text, "note: %d x %d cropped to %d x %d to fit %d x %d blocks", width, height, kept_x,
                kept_y, unit_x, unit_y);
  return text;
}

std::vector<std::string> input_notes(const ImageNotes& notes) {
  static constexpr const char* turns[] = {
      "mirrored left to right",          "rotated 180 degrees",
      "mirrored top to bottom",          "mirrored left to right and rotated 90 degrees anticlockwise",
      "rotated 90 degrees clockwise",    "mirrored left to right and rotated 90 degrees clockwise",
      "rotated 90 degrees anticlockwise"};
  std::vector<std::string> lines;
  if (notes.orientation_applied && notes.orientation >= 2 && notes.orientation <= 8) {
    lines.push_back(std::string("note: ") + turns[notes.orientation - 2] + " as its EXIF orientation " +
                    std::to_string(notes.orientation) + " asks (--no-orient keeps the stored order)");
  }
  if (notes.alpha) lines.emplace_back("note: the alpha channel is dropped (TLM files have none)");
  if (notes.greyscale) lines.emplace_back("note: a greyscale image is stored as colour");
  if (notes.icc_profile) lines.emplace_back("note: the ICC profile is not kept");
  if (!notes.metadata.empty()) {
    std::string kinds;
    for (const std::string& kind : notes.metadata) kinds += (kinds.empty() ? "" : ", ") + kind;
    lines.push_back("note: metadata (" + kinds + ") is not kept");
  }
  return lines;
}

namespace {

// The checks of the options that do not depend on the names; false, with
// the reason, when one fails.
bool check_options(CommandLine& line, Command command) {
  if (line.options.target.kind != EncodeTarget::Kind::none && command != Command::encode) {
    line.usage_reason = line.target_option.substr(0, line.target_option.find(' ')) + " is for e";
  } else if (line.quiet && line.verbose) {
    line.usage_reason = "--quiet and --verbose exclude each other";
  } else if (line.options.threads < 0) {
    line.usage_reason =
        "the thread count of -T must be 0 (every hardware thread) or more, not " + std::to_string(line.options.threads);
  }
  return line.usage_reason.empty();
}

// The names of a batch: every one is an input; each output is the input's
// base name, with .tlm or .bmp, in the folder.
CommandLine& batch_line(CommandLine& line, Command command, const std::vector<std::string>& names) {
  if (!check_options(line, command)) return line;
  if (command == Command::inspect) {
    line.usage_reason = "--out-dir is for e and d";
    return line;
  }
  if (names.empty()) {
    line.usage_reason = "no input file";
    return line;
  }
  std::map<std::string, std::string> written_from;
  for (const std::string& input : names) {
    if (input == standard_stream) {
      line.usage_reason = "standard input cannot be one of the inputs of --out-dir";
      return line;
    }
    std::string base = input;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const size_t slash = base.rfind('/');
    if (slash != std::string::npos && slash + 1 < base.size()) base.erase(0, slash + 1);
    const std::string output =
        line.out_dir + (line.out_dir.back() == '/' ? "" : "/") + base + (command == Command::encode ? ".tlm" : ".bmp");
    const auto [at, fresh] = written_from.emplace(output, input);
    if (!fresh) {
      line.usage_reason = "'" + at->second + "' and '" + input + "' would both be written to '" + output + "'";
      return line;
    }
    line.inputs.push_back(input);
    line.outputs.push_back(output);
  }
  line.command = command;
  return line;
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
  const std::string& letter = args[0];
  Command command;
  if (letter == "e" || letter == "E") {
    command = Command::encode;
  } else if (letter == "d" || letter == "D") {
    command = Command::decode;
  } else if (letter == "i" || letter == "I") {
    command = Command::inspect;
  } else {
    line.usage_reason = "unknown command '" + letter + "': use e to encode, d to decode or i to inspect";
    return line;
  }
  std::vector<std::string> names, extra_names;
  bool names_only = false;  // after "--"
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const ArgumentKind kind = names_only ? ArgumentKind::name : classify_argument(arg);
    const size_t equals = arg.find('=');
    const bool is_long = !names_only && arg.rfind("--", 0) == 0;
    const std::string long_name = is_long ? arg.substr(2, equals == std::string::npos ? equals : equals - 2) : "";
    const LongOptionSpec* long_option = is_long ? find_long_option(long_name) : nullptr;
    if (is_long && (long_name == "help" || long_name == "version")) {
      line.command = long_name == "help" ? Command::help : Command::version;
      return line;
    }
    if (arg == "--" && !names_only) {
      names_only = true;
    } else if (is_long && !long_option) {
      // Never a name, nor an option ignored: "--quality 80" would otherwise
      // encode into a file named 80.
      line.usage_reason = "unknown option '--" + long_name + "'; TOLM --help lists the options";
      return line;
    } else if (long_option) {
      std::string value;
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (long_option->takes_value) {
        if (i + 1 == args.size()) {
          line.usage_reason = std::string("--") + long_option->name + " needs a value";
          return line;
        }
        value = args[++i];
      }
      if (equals != std::string::npos && !long_option->takes_value) {
        line.usage_reason = std::string("--") + long_option->name + " takes no value";
        return line;
      }
      const std::string refused = long_option->apply(line, value);
      if (!refused.empty()) {
        line.usage_reason = refused;
        return line;
      }
    } else if (kind == ArgumentKind::option) {
      const std::string refused = apply_option(arg, line);
      if (!refused.empty()) {
        line.usage_reason = refused;
        return line;
      }
    } else if (kind == ArgumentKind::ignored) {
      line.unknown_options.push_back(arg);
    } else {
      names.push_back(arg);
    }
  }
  if (!line.out_dir.empty()) return batch_line(line, command, names);
  for (const std::string& name : names) {
    if (!line.has_input) {
      line.input = name;
      line.has_input = true;
    } else if (command == Command::inspect || line.has_output) {
      extra_names.push_back(name);
    } else {
      line.output = name;
      line.has_output = true;
    }
  }
  if (!check_options(line, command)) return line;
  if (!line.has_input) {
    line.usage_reason = "no input file";
    return line;
  }
  if (!extra_names.empty()) {
    if (command == Command::inspect) {
      extra_names.insert(extra_names.begin(), line.input);
      line.usage_reason = "more than one input name: " + quoted_list(extra_names);
    } else {
      extra_names.insert(extra_names.begin(), line.output);
      line.usage_reason = "more than one output name: " + quoted_list(extra_names);
    }
    return line;
  }
  if (command == Command::decode && line.has_output) {
    const std::string refusal = output_name_refusal(line.output, OutputKind::image);
    if (!refusal.empty()) {
      line.usage_reason = refusal;
      return line;
    }
  }
  if (line.input == standard_stream && !line.has_output && command != Command::inspect) {
    line.usage_reason = "name the output (- for standard output) when the input is standard input";
    return line;
  }
  line.command = command;
  if (!line.has_output && command != Command::inspect) {
    line.output = line.input + (command == Command::encode ? ".tlm" : ".bmp");
  }
  return line;
}

bool writes_standard_output(const CommandLine& line) {
  if ((line.command != Command::encode && line.command != Command::decode) || !line.inputs.empty()) return false;
  return line.output == standard_stream || same_file(line.output, "/dev/stdout");
}

bool run_settled() noexcept {
  const unsigned long target = settled_at.load();
  return target != ULONG_MAX && completed_outputs() + settled_otherwise.load() >= target;
}

std::string failure_text(const Status& status, uint64_t max_pixels) {
  // The limit's refusals, from any reader or the decoder, name the size as
  // "image of W x H pixels".
  const size_t at = status.message().find("image of ");
  int width = 0, height = 0;
  if (status.code() == StatusCode::limit_exceeded && max_pixels != 0 && at != std::string::npos &&
      std::sscanf(status.message().c_str() + at, "image of %d x %d pixels", &width, &height) == 2) {
    return std::to_string(width) + " x " + std::to_string(height) + " is more than " + std::to_string(max_pixels) +
           " pixels; --max-pixels raises the limit";
  }
  return status.message();
}

int run(const std::vector<std::string>& args, std::ostream& standard_out, std::ostream& err) {
  CommandLine line = parse_command_line(args);
  // With the data on standard output, the program's own lines go to
  // standard error.
  const bool data_out = writes_standard_output(line);
  std::ostream& out = data_out ? err : standard_out;
  // --quiet holds even when the line is refused before it is read.
  const bool quiet =
      line.quiet || (line.command == Command::usage && std::find(args.begin(), args.end(), "--quiet") != args.end());
  Console console(out, err, quiet && line.command != Command::help && line.command != Command::version);
  console.line(banner);
  for (const std::string& option : line.unknown_options) console.note("ignoring unknown option '" + option + "'");
  for (const std::string& note : line.notes) console.note(note);
  switch (line.command) {
    case Command::help: console.line(std::string(usage_text) + help_text); return exit_success;
    case Command::version: console.line(std::string("TOLM ") + version() + "\n"); return exit_success;
    case Command::usage:
      console.line(usage_text);
      console.error(line.usage_reason);
      return exit_usage;
    default: break;
  }
  if (!line.inputs.empty()) {
    // The whole batch is checked before any file is read.
    struct stat folder {};
    if (::stat(line.out_dir.c_str(), &folder) != 0) {
      console.error("--out-dir '" + line.out_dir + "': " + std::strerror(errno));
      return exit_failure;
    }
    if (!S_ISDIR(folder.st_mode)) {
      console.error("--out-dir '" + line.out_dir + "': not a folder");
      return exit_failure;
    }
    const Status refused =
        check_outputs(line.inputs, line.outputs, line.command == Command::encode ? OutputKind::tlm : OutputKind::image);
    if (!refused.ok()) {
      console.line(usage_text);
      console.error(refused.message());
      return exit_usage;
    }
    expect_outputs(line.inputs.size());
    const std::string threads = thread_note(line.options.threads);
    if (!threads.empty()) console.note(threads);
    return run_batch(line, console, ::isatty(STDOUT_FILENO) != 0);
  }
  if (data_out && ::isatty(STDOUT_FILENO)) {
    console.error(std::string("not writing ") + (line.command == Command::encode ? "compressed" : "image") +
                  " data to a terminal; redirect standard output or name an output file");
    return exit_failure;
  }
  // What the output may replace is settled before any work; what only the
  // write can tell (a folder that cannot be written) the file job reports.
  if (line.command != Command::inspect) {
    const Status refused =
        check_output(line.input, line.output, line.command == Command::encode ? OutputKind::tlm : OutputKind::image);
    if (refused.code() == StatusCode::invalid_argument) {
      console.line(usage_text);
      console.error(refused.message());
      return exit_usage;
    }
  }

  if (line.command == Command::inspect) {
    Result<FileInfo> info = inspect_file(line.input, line.max_pixels);
    if (!info.ok()) {
      console.error(failure_text(info.status(), line.max_pixels));
      return exit_failure;
    }
    console.line(describe(line.input, info.value()));
    return exit_success;
  }

  expect_outputs(1);
  const std::string threads = thread_note(line.options.threads);
  if (!threads.empty()) console.note(threads);
  const uint32_t start = clock_ms();
  FileJob job;
  job.input = line.input;
  job.output = line.output;
  job.progress = [&console](int percent) { console.progress(percent); };
  job.note = [&console](const std::string& note) { console.note(note); };
  if (line.command == Command::encode) {
    const FileOutcome outcome = encode_one(line, job);
    console.end_progress();
    if (!outcome.status.ok()) {
      settle_failed_output();
      console.error(failure_text(outcome.status, line.max_pixels));
      return exit_failure;
    }
    const uint32_t elapsed = clock_ms() - start;  // wraps like the millisecond counter
    // The sizes of what was read and written, not of whatever the paths hold now.
    const double ratio =
        100.0 * static_cast<double>(outcome.output_bytes) * (1.0 / static_cast<double>(outcome.input_bytes));
    if (outcome.searched && !outcome.searched->met) {
      console.note("note: " + unmet_text(line.target_option, line.options.target.kind, *outcome.searched) +
                   "; writing the nearest");
    }
    console.line(encode_closing_line(elapsed * 0.001, ratio));
    console.line(
        statistics_line(outcome.output_bytes, outcome.pixels, outcome.fidelity ? &*outcome.fidelity : nullptr));
    if (outcome.searched) console.line(quality_line(line.target_option, *outcome.searched));
    if (line.verbose) console.line(stages_line(outcome.stages));
    return exit_success;
  }

  const FileOutcome outcome = decode_one(line, job);
  const uint32_t elapsed = clock_ms() - start;
  console.line(decode_closing_line(elapsed * 0.001));
  if (!outcome.status.ok()) {
    settle_failed_output();
    console.error(failure_text(outcome.status, line.max_pixels));
    return exit_failure;
  }
  if (line.verbose) console.line(stages_line(outcome.stages));
  return exit_success;
}

}  // namespace tolm::cli
