// SPDX-License-Identifier: BSD-3-Clause
#include "cli/cli.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ostream>

#include "tolm/inspect.h"
#include "tolm/version.h"

namespace tolm::cli {
namespace {

// Turns an argument list into one command and carries it out, writing to the two streams it is
// handed. Each argument is first classified as a name, an option or something to ignore; options
// then go through a table whose entries write straight into the CommandLine. Parsing prints
// nothing: it leaves a usage reason or a list of unknown options, which run reports. run flushes
// the normal output before it writes a failure, so the two keep their order on a shared terminal.
// No state survives between calls.
constexpr const char* banner = "[[ Lirren ]] version 0.00e\n";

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

// Covers the space and the five control characters from tab to carriage return, whatever the
// locale. Plain comparisons also accept negative char values, which the standard character
// functions do not.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Changes ASCII letters only; bytes of accented or multi-byte characters pass through.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The options: one line each. The letter is matched in either case; a
// number, where the option takes one, is read from the third character on.
struct OptionSpec {
  // Must be upper case, because find_option raises only the letter it is given.
  char letter;
  // Also decides which "/" arguments count as options: "/v3" does, while "/f3" does not.
  bool takes_number;
  // A plain function pointer, so the table's lambdas cannot capture. The number is 0 for options
  // that take none.
  void (*apply)(CommandLine& line, int number);
};

// Options are applied in the order given and overwrite shared fields, so the last one wins: "-m
// -f" searches in fast mode, and "-w50 -v2" ends with the quality of level 2.
constexpr OptionSpec option_table[] = {
    {'F', false, [](CommandLine& l, int) { l.options.search_mode = SearchMode::fast; }},
    {'M', false, [](CommandLine& l, int) { l.options.search_mode = SearchMode::thorough; }},
    {'R', false, [](CommandLine& l, int) { l.options.restrain = true; }},
    {'V', true,
     [](CommandLine& l, int n) {
       // The mode is set along with the quality so that a V after a Q switches back to the
       // standard encoder.
       l.options.mode = EncoderMode::standard;
       l.options.quality = quality_for_level(n);
     }},
    {'W', true,
     [](CommandLine& l, int n) {
       // W stores its number directly as the quality, where V goes through quality_for_level.
       l.options.mode = EncoderMode::standard;
       l.options.quality = static_cast<float>(n);
     }},
    // The rate-distortion encoder at quality n, clamped to 0..100.
    {'Q', true,
     [](CommandLine& l, int n) {
       // rd_quality is separate from quality, so an earlier V or W value stays stored beside it.
       l.options.mode = EncoderMode::rate_distortion;
       l.options.rd_quality = n < 0 ? 0 : n > 100 ? 100 : n;
     }},
    {'T', true, [](CommandLine& l, int n) { l.options.threads = n < 0 ? 0 : n; }},  // worker threads of e
};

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
  // No text at all is accepted, so "/v" is an option and its number reads as 0. Blanks with
  // nothing after them are refused.
  if (i == text.size()) return i == 0;
  if (text[i] == '+' || text[i] == '-') ++i;
  // A sign needs at least one digit after it, so "/v-" is not an option.
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

// For a letter without a number the rest of the argument is not looked at, so "-fast" acts as
// "-f". A lone "-" has no letter, and "--other" has "-" as its letter; both are recorded as
// unknown.
void apply_option(const std::string& arg, CommandLine& line) {
  const OptionSpec* spec = arg.size() >= 2 ? find_option(arg[1]) : nullptr;
  if (!spec) {
    line.unknown_options.push_back(arg);
    return;
  }
  spec->apply(line, spec->takes_number ? parse_option_number(arg.substr(2)) : 0);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
  return text;
}

// Milliseconds on a monotonic clock, as a wrapping 32-bit count.
uint32_t clock_ms() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The count wraps after 2^32 milliseconds, about 49.7 days, so only differences between two
  // readings mean anything.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::string progress_line(int percent) {
  char text[32];
  // The carriage return moves the cursor back without a new line, and the fixed width makes each
  // percentage cover the last one.
  std::snprintf(text, sizeof text, "%3d%%\r", percent);
  return text;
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

std::string share(uint64_t part, uint64_t whole) {
  char text[32];
  // An empty whole gives 0.00% instead of a division by zero. A part of 96 in 9600 gives "
  // 1.00%".
  std::snprintf(text, sizeof text, "%6.2f%%",
                whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return text;
}

std::string describe(const std::string& path, const FileInfo& info) {
  std::string text;
  char line[256];
  // Each call formats into the shared buffer and appends it, cutting text beyond 255 characters.
  // The values must match the format's conversions, so strings are passed as c_str() and 64-bit
  // counts are cast to unsigned long long.
  auto add = [&](const char* format, auto... values) {
    std::snprintf(line, sizeof line, format, values...);
    text += line;
  };
  // The path is joined as a string because it may be longer than the line buffer.
  text += "file '" + path + "': " + std::to_string(info.file_size) + " bytes\n";
  add("image: %d x %d pixels\n", info.width, info.height);
  add("colour difference planes: sampled %d x %d (chroma factors %d and %d)\n", info.chroma_factor_x,
      info.chroma_factor_y, info.chroma_factor_x, info.chroma_factor_y);
  add("codebook window: %d x %d blocks (%s), origin at block column %d, row %d\n", info.window_width,
      info.window_height, info.window_portrait ? "portrait" : "landscape", info.window_x, info.window_y);
  // The step is printed as a power of two: a quant_shift of 3 shows 8.
  add("shifts: mean quantiser step %d (quant_shift %d), coef_shift %d\n", 1 << info.quant_shift, info.quant_shift,
      info.coef_shift);
  add("%-26s %10s %10s %8s\n", "stream", "offset", "bytes", "share");
  uint64_t data = 0;
  for (size_t k = 0; k < info.streams.size(); ++k) {
    const StreamInfo& s = info.streams[k];
    // The temporary string from share lives until the end of this statement, so its pointer is
    // still valid inside add.
    add("%2zu %-23s %10u %10u %s\n", k, s.name.c_str(), s.offset, s.length, share(s.length, info.file_size).c_str());
    data += s.length;
  }
  add("   %-23s %10s %10u %s\n", "header", "0", 96u, share(96, info.file_size).c_str());
  // The remainder is what neither the streams nor the 96-byte header account for: a file of 10000
  // bytes with 9800 in streams leaves 104. The comparison keeps the unsigned subtraction from
  // wrapping when the lengths add up to more than the file.
  const uint64_t rest = info.file_size > data + 96 ? info.file_size - data - 96 : 0;
  add("   %-23s %10s %10llu %s\n", "lengths and padding", "", static_cast<unsigned long long>(rest),
      share(rest, info.file_size).c_str());
  add("%-5s %11s %8s %8s %8s   %s\n", "plane", "blocks", "smooth", "raw", "coded", "coded with 1 to 8 terms");
  // Matched to the planes by position, so info.planes must keep this order and hold no more than
  // three.
  const char* names[] = {"Y", "Cb", "Cr"};
  for (size_t p = 0; p < info.planes.size(); ++p) {
    const PlaneBlocks& b = info.planes[p];
    uint64_t coded = 0;
    for (uint64_t n : b.coded) coded += n;
    char size[32];
    // The two sizes are joined first so that they can be padded as one column.
    std::snprintf(size, sizeof size, "%d x %d", b.blocks_x, b.blocks_y);
    add("%-5s %11s %8llu %8llu %8llu  ", names[p], size, static_cast<unsigned long long>(b.smooth),
        static_cast<unsigned long long>(b.raw), static_cast<unsigned long long>(coded));
    for (uint64_t n : b.coded) add(" %llu", static_cast<unsigned long long>(n));
    text += '\n';
  }
  return text;
}

}  // namespace

int parse_option_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  // Takes at most one sign; a second one ends the number, so "+-5" gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping after each digit keeps value small enough that the next multiplication cannot
    // overflow. The limit is one above INT_MAX because its negation is INT_MIN: "-99999999999"
    // gives -2147483648, while "99999999999" is brought down to 2147483647 below.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

ArgumentKind classify_argument(const std::string& arg) {
  // Handled first because the tests below read arg[0]. An empty argument still takes the place of
  // a file name.
  if (arg.empty()) return ArgumentKind::name;
  if (arg[0] == '-') return ArgumentKind::option;
  if (arg[0] != '/') return ArgumentKind::name;
  if (arg.size() >= 2 && upper(arg[1]) >= 'A' && upper(arg[1]) <= 'Z') {
    const OptionSpec* spec = find_option(arg[1]);
    // "/q", of a letter no option has, is an option too: an unknown one.
    const bool option_form = (spec && spec->takes_number) ? is_number_form(arg.substr(2)) : arg.size() == 2;
    if (option_form) return ArgumentKind::option;
  }
  // The search starts after the leading slash, which would otherwise make every such argument a
  // name. "/v3.bmp" fails the number form and its dot makes it a name; "/fast" has neither
  // character and is ignored.
  return arg.find_first_of("/.", 1) != std::string::npos ? ArgumentKind::name : ArgumentKind::ignored;
}

std::string crop_note(int32_t width, int32_t height, bool restrain) {
  // Restrain halves the vertical unit, so fewer rows may be lost: 101 x 60 is cut to 96 x 56
  // normally but to 96 x 60 with it.
  const int32_t unit_x = 8, unit_y = restrain ? 4 : 8;
  const int32_t kept_x = width - width % unit_x, kept_y = height - height % unit_y;
  // The limit of 16 applies to the size after cropping, so a width of 23 is kept as 16 and noted,
  // while 15 falls to 8 and gives no note.
  if ((kept_x == width && kept_y == height) || kept_x < 16 || kept_y < 16) return "";
  char text[160];
  std::snprintf(text, sizeof text, "note: %d x %d cropped to %d x %d to fit %d x %d blocks", width, height, kept_x,
                kept_y, unit_x, unit_y);
  return text;
}

std::vector<std::string> input_notes(const ImageNotes& notes) {
  // Indexed by orientation minus 2, since orientation 1 needs no turning: orientation 6 picks
  // entry 4, "rotated 90 degrees clockwise".
  static constexpr const char* turns[] = {
      "mirrored left to right",          "rotated 180 degrees",
      "mirrored top to bottom",          "mirrored left to right and rotated 90 degrees anticlockwise",
      "rotated 90 degrees clockwise",    "mirrored left to right and rotated 90 degrees clockwise",
      "rotated 90 degrees anticlockwise"};
  std::vector<std::string> lines;
  // The range test protects the table lookup as well as leaving out orientation 1.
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

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  // Help and version count only as the first argument, and are tested before the argument count
  // because they need no file name.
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
  // Held apart from line.command, which stays at usage until every check has passed. Each early
  // return below therefore leads run to the usage text.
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
  std::vector<std::string> extra_names;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Must be tested before the classification, which would treat it as an option with the letter
    // "-" and report it as unknown.
    if (arg == "--no-orient") {
      line.apply_orientation = false;
      continue;
    }
    const ArgumentKind kind = classify_argument(arg);
    if (kind == ArgumentKind::option) {
      apply_option(arg, line);
    } else if (kind == ArgumentKind::ignored) {
      line.unknown_options.push_back(arg);
    } else if (!line.has_input) {
      line.input = arg;
      line.has_input = true;
    } else if (command == Command::inspect || line.has_output) {
      extra_names.push_back(arg);
    } else {
      line.output = arg;
      line.has_output = true;
    }
  }
  if (!line.has_input) {
    line.usage_reason = "no input file";
    return line;
  }
  if (!extra_names.empty()) {
    if (command == Command::inspect) {
      // The name accepted earlier goes in front so that the message lists them all: "i a.tlm
      // b.tlm" reports both 'a.tlm' and 'b.tlm'.
      extra_names.insert(extra_names.begin(), line.input);
      line.usage_reason = "more than one input name: " + quoted_list(extra_names);
    } else {
      extra_names.insert(extra_names.begin(), line.output);
      line.usage_reason = "more than one output name: " + quoted_list(extra_names);
    }
    return line;
  }
  line.command = command;
  if (!line.has_output && command != Command::inspect) {
    // The extension is appended, not exchanged, so encoding photo.png writes photo.png.tlm.
    line.output = line.input + (command == Command::encode ? ".tlm" : ".bmp");
  }
  return line;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  out << banner;
  CommandLine line = parse_command_line(args);
  // Unknown options are only warned about, and this happens before the command is looked at, so
  // usage errors show the warnings too.
  for (const std::string& option : line.unknown_options) {
    err << "TOLM: ignoring unknown option '" << option << "'\n";
  }
  switch (line.command) {
    case Command::help: out << usage_text << std::flush; return exit_success;
    case Command::version: out << "TOLM " << version() << '\n' << std::flush; return exit_success;
    case Command::usage:
      out << usage_text << std::flush;
      err << "TOLM: " << line.usage_reason << '\n';
      return exit_usage;
    default: break;
  }
  // Checked before encode_file or decode_file is called, so a refused command leaves the input
  // untouched. Inspect is exempt because it has no output name.
  if (line.command != Command::inspect && same_file(line.input, line.output)) {
    out << usage_text << std::flush;
    err << "TOLM: the output would replace the input\n";
    return exit_usage;
  }

