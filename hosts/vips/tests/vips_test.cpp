// SPDX-License-Identifier: BSD-3-Clause
// The libvips module as libvips users meet it: installed into a test prefix
// by `cmake --install --component vips` and loaded from there (VIPSHOME),
// driven through the vips, vipsheader and vipsthumbnail tools and through
// libvips's own API in this process. Every picture is compared with what
// `TOLM d` decodes, and every file written with what `TOLM e` encodes.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_test.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm::host_test {
namespace {

const std::string tolm_binary = TOLM_BINARY;

// The vips tools, which load the module, run in the ordinary builds only:
// with the sanitizers' runtime preloaded they hang at start-up (libvips's
// doing, module or none), and without it they cannot load a sanitized
// module. The sanitized builds check the module in this process.
bool tools_usable() { return !TOLM_SANITIZED; }
#define SKIP_WITHOUT_TOOLS() \
  if (!tools_usable()) GTEST_SKIP() << "the vips tools are not run under the sanitizers"

Ran vips_tool(const std::vector<std::string>& argv) { return run(argv); }

struct Sample {
  std::string path;
  std::vector<uint8_t> bytes;
  RgbImage pixels;
};

// The sample photograph as a PPM file (libvips reads PPM itself), as
// `TOLM e` encodes it (451 x 300, cropped to 448 x 296), and a portrait
// file of the conformance set, each with the pixels `TOLM d` gives.
struct Files {
  WorkDir dir{TOLM_WORK_ROOT};
  RgbImage photo;
  std::string photo_ppm;
  Sample landscape, portrait;

