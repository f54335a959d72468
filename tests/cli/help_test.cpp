// SPDX-License-Identifier: BSD-3-Clause
// --help, the manual page and the bash completion name the same options,
// and --help keeps the usage text's original lines before its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/run.h"

namespace tolm::cli {
namespace {

std::string help_output() {
  std::ostringstream out, err;
  EXPECT_EQ(run({"--help"}, out, err), exit_success);
  return out.str();
}

std::string usage_output() {
  std::ostringstream out, err;
  EXPECT_EQ(run({}, out, err), exit_usage);
  return out.str();
}

// The options of --help: each line of its list, the option and its text.
std::map<std::string, std::string> help_options() {
  std::map<std::string, std::string> options;
  const std::string help = help_output();
  std::istringstream lines(help.substr(help.find("[all options]\n")));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line.rfind("    ", 0) == 0) {
    // The option runs to the first run of two blanks (one for "--target-psnr DB").
    const size_t gap = line.find("  ", 4);
    std::string option = line.substr(4, gap - 4), text = line.substr(gap);
    text.erase(0, text.find_first_not_of(' '));
    options[option] = text;
  }
  return options;
}

// The manual page's .TP entries: the tag, as it reads, and the text below it.
std::map<std::string, std::string> manual_entries() {
  std::ifstream in(std::string(TOLM_SOURCE_DIR) + "/docs/TOLM.1");
  std::map<std::string, std::string> entries;
  std::string line, tag;
  bool in_tag = false;
  // The text as it reads: "\\-" a minus, font changes ("\\fB") dropped.
  const auto plain = [](const std::string& text) {
    std::string read;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-') {
        read += '-';
        ++i;
      } else if (text[i] == '\\' && i + 2 < text.size() && text[i + 1] == 'f') {
        i += 2;
      } else {
        read += text[i];
      }
    }
    return read;
  };
  while (std::getline(in, line)) {
    if (line == ".TP") {
      in_tag = true;
      tag.clear();
      continue;
    }
    if (in_tag) {
      // .B, .BI and the like join their words; a quoted word keeps its blank.
      std::string words;
      bool quoted = false;
      for (char c : line.substr(line.find(' ') + 1)) {
        if (c == '"') {
          quoted = !quoted;
        } else if (c != ' ' || quoted) {
          words += c;
        }
      }
      tag = plain(words);
      entries[tag];
      in_tag = false;
    } else if (!tag.empty() && !line.empty() && line[0] != '.') {
      std::string& text = entries[tag];
      if (!text.empty()) text += ' ';
      text += plain(line);
    } else if (!line.empty() && line[0] == '.') {
      tag.clear();
    }
  }
  return entries;
}

TEST(Help, KeepsTheUsageTextAndListsEveryOptionOnALineOfItsOwn) {
  const std::string help = help_output(), usage = usage_output();
  // The original lines first, as a usage error shows them.
  EXPECT_EQ(help.rfind(usage, 0), 0u);
  const std::map<std::string, std::string> options = help_options();
  for (const char* option : {"-F",
                             "-M",
                             "-R",
                             "-Vn",
                             "-Wn",
                             "-Qn",
                             "-En",
                             "-Tn",
                             "--max-pixels N",
                             "--size N",
                             "--bpp X",
                             "--target-psnr DB",
                             "--strict",
                             "--psnr",
                             "--verbose",
                             "--quiet",
                             "--out-dir DIR",
                             "--deblock",
                             "--no-orient",
                             "--no-alpha",
                             "--exact",
                             "--metadata M",
                             "--keep-size",
                             "--",
                             "-"}) {
    ASSERT_TRUE(options.count(option)) << option;
  }
  EXPECT_EQ(options.size(), 25u);
  // "Lirren depth" said plainly beside the option.
  EXPECT_EQ(options.at("-Vn"), "depth 0 to 4 (default 2), the Lirren depth: 0 best quality, 4 smallest files");
  EXPECT_EQ(options.at("--no-orient"), "keep a JPEG's stored pixel order; do not apply its EXIF orientation");
}

TEST(Help, TheManualPageSaysWhatHelpSaysOfEachOption) {
  const std::map<std::string, std::string> manual = manual_entries();
  for (const auto& [option, text] : help_options()) {
    ASSERT_TRUE(manual.count(option)) << option << " is not in docs/TOLM.1";
    EXPECT_EQ(manual.at(option).rfind(text, 0), 0u) << option << ": '" << manual.at(option) << "'";
  }
}

std::string complete(const std::string& words) {
  const std::string script = "shopt -s extglob; source '" + std::string(TOLM_SOURCE_DIR) +
                             "/src/cli/completion.bash'; COMP_WORDS=(" + words +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _TOLM; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const std::string command = "bash -c \"$(cat <<'EOF'\n" + script + "\nEOF\n)\" 2>&1";
  std::string reply;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) reply.append(buffer, got);
    ::pclose(pipe);
  }
  return reply;
}

TEST(Completion, OffersTheCommandsAndEveryLongOptionOfHelp) {
  EXPECT_EQ(complete("TOLM ''"), "e\nd\ni\n-h\n--help\n--version\n");
  const std::string long_options = complete("TOLM e --");
  for (const auto& [option, text] : help_options()) {
    if (option.rfind("--", 0) != 0 || option == "--") continue;
    const std::string name = option.substr(0, option.find(' '));
    EXPECT_NE(long_options.find(name + "\n"), std::string::npos) << name << " is not completed: " << long_options;
  }
  EXPECT_EQ(complete("TOLM e --out"), "--out-dir\n");
}

}  // namespace
}  // namespace tolm::cli
