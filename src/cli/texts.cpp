// SPDX-License-Identifier: BSD-3-Clause
#include "cli/texts.h"

#include <cstdio>

namespace tolm::cli {

const char* const banner = "[[ Lirren ]] version 0.00e\n";

// Adjacent literals join into one string, so each line needs its own \n. The defaults quoted in
// the text are plain wording and do not follow a change in the code.
const char* const usage_text =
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
const char* const help_text =
    "[all options]\n"
    "    -F              fast: blocks that are not smooth are stored raw (larger files)\n"
    "    -M              more compression: a slower search for smaller files\n"
    "    -R              restrain down-sampling: keep the colour planes' full height (larger files)\n"
    "    -Vn             depth 0 to 4 (default 2), the Lirren depth: 0 best quality, 4 smallest files\n"
    "    -Wn             set the quality threshold to n directly (an expert setting)\n"
    "    -Qn             use the rate-distortion encoder at quality n, 0 to 100 (higher is better)\n"
    "    -En             with -Q: effort 1 (fastest) to 9 (smallest files), default 5\n"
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
    "    --deblock       with d: smooth the block edges (a better picture at low rates, not the exact decode)\n"
    "    --no-orient     keep a JPEG's stored pixel order; do not apply its EXIF orientation\n"
    "    --metadata M    what of the input's metadata to keep: all (default), none, or a list of icc,exif,xmp,grey\n"
    "    --keep-size     pad the image to the block grid instead of cropping it, and keep its true size\n"
    "    --no-alpha      drop the alpha: encode the colour alone, decode the colour image\n"
    "    --exact         keep the colour under fully transparent pixels as the input has it\n"
    "    --              end of options: the arguments after it are file names\n"
    "    -               as infile: standard input; as outfile: standard output\n"
    "[exit status]\n"
    "    0 done, 1 failed, 2 wrong command line, 128+n stopped by signal n\n";

// `ratio` is printed as it comes, with a percent sign after it, so the caller passes a percentage:
// 37.5 gives "37.500%", and 0.375 would give "0.375%".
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

// Builds the line in up to three pieces in one buffer. The rate is 8 * bytes / pixels, so 3000
// bytes for 16000 pixels print as 1.500 bpp; an image of zero pixels prints 0.000 instead of
// dividing by zero. A null `fidelity` leaves the PSNR part out.
std::string statistics_line(uint64_t bytes, uint64_t pixels, const Fidelity* fidelity) {
  char text[160];
  // `n` is the length so far and so the place where the next piece starts. snprintf returns the
  // length the whole piece needs, not what it stored, so the buffer must stay large enough for all
  // the pieces if the line grows.
  int n = std::snprintf(text, sizeof text, "Output= %llu bytes, %.3f bpp", static_cast<unsigned long long>(bytes),
                        pixels ? 8.0 * static_cast<double>(bytes) / static_cast<double>(pixels) : 0.0);
  if (fidelity) {
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", PSNR-Y %.2f dB, PSNR-RGB %.2f dB",
                       fidelity->psnr_y, fidelity->psnr_rgb);
  }
  std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "\n");
  return text;
}

// Gives for example "Stages= read 0.012sec, encode 0.340sec", in the order of `stages`; an empty
// list gives "Stages=" alone.
std::string stages_line(const std::vector<std::pair<const char*, double>>& stages) {
  std::string text = "Stages=";
  char part[64];
  for (const auto& [name, seconds] : stages) {
    // "Stages=" is 7 characters long, so a longer text means a stage is already there and a comma
    // is due. Changing that prefix means changing the 7. A part is cut at 63 characters, so stage
    // names must be short.
    std::snprintf(part, sizeof part, "%s %s %.3fsec", text.size() > 7 ? "," : "", name, seconds);
    text += part;
  }
  return text + "\n";
}

std::string quality_line(const std::string& option, const TargetReport& report) {
  return "Quality= " + std::to_string(report.quality) + ", chosen for " + option + " in " +
         std::to_string(report.encodes) + (report.encodes == 1 ? " encode\n" : " encodes\n");
}

