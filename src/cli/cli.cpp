#include "cli/cli.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <system_error>

namespace tolm::cli {
namespace {

constexpr const char* banner = "[[ Lirren ]] version 0.00e\n";

constexpr const char* usage_text =
    "  usage: TOLM <de> [-/fmrv] <infile> [outfile]\n"
    "<command>\n"
    "    D: decode to BMP\n"
    "    E: encode to TLM\n"
    "[options]\n"
    "    -F: fast compression mode (but low compression ratio)\n"
    "    -M: more compression ratio (but slow compression speed)\n"
    "    -R: restrain down-sampling (but low compression ratio)\n"
    "    -Vn: Lirren depth [n=0~4] (default=2) (*)\n"
    "[example]\n"
    "    Encode: TOLM e -m -v0 in.bmp out.tlm\n"
    "    Decode: TOLM d in.tlm out.bmp\n"
    "\n"
    "(*) Lirren depth: '0' is best quality but slow. '4' is best compression rate.\n";

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void apply_option(const std::string& arg, EncodeOptions& options) {
  if (arg.size() < 2) return;
  switch (arg[1]) {
    case 'f':
    case 'F': options.search_mode = SearchMode::fast; break;
    case 'm':
    case 'M': options.search_mode = SearchMode::thorough; break;
    case 'r':
    case 'R': options.restrain = true; break;
    case 'v':
    case 'V': options.quality = quality_for_level(parse_option_number(arg.substr(2))); break;
    case 'w':
    case 'W': options.quality = static_cast<float>(parse_option_number(arg.substr(2))); break;
    case 't':
    case 'T': options.threads = parse_option_number(arg.substr(2)); break;  // 0: every hardware thread
    default: break;  // unknown options are ignored without a message
  }
}

// Milliseconds on a monotonic clock, as a wrapping 32-bit count.
uint32_t clock_ms() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

std::string progress_line(int percent) {
  char text[32];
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

}  // namespace

int parse_option_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  if (args.size() < 2) {
    line.usage_reason = "missing arguments: give a command letter and an input file";
    return line;
  }
  const std::string& letter = args[0];
  if (letter == "e" || letter == "E") {
    line.command = Command::encode;
  } else if (letter == "d" || letter == "D") {
    line.command = Command::decode;
  } else {
    line.usage_reason = "unknown command '" + letter + "': use e to encode or d to decode";
    return line;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.empty() && (arg[0] == '-' || arg[0] == '/')) {
      apply_option(arg, line.options);
    } else if (!line.has_input) {
      line.input = arg;
      line.has_input = true;
    } else {
      line.output = arg;
      line.has_output = true;
    }
  }
  if (!line.has_input) {
    line.command = Command::usage;
    line.usage_reason = "no input file";
    return line;
  }
  if (!line.has_output) line.output = line.input + (line.command == Command::encode ? ".tlm" : ".bmp");
  return line;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  out << banner;
  CommandLine line = parse_command_line(args);
  if (line.command == Command::usage) {
    out << usage_text << std::flush;
    err << "TOLM: " << line.usage_reason << '\n';
    return exit_usage;
  }

  const uint32_t start = clock_ms();
  if (line.command == Command::encode) {
    line.options.progress = [&out](int percent) { out << progress_line(percent) << std::flush; };
    Status status = encode_file(line.input, line.output, line.options);
    if (!status.ok()) {
      out << std::flush;
      err << "TOLM: " << status.message() << '\n';
      return exit_failure;
    }
    const double input_size = static_cast<double>(file_size_or_zero(line.input));
    const double output_size = static_cast<double>(file_size_or_zero(line.output));
    const uint32_t elapsed = clock_ms() - start;  // wraps like the millisecond counter
    const double ratio = 100.0 * output_size * (1.0 / input_size);
    out << encode_closing_line(elapsed * 0.001, ratio) << std::flush;
    return exit_success;
  }

  Status status = decode_file(line.input, line.output);
  const uint32_t elapsed = clock_ms() - start;
  out << decode_closing_line(elapsed * 0.001) << std::flush;
  if (!status.ok()) {
    err << "TOLM: " << status.message() << '\n';
    return exit_failure;
  }
  return exit_success;
}

}  // namespace tolm::cli