  Files() {
    photo = read_image_file(TOLM_SAMPLE_BMP).value();
    photo_ppm = dir / "photo.ppm";
    if (!write_image_file(photo_ppm, photo).ok()) throw std::runtime_error("cannot write " + photo_ppm);
    landscape.path = dir / "sample.tlm";
    write_bytes(landscape.path, encoded_by_cli(tolm_binary, photo_ppm, {}, dir));
    portrait.path = std::string(TOLM_CONFORMANCE_DIR) + "/portrait_r.tlm";
    for (Sample* s : {&landscape, &portrait}) {
      s->bytes = read_bytes(s->path);
      s->pixels = decoded_by_cli(tolm_binary, s->path, dir);
    }
  }
};

const Files& files() {
  static const Files f;
  return f;
}

RgbImage read_ppm_file(const std::string& path) {
  Result<RgbImage> image = read_image_file(path);
  if (!image.ok()) throw std::runtime_error(path + ": " + image.message());
  return std::move(image).value();
}

// The RGB pixels of a libvips image, or an empty image after an error.
RgbImage pixels_of(VipsImage* image) {
  size_t size = 0;
  void* memory = vips_image_write_to_memory(image, &size);
  if (!memory) return {};
  RgbImage out{vips_image_get_width(image), vips_image_get_height(image), {}};
  out.pixels.assign(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + size);
  g_free(memory);
  return out;
}

std::string loader_of(VipsImage* image) {
  const char* name = nullptr;
  if (vips_image_get_string(image, "vips-loader", &name)) return "";
  return name;
}

TEST(VipsModule, LibvipsListsTheOperations) {
  for (const char* name :
       {"tlmload", "tlmload_buffer", "tlmload_source", "tlmsave", "tlmsave_buffer", "tlmsave_target"}) {
    EXPECT_NE(vips_type_find("VipsOperation", name), 0u) << name;
  }
  SKIP_WITHOUT_TOOLS();
  const Ran r = vips_tool({TOLM_VIPS, "-l", "foreign"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name :
       {"(tlmload)", "(tlmload_buffer)", "(tlmload_source)", "(tlmsave)", "(tlmsave_buffer)", "(tlmsave_target)"}) {
    EXPECT_NE(r.out.find(name), std::string::npos) << name;
  }
}

// `vips copy` and `vipsheader` by name and by content alone (a file named
// .dat): the header's size, and exactly the pixels `TOLM d` writes.
TEST(VipsModule, CopyReadsTheProgramsPixelsByNameAndByContent) {
  SKIP_WITHOUT_TOOLS();
  for (const Sample* s : {&files().landscape, &files().portrait}) {
    SCOPED_TRACE(s->path);
    WorkDir dir(TOLM_WORK_ROOT);
    write_bytes(dir / "picture.dat", s->bytes);
    for (const std::string& path : {s->path, dir / "picture.dat"}) {
      SCOPED_TRACE(path);
      const Ran header = vips_tool({TOLM_VIPSHEADER, path});
      ASSERT_EQ(header.status, 0) << header.err;
      EXPECT_NE(header.out.find(std::to_string(s->pixels.width) + "x" + std::to_string(s->pixels.height) +
                                " uchar, 3 bands, srgb, tlmload"),
                std::string::npos)
          << header.out;
      const Ran copy = vips_tool({TOLM_VIPS, "copy", path, dir / "copy.ppm"});
      ASSERT_EQ(copy.status, 0) << copy.err;
      EXPECT_TRUE(same_pixels(s->pixels, read_ppm_file(dir / "copy.ppm")));
    }
  }
}

// Through libvips's API: from memory and from a source, the same pixels.
TEST(VipsModule, BufferAndSourceLoadsReadTheProgramsPixels) {
  const Sample& s = files().portrait;
  VipsImage* from_buffer = vips_image_new_from_buffer(s.bytes.data(), s.bytes.size(), "", nullptr);
  ASSERT_NE(from_buffer, nullptr) << vips_error_buffer();
  EXPECT_EQ(loader_of(from_buffer), "tlmload_buffer");
  EXPECT_TRUE(same_pixels(s.pixels, pixels_of(from_buffer)));
  g_object_unref(from_buffer);
  VipsSource* source = vips_source_new_from_memory(s.bytes.data(), s.bytes.size());
  VipsImage* from_source = vips_image_new_from_source(source, "", nullptr);
  ASSERT_NE(from_source, nullptr) << vips_error_buffer();
  EXPECT_EQ(loader_of(from_source), "tlmload_source");
  EXPECT_TRUE(same_pixels(s.pixels, pixels_of(from_source)));
  g_object_unref(from_source);
  g_object_unref(source);
}

// Without Q a save writes what `TOLM e` writes; with Q=n what `TOLM e -Qn`
// writes: through `vips copy`, the tlmsave operation, and to memory.
TEST(VipsModule, SavesWriteTheProgramsBytes) {
  WorkDir dir(TOLM_WORK_ROOT);
  const std::string& photo = files().photo_ppm;
  VipsImage* image = vips_image_new_from_file(photo.c_str(), nullptr);
  ASSERT_NE(image, nullptr) << vips_error_buffer();
  void* buffer = nullptr;
  size_t size = 0;
  ASSERT_EQ(vips_image_write_to_buffer(image, ".tlm[Q=50]", &buffer, &size, nullptr), 0) << vips_error_buffer();
  const std::vector<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
  g_free(buffer);
  g_object_unref(image);
  EXPECT_EQ(bytes, encoded_by_cli(tolm_binary, photo, {"-Q50"}, dir));

  SKIP_WITHOUT_TOOLS();
  struct Save {
    std::vector<std::string> vips;  // the output file last
    std::vector<std::string> tolm;
  };
  const std::string out = dir / "out.tlm";
  const Save saves[] = {
      {{"copy", photo, out}, {}},
      {{"copy", photo, out + "[Q=60]"}, {"-Q60"}},
      {{"tlmsave", photo, out, "--Q", "0"}, {"-Q0"}},
      {{"tlmsave", photo, out, "--Q", "100"}, {"-Q100"}},
  };
  for (const Save& save : saves) {
    SCOPED_TRACE(save.vips[0] + " " + save.vips[2]);
    std::vector<std::string> argv{TOLM_VIPS};
    argv.insert(argv.end(), save.vips.begin(), save.vips.end());
    const Ran r = vips_tool(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(out), encoded_by_cli(tolm_binary, photo, save.tolm, dir));
  }
  // One band of grey is encoded as colour of equal samples, as the program
  // encodes a PGM file.
  const Ran grey = vips_tool({TOLM_VIPS, "colourspace", photo, dir / "grey.pgm", "b-w"});
  ASSERT_EQ(grey.status, 0) << grey.err;
  const Ran g = vips_tool({TOLM_VIPS, "copy", dir / "grey.pgm", out + "[Q=40]"});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(read_bytes(out), encoded_by_cli(tolm_binary, dir / "grey.pgm", {"-Q40"}, dir));
}

// vipsthumbnail: the box's size, the aspect ratio, and the picture.
TEST(VipsModule, VipsthumbnailMakesThumbnails) {
  SKIP_WITHOUT_TOOLS();
  for (const Sample* s : {&files().landscape, &files().portrait}) {
    SCOPED_TRACE(s->path);
    WorkDir dir(TOLM_WORK_ROOT);
    const Ran r = vips_tool({TOLM_VIPSTHUMBNAIL, s->path, "-s", "128", "-o", dir / "thumbnail.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const RgbImage thumbnail = read_ppm_file(dir / "thumbnail.ppm");
    EXPECT_EQ(std::max(thumbnail.width, thumbnail.height), 128);
    const double aspect = double(s->pixels.width) / s->pixels.height;
    EXPECT_NEAR(double(thumbnail.width) / thumbnail.height, aspect, 0.02);
    EXPECT_GT(psnr(box_scaled(s->pixels, thumbnail.width, thumbnail.height), thumbnail), 25.0);
  }
}

// A damaged file is a libvips error naming the loader, in the library's
// words, never a crash and never a picture; with its header whole, the
// header is answered (libvips asks for nothing more) and the pixels fail.
TEST(VipsModule, DamagedFilesAreLibvipsErrors) {
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    WorkDir dir(TOLM_WORK_ROOT);
    const std::vector<uint8_t> bytes = d.make(files().landscape.bytes);
    const Result<RgbImage> decoded = decode(bytes);
    write_bytes(dir / "damaged.tlm", bytes);
    if (tools_usable()) {
      const Ran header = vips_tool({TOLM_VIPSHEADER, dir / "damaged.tlm"});
      EXPECT_EQ(header.status == 0, d.header_whole) << header.err;
      const Ran copy = vips_tool({TOLM_VIPS, "copy", dir / "damaged.tlm", dir / "out.ppm"});
      EXPECT_NE(copy.status, 0);
      EXPECT_NE(copy.err.find("tlmload"), std::string::npos) << copy.err;
      if (!decoded.ok()) {
        EXPECT_NE(copy.err.find(decoded.message()), std::string::npos) << copy.err;
      }
    }

    vips_error_clear();
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    EXPECT_EQ(image != nullptr, d.header_whole) << vips_error_buffer();
    if (image) {
      EXPECT_TRUE(pixels_of(image).pixels.empty());
      g_object_unref(image);
    }
    EXPECT_NE(std::string(vips_error_buffer()).find("tlmload_buffer"), std::string::npos) << vips_error_buffer();
  }
}

gint64 counted_read(VipsSourceCustom*, void* buffer, gint64 length, gpointer data) {
  auto* state = static_cast<std::pair<const std::vector<uint8_t>*, size_t>*>(data);
  const size_t n = std::min(static_cast<size_t>(length), state->first->size() - state->second);
  std::memcpy(buffer, state->first->data() + state->second, n);
  state->second += n;
  return static_cast<gint64>(n);
}

// A header of 65528 x 65528 pixels, above the library's limit, then 64 MiB:
// refused from the header, through the tools and from a source that counts
// what is read from it.
TEST(VipsModule, ASizeBombIsRefusedFromItsHeader) {
  WorkDir dir(TOLM_WORK_ROOT);
  const std::vector<uint8_t> bomb = size_bomb(files().landscape.bytes, 64u << 20);
  write_bytes(dir / "bomb.tlm", bomb);
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {TOLM_VIPSHEADER, dir / "bomb.tlm"}, {TOLM_VIPS, "copy", dir / "bomb.tlm", dir / "out.ppm"}}) {
    if (!tools_usable()) break;
    const Ran r = vips_tool(argv);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("65528 x 65528 pixels is above the limit"), std::string::npos) << r.err;
  }
  std::pair<const std::vector<uint8_t>*, size_t> state{&bomb, 0};
  VipsSourceCustom* source = vips_source_custom_new();
  g_signal_connect(source, "read", G_CALLBACK(counted_read), &state);
  VipsImage* image = vips_image_new_from_source(VIPS_SOURCE(source), "", nullptr);
  EXPECT_EQ(image, nullptr);
  if (image) g_object_unref(image);
  EXPECT_LT(state.second, size_t{1} << 20);
  g_object_unref(source);
}

}  // namespace
}  // namespace tolm::host_test

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  vips_shutdown();
  return status;
}