// Any kind other than psnr_y is reported by file size, so --size and --bpp share the second
// wording. The result carries neither prefix nor newline, which lets unmet_note put its own words
// around it.
std::string unmet_text(const std::string& option, EncodeTarget::Kind kind, const TargetReport& report) {
  char text[256];
  if (kind == EncodeTarget::Kind::psnr_y) {
    std::snprintf(text, sizeof text, "%s cannot be met: the best PSNR-Y, at quality %d, is %.2f dB", option.c_str(),
                  report.quality, report.fidelity.psnr_y);
  } else {
    std::snprintf(text, sizeof text, "%s cannot be met: the smallest file, at quality %d, is %llu bytes",
                  option.c_str(), report.quality, static_cast<unsigned long long>(report.bytes));
  }
  return text;
}

std::string unmet_note(const std::string& option, EncodeTarget::Kind kind, const TargetReport& report) {
  return "note: " + unmet_text(option, kind, report) + "; writing the nearest";
}

// Four numbers of 20 digits and the wording come to 125 characters, so the buffer holds any
// counts.
std::string batch_summary_line(size_t done, size_t failed, uint64_t bytes_in, uint64_t bytes_out) {
  char summary[160];
  std::snprintf(summary, sizeof summary, "Files= %zu done, %zu failed, %llu bytes in, %llu bytes out\n", done, failed,
                static_cast<unsigned long long>(bytes_in), static_cast<unsigned long long>(bytes_out));
  return summary;
}

// Rounds each side down to whole blocks. With `restrain` the vertical unit is 4 rows instead of 8,
// so 1003 x 606 is cropped to 1000 x 600 without it and to 1000 x 604 with it.
std::string crop_note(int32_t width, int32_t height, bool restrain) {
  const int32_t unit_x = 8, unit_y = restrain ? 4 : 8;
  const int32_t kept_x = width - width % unit_x, kept_y = height - height % unit_y;
  // There is no note when nothing is cut, nor when a side comes out below 16: a width of 15 rounds
  // down to 8, and the result is "".
  if ((kept_x == width && kept_y == height) || kept_x < 16 || kept_y < 16) return "";
  char text[160];
  std::snprintf(text, sizeof text,
                "note: %d x %d cropped to %d x %d to fit %d x %d blocks (--keep-size keeps it whole)", width, height,
                kept_x, kept_y, unit_x, unit_y);
  return text;
}

