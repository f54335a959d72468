// SPDX-License-Identifier: BSD-3-Clause
// Every kind of failure carries the code a caller branches on, whichever
// reader, writer or stage reports it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/test_images.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm {
namespace {

// Runs a table of failing calls through the library's read, write, encode and decode functions and
// checks the status code of each together with the start of its message. Inputs are built in
// memory, either from text or as BMP and TLM bytes that are then damaged, while the file cases
// work under a temporary folder. The table stores each call as a lambda that runs only in the
// closing loop. The image, encoded bytes, folder and limits that the lambdas capture by reference
// are therefore declared before the table and must outlive the loop.
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> patched_bmp(size_t at, uint8_t value) {
  std::vector<uint8_t> bmp = test::bmp_bytes(test::make_pattern_image(8, 8));
  // One byte is enough because BMP fields are little-endian: offset 28 holds the low byte of the
  // bits per pixel and offset 18 that of the width. A width of 8 has zeros in its other bytes, so
  // clearing byte 18 makes it 0.
  bmp[at] = value;
  return bmp;
}

struct CodeCase {
  const char* name;
  std::function<Status()> run;
  StatusCode code;
  const char* message_start;
};

Status read(const std::vector<uint8_t>& bytes, const ReadOptions& options = {}) {
  return read_image(ByteView(bytes), options).status();
}

TEST(StatusCodes, EachFailureClassHasItsCode) {
  const RgbImage small = test::make_pattern_image(16, 16);
  const std::vector<uint8_t> tlm = encode(small, EncodeOptions{}).value();
  test::TempDir dir;
  ReadOptions tiny;
  // The 16 x 16 image has 256 pixels, well over this limit, so a valid BMP fails on its size
  // alone.
  tiny.max_pixels = 10;
  const CodeCase cases[] = {
      {"empty input", [] { return read({}); }, StatusCode::corrupt_data, "not an image file: it is empty"},
      {"unknown kind", [] { return read(text("GIF89a....")); }, StatusCode::unsupported, "not an image file of a kind"},
      {"TLM given to read", [&] { return read(tlm); }, StatusCode::unsupported, "not an image file but a TLM file"},
      {"BMP cut in its header", [] { return read(text("BM\x10\0\0\0")); }, StatusCode::corrupt_data, "not a BMP file"},
      {"BMP of 3 bits per pixel", [] { return read(patched_bmp(28, 3)); }, StatusCode::unsupported,
       "unsupported BMP depth"},
      {"BMP of width 0", [] { return read(patched_bmp(18, 0)); }, StatusCode::corrupt_data, "invalid BMP image size"},
      {"BMP over the pixel limit", [&] { return read(test::bmp_bytes(small), tiny); }, StatusCode::limit_exceeded, ""},
      {"PNG cut after its signature", [] { return read(text("\x89PNG\r\n\x1a\n")); }, StatusCode::corrupt_data, ""},
      {"PPM of an unread kind", [] { return read(text("P4\n1 1\n")); }, StatusCode::unsupported,
       "unsupported netpbm file P4"},
      {"PPM with a broken header", [] { return read(text("P6\nx 1\n255\n")); }, StatusCode::corrupt_data,
       "corrupt PPM file"},
      {"missing input file", [&] { return read_image_file(dir.path() + "/none.bmp").status(); }, StatusCode::io_error,
       "cannot open"},
      {"output into a missing folder", [&] { return write_bmp_file(dir.path() + "/no/x.bmp", small); },
       StatusCode::io_error, "cannot write"},
      {"image smaller than a block", [] { return encode(test::make_pattern_image(2, 2), EncodeOptions{}).status(); },
       StatusCode::unsupported, "image too small"},
      {"pixel buffer of the wrong size",
       [] {
         RgbImage odd = test::make_pattern_image(8, 8);
         // Drops one of the 8 * 8 * 3 = 192 bytes, so the buffer no longer matches the width and
         // height.
         odd.pixels.pop_back();
         return write_bmp(odd).status();
       },
       StatusCode::invalid_argument, "invalid image"},
      {"truncated TLM file", [&] { return decode(ByteView(tlm.data(), tlm.size() / 2)).status(); },
       StatusCode::corrupt_data, "the file is truncated"},
      {"corrupt TLM file",
       [&] {
         // Damages a copy, since the truncated case reads the same encoded bytes.
         std::vector<uint8_t> damaged = tlm;
         damaged[20] = 0;  // the first stream's offset inside the header
         return decode(damaged).status();
       },
       StatusCode::corrupt_data, "corrupt TLM file"},
  };
  for (const CodeCase& c : cases) {
    const Status status = c.run();
    EXPECT_EQ(status.code(), c.code) << c.name << ": " << status.message();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. Details later in a message may change without breaking the case.
    EXPECT_EQ(status.message().rfind(c.message_start, 0), 0u) << c.name << ": " << status.message();
  }
}

}  // namespace
}  // namespace tolm