  if (line.command == Command::inspect) {
    Result<FileInfo> info = inspect_file(line.input, 0);  // as d: only the memory check
    if (!info.ok()) {
      out << std::flush;
      err << "TOLM: " << info.message() << '\n';
      return exit_failure;
    }
    out << describe(line.input, info.value()) << std::flush;
    return exit_success;
  }

  // The program limits images only by the memory they need.
  line.options.max_pixels = 0;
  DecodeOptions decode_options;
  decode_options.max_pixels = 0;
  decode_options.threads = line.options.threads;
  const uint32_t start = clock_ms();
  if (line.command == Command::encode) {
    // The line has no newline, so it is flushed each time to become visible while the encode runs.
    line.options.progress = [&out](int percent) { out << progress_line(percent) << std::flush; };
    EncodeFileReport report;
    report.apply_orientation = line.apply_orientation;
    // Reads report.notes through a reference, so the notes must be filled in before this is
    // called, and report must stay in place for the whole encode.
    report.image_read = [&](int32_t width, int32_t height) {
      std::vector<std::string> notes = input_notes(report.notes);
      const std::string crop = crop_note(width, height, line.options.restrain);
      if (!crop.empty()) notes.push_back(crop);
      // Pushes out the pending normal text first, so the banner appears above the notes.
      if (!notes.empty()) out << std::flush;
      for (const std::string& note : notes) err << "TOLM: " << note << '\n';
    };
    Status status = encode_file(line.input, line.output, line.options, &report);
    if (!status.ok()) {
      out << std::flush;
      err << "TOLM: " << status.message() << '\n';
      return exit_failure;
    }
    // Unsigned subtraction stays right across one wrap: from 4294967000 to 704 is 1000
    // milliseconds.
    const uint32_t elapsed = clock_ms() - start;  // wraps like the millisecond counter
    // The sizes of what was read and written, not of whatever the paths hold now.
    const double ratio =
        100.0 * static_cast<double>(report.output_bytes) * (1.0 / static_cast<double>(report.input_bytes));
    out << encode_closing_line(elapsed * 0.001, ratio) << std::flush;
    return exit_success;
  }

  Status status = decode_file(line.input, line.output, decode_options);
  const uint32_t elapsed = clock_ms() - start;
  // Unlike a failed encode, a failed decode still prints its closing line, ahead of the error.
  out << decode_closing_line(elapsed * 0.001) << std::flush;
  if (!status.ok()) {
    err << "TOLM: " << status.message() << '\n';
    return exit_failure;
  }
  return exit_success;
}

}  // namespace tolm::cli