// Damage is noted for every output format, before the early return for PNG; the notes after that
// return are about what the other formats lose.
std::vector<std::string> output_notes(const FileMetadata& metadata, const std::string& output) {
  std::vector<std::string> lines;
  for (const std::string& damage : metadata.damage) lines.push_back("note: damaged metadata left out: " + damage);
  const ImageFormat format = output_format(output);
  // PGM is recognised by the name's ending, in all lower or all upper case. The size test comes
  // first because size() - 4 would wrap around for a shorter name.
  const bool pgm = output.size() >= 4 && (output.compare(output.size() - 4, 4, ".pgm") == 0 ||
                                          output.compare(output.size() - 4, 4, ".PGM") == 0);
  if (format == ImageFormat::png) return lines;
  const bool pam = format == ImageFormat::pam;
  // The order matters: the name's .pgm ending is looked at before the PAM format, and what is left
  // over is called a PPM.
  const char* kind = format == ImageFormat::bmp ? "a BMP" : pgm ? "a PGM" : pam ? "a PAM" : "a PPM";
  const Metadata& m = metadata.metadata;
  std::vector<std::string> kinds;
  if (!m.icc_profile.empty()) kinds.emplace_back("ICC profile");
  if (!m.exif.empty()) kinds.emplace_back("EXIF");
  if (!m.xmp.empty()) kinds.emplace_back("XMP");
  if (!kinds.empty()) {
    std::string list;
    // Joins the kinds as a sentence would: two give "ICC profile and XMP", three give "ICC
    // profile, EXIF and XMP". The last entry is the one where i + 1 equals the size.
    for (size_t i = 0; i < kinds.size(); ++i) list += (i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ") + kinds[i];
    lines.push_back(std::string("note: ") + kind + " file cannot carry the " + list + " (a .png name keeps them)");
  }
  // PGM and PAM outputs are left out here, so the note comes for BMP and PPM only.
  if (m.grey && !pgm && !pam) {
    lines.push_back(std::string("note: the image is grey; ") + kind +
                    " file stores it as colour (a .png or .pgm name keeps it grey)");
  }
  return lines;
}

// Notes come in a fixed order: orientation, alpha, grey, ICC profile, then the other metadata kept
// and dropped. Something counts as kept only if `carry` chooses it and, for ICC, EXIF and XMP,
// `notes.carried` really holds its bytes.
std::vector<std::string> input_notes(const ImageNotes& notes, const MetadataChoice& carry, bool keep_alpha) {
  // Indexed by the EXIF orientation less 2, for the values 2 to 8: orientation 6 reads entry 4,
  // "rotated 90 degrees clockwise". Orientation 1 changes nothing and has no entry, so the range
  // test below must stay in step with this table.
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
  if (notes.alpha && !keep_alpha) lines.emplace_back("note: the alpha channel is dropped (--no-alpha)");
  if (notes.greyscale) {
    lines.emplace_back(carry.grey ? "note: the image is grey, and kept so: PNG and PGM outputs are grey"
                                  : "note: a greyscale image is stored as colour");
  }
  if (notes.icc_profile) {
    // A profile that was found but whose bytes were not carried over is reported as not kept, even
    // when the choice asks for it.
    const bool kept = carry.icc_profile && !notes.carried.icc_profile.empty();
    lines.emplace_back(kept ? "note: the ICC profile is kept" : "note: the ICC profile is not kept");
  }
  std::string kept, dropped;
  for (const std::string& kind : notes.metadata) {
    // Kinds are matched by their exact names. Any kind other than "EXIF" and "XMP" therefore lands
    // in the dropped list, whatever `carry` says.
    const bool keeps = (kind == "EXIF" && carry.exif && !notes.carried.exif.empty()) ||
                       (kind == "XMP" && carry.xmp && !notes.carried.xmp.empty());
    // The reference picks which of the two lists this kind is added to, so one pass builds both
    // and keeps the input's order in each.
    std::string& list = keeps ? kept : dropped;
    list += (list.empty() ? "" : ", ") + kind;
  }
  if (!kept.empty()) lines.push_back("note: metadata (" + kept + ") is kept");
  if (!dropped.empty()) lines.push_back("note: metadata (" + dropped + ") is not kept");
  return lines;
}

std::string thread_note(int asked, int most) {
  return "note: -T" + std::to_string(asked) + " is more threads than can help here; using " + std::to_string(most);
}

// Turns the limit's refusal into advice by reading the size back out of the message. "image of
// 20000 x 20000 pixels" under a limit of 268435456 becomes "20000 x 20000 is more than 268435456
// pixels; --max-pixels raises the limit". Every other status gives its own message unchanged.
std::string failure_text(const Status& status, uint64_t max_pixels) {
  // The limit's refusals, from any reader or the decoder, name the size as
  // "image of W x H pixels".
  const size_t at = status.message().find("image of ");
  int width = 0, height = 0;
  // The test of `at` must come before sscanf, which reads from that position. A limit of 0 means
  // no limit, so there is none to quote. If the wording of the refusals changes, the two numbers
  // are no longer read and the plain message is shown.
  if (status.code() == StatusCode::limit_exceeded && max_pixels != 0 && at != std::string::npos &&
      std::sscanf(status.message().c_str() + at, "image of %d x %d pixels", &width, &height) == 2) {
    return std::to_string(width) + " x " + std::to_string(height) + " is more than " + std::to_string(max_pixels) +
           " pixels; --max-pixels raises the limit";
  }
  return status.message();
}

namespace {

// The width of 6 keeps the percent signs in one column up to 100.00%. A `whole` of zero gives
// 0.00% instead of a division by zero.
std::string share(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%6.2f%%",
                whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return text;
}

}  // namespace

// Writes the header facts, then a table that splits the file's bytes into streams, header,
// padding, extension block and trailing bytes, then a table of blocks for each plane. The name
// columns of the byte table are 26 characters wide in all, indent included, so a changed indent
// needs a changed width.
std::string inspect_report(const std::string& path, const FileInfo& info) {
  std::string text;
  char line[256];
  // The values go straight to snprintf, so each must match its format exactly: strings as c_str(),
  // 64-bit counts cast for %llu. One call adds at most 255 characters, which is why the path and
  // the damage texts, of any length, are appended to `text` directly.
  auto add = [&](const char* format, auto... values) {
    std::snprintf(line, sizeof line, format, values...);
    text += line;
  };
  text += "file '" + path + "': " + std::to_string(info.file_size) + " bytes\n";
  add("image: %d x %d pixels\n", info.width, info.height);
  if (info.true_width != info.width || info.true_height != info.height) {
    add("true size: %d x %d pixels (the image is padded to the block grid)\n", info.true_width, info.true_height);
  }
  add("colour difference planes: sampled %d x %d (chroma factors %d and %d)\n", info.chroma_factor_x,
      info.chroma_factor_y, info.chroma_factor_x, info.chroma_factor_y);
  add("codebook window: %d x %d blocks (%s), origin at block column %d, row %d\n", info.window_width,
      info.window_height, info.window_portrait ? "portrait" : "landscape", info.window_x, info.window_y);
  // The step is the power of two of the shift: a quant_shift of 3 prints a step of 8.
  add("shifts: mean quantiser step %d (quant_shift %d), coef_shift %d\n", 1 << info.quant_shift, info.quant_shift,
      info.coef_shift);
  add("%-26s %10s %10s %8s\n", "stream", "offset", "bytes", "share");
  // Sum of the stream lengths, needed below to find the bytes that no stream accounts for.
  uint64_t data = 0;
  for (size_t k = 0; k < info.streams.size(); ++k) {
    const StreamInfo& s = info.streams[k];
    add("%2zu %-23s %10u %10u %s\n", k, s.name.c_str(), s.offset, s.length, share(s.length, info.file_size).c_str());
    data += s.length;
  }
  // The header is counted as 96 bytes from offset 0; the same 96 is taken off in the remainder
  // below, and the two must agree.
  add("   %-23s %10s %10u %s\n", "header", "0", 96u, share(96, info.file_size).c_str());
  const uint64_t streams = info.file_size - info.trailing_bytes - info.extension_size;
  // What is left after the streams and the header. With 1000 bytes, no extension or trailing bytes
  // and 880 bytes of streams, it is 1000 - 880 - 96 = 24. The comparison keeps the unsigned
  // subtraction from wrapping when the lengths claim more than there is.
  const uint64_t rest = streams > data + 96 ? streams - data - 96 : 0;
  add("   %-23s %10s %10llu %s\n", "lengths and padding", "", static_cast<unsigned long long>(rest),
      share(rest, info.file_size).c_str());
  if (info.extension_size > 0) {
    add("   %-23s %10llu %10llu %s\n", "extension block", static_cast<unsigned long long>(info.extension_offset),
        static_cast<unsigned long long>(info.extension_size), share(info.extension_size, info.file_size).c_str());
    // Chunks lie inside the extension block, so their bytes are already in the row above and their
    // shares are not to be added to it.
    for (const ChunkInfo& c : info.chunks) {
      const std::string name = "chunk '" + c.type + "'";
      // Damage is named before an unknown type, so a chunk that is both shows only as damaged.
      add("     %-21s %10llu %10u %s%s\n", name.c_str(), static_cast<unsigned long long>(c.offset), c.length,
          share(c.length, info.file_size).c_str(),
          !c.intact  ? "  damaged"
          : !c.known ? "  unknown, skipped"
                     : "");
    }
  }
  if (info.trailing_bytes > 0) {
    // Trailing bytes are the last of the file, so their offset is the file size less their count.
    add("   %-23s %10llu %10llu %s\n", "trailing bytes",
        static_cast<unsigned long long>(info.file_size - info.trailing_bytes),
        static_cast<unsigned long long>(info.trailing_bytes), share(info.trailing_bytes, info.file_size).c_str());
  }
  for (const std::string& damage : info.extension_damage) text += "extension block damage: " + damage + "\n";
  add("%-5s %11s %8s %8s %8s   %s\n", "plane", "blocks", "smooth", "raw", "coded", "coded with 1 to 8 terms");
  // Planes are named by position, so `info.planes` must hold them in this order and no more than
  // three.
  const char* names[] = {"Y", "Cb", "Cr"};
  for (size_t p = 0; p < info.planes.size(); ++p) {
    const PlaneBlocks& b = info.planes[p];
    uint64_t coded = 0;
    // The entries of `coded` count blocks by number of terms; their sum fills the "coded" column,
    // and the loop below lists them one by one.
    for (uint64_t n : b.coded) coded += n;
    char size[32];
    // The block grid is put together first so that it can be padded as a single column.
    std::snprintf(size, sizeof size, "%d x %d", b.blocks_x, b.blocks_y);
    add("%-5s %11s %8llu %8llu %8llu  ", names[p], size, static_cast<unsigned long long>(b.smooth),
        static_cast<unsigned long long>(b.raw), static_cast<unsigned long long>(coded));
    for (uint64_t n : b.coded) add(" %llu", static_cast<unsigned long long>(n));
    text += '\n';
  }
  return text;
}

}  // namespace tolm::cli
