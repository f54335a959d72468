// SPDX-License-Identifier: BSD-3-Clause
// TLM files on the desktop, seen where the desktop sees them: the loader
// module inside the real gdk-pixbuf, found through the loader cache of the
// build tree, files told apart by the MIME database that `cmake --install`
// built in a test prefix; the thumbnailer entry run as a file manager runs
// it; the MIME type through gio and xdg-mime; the ImageMagick coder
// through convert. Every picture is compared with what the TOLM program
// decodes, and every file written with what it encodes.
#define GDK_PIXBUF_ENABLE_BACKEND  // the module's interface, for the test that drives it directly
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm::desktop_test {
namespace {

const std::string tolm_binary = TOLM_BINARY;

// Programs that load the module need what this process has loaded first.
std::vector<std::string> module_env() {
  std::vector<std::string> env;
  if (std::string(TOLM_PRELOAD).empty()) return env;
  return {std::string("LD_PRELOAD=") + TOLM_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"};
}

RgbImage decoded_by_cli(const std::string& tlm, const WorkDir& dir) {
  const std::string out = dir / "decoded.ppm";
  const Ran r = run({tolm_binary, "d", tlm, out});
  if (r.status != 0) throw std::runtime_error("TOLM d " + tlm + " failed: " + r.err);
  return read_image_file(out).value();
}

std::vector<uint8_t> encoded_by_cli(const std::string& image, const std::vector<std::string>& options,
                                    const WorkDir& dir) {
  std::vector<std::string> argv{tolm_binary, "e"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(image);
  argv.push_back(dir / "encoded.tlm");
  const Ran r = run(argv);
  if (r.status != 0) throw std::runtime_error("TOLM e " + image + " failed: " + r.err);
  return read_bytes(dir / "encoded.tlm");
}

// The files every test uses: the sample photograph as TOLM encodes it, and
// a portrait file of the conformance set (written by another encoder, colour
// kept at full height), each with the pixels TOLM decodes from it.
struct Sample {
  std::string path;
  std::vector<uint8_t> bytes;
  RgbImage pixels;
};

struct Files {
  WorkDir dir{TOLM_WORK_ROOT};
  RgbImage photo;  // the sample photograph itself
  Sample landscape, portrait;

  Files() {
    photo = read_image_file(TOLM_SAMPLE_BMP).value();
    landscape.path = dir / "sample.tlm";
    write_bytes(landscape.path, encoded_by_cli(TOLM_SAMPLE_BMP, {}, dir));
    portrait.path = std::string(TOLM_CONFORMANCE_DIR) + "/portrait_r.tlm";
    for (Sample* s : {&landscape, &portrait}) {
      s->bytes = read_bytes(s->path);
      s->pixels = decoded_by_cli(s->path, dir);
    }
  }
};

const Files& files() {
  static const Files f;
  return f;
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, Unref>;

struct ErrorPtr {
  GError* error = nullptr;
  ~ErrorPtr() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
  std::string text() const { return error ? error->message : "(no error)"; }
};

GdkPixbuf* scaled(const RgbImage& image, int width, int height) {
  PixbufPtr full(pixbuf_of(image));
  return gdk_pixbuf_scale_simple(full.get(), width, height, GDK_INTERP_BILINEAR);
}

// Feeds a GdkPixbufLoader as a viewer does and records what it announces.
struct Feed {
  PixbufPtr pixbuf;
  ErrorPtr error;
  bool write_failed = false;
  int size_prepared = 0;  // how often, and with which size
  int told_width = 0, told_height = 0;
  bool told_before_close = false;
  bool prepared_before_close = false;
};

struct FeedState {
  Feed* feed;
  bool closing = false;
};

void on_size_prepared(GdkPixbufLoader*, gint width, gint height, gpointer data) {
  FeedState& s = *static_cast<FeedState*>(data);
  ++s.feed->size_prepared;
  s.feed->told_width = width;
  s.feed->told_height = height;
  s.feed->told_before_close = !s.closing;
}

void on_area_prepared(GdkPixbufLoader*, gpointer data) {
  FeedState& s = *static_cast<FeedState*>(data);
  s.feed->prepared_before_close = !s.closing;
}

// `by_type`: the loader is made for TLM, so the module sees every write as
// it comes; otherwise gdk-pixbuf finds the module from the first bytes.
std::unique_ptr<Feed> feed(const std::vector<uint8_t>& bytes, size_t chunk, bool by_type) {
  auto result = std::make_unique<Feed>();
  FeedState state{result.get(), false};
  ErrorPtr made;
  GdkPixbufLoader* loader = by_type ? gdk_pixbuf_loader_new_with_type("tlm", made.out()) : gdk_pixbuf_loader_new();
  if (!loader) throw std::runtime_error("no TLM loader: " + made.text());
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &state);
  g_signal_connect(loader, "area-prepared", G_CALLBACK(on_area_prepared), &state);
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    if (!gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min(chunk, bytes.size() - at), result->error.out())) {
      result->write_failed = true;  // the loader has closed itself
      break;
    }
  }
  if (!result->write_failed) {
    state.closing = true;
    gdk_pixbuf_loader_close(loader, result->error.out());
  }
  if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader); p && !result->error.error) {
    result->pixbuf.reset(GDK_PIXBUF(g_object_ref(p)));
  }
  g_object_unref(loader);
  return result;
}

// --- Registration ----------------------------------------------------------

TEST(PixbufFormat, TheCacheRegistersTlmWithItsTypeExtensionAndSaving) {
  GSList* formats = gdk_pixbuf_get_formats();
  GdkPixbufFormat* tlm = nullptr;
  for (GSList* f = formats; f; f = f->next) {
    gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
    if (std::string(name) == "tlm") tlm = static_cast<GdkPixbufFormat*>(f->data);
    g_free(name);
  }
  g_slist_free(formats);
  ASSERT_NE(tlm, nullptr) << "no format named tlm in " << TOLM_LOADER_CACHE;
  gchar** types = gdk_pixbuf_format_get_mime_types(tlm);
  gchar** extensions = gdk_pixbuf_format_get_extensions(tlm);
  EXPECT_TRUE(types[0] && std::string(types[0]) == "image/x-tlm" && !types[1]);
  EXPECT_TRUE(extensions[0] && std::string(extensions[0]) == "tlm" && !extensions[1]);
  g_strfreev(types);
  g_strfreev(extensions);
  EXPECT_TRUE(gdk_pixbuf_format_is_writable(tlm));
  EXPECT_TRUE(gdk_pixbuf_format_is_save_option_supported(tlm, "quality"));
  EXPECT_TRUE(gdk_pixbuf_format_is_save_option_supported(tlm, "target-size"));
  EXPECT_FALSE(gdk_pixbuf_format_is_save_option_supported(tlm, "compression"));
  EXPECT_FALSE(gdk_pixbuf_format_is_disabled(tlm));
}

// --- Loading ---------------------------------------------------------------

// A file found by its name and one found by its first bytes alone.
TEST(PixbufLoad, WholeFilesGiveThePixelsOfTheCommandLine) {
  const Files& f = files();
  const std::string nameless = f.dir / "picture";
  write_bytes(nameless, f.landscape.bytes);
  const struct {
    std::string path;
    const RgbImage& pixels;
  } cases[] = {
      {f.landscape.path, f.landscape.pixels}, {f.portrait.path, f.portrait.pixels}, {nameless, f.landscape.pixels}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ErrorPtr error;
    PixbufPtr pixbuf(gdk_pixbuf_new_from_file(c.path.c_str(), error.out()));
    ASSERT_TRUE(pixbuf) << error.text();
    EXPECT_FALSE(gdk_pixbuf_get_has_alpha(pixbuf.get()));
    EXPECT_TRUE(same_pixels(c.pixels, pixels_of(pixbuf.get())));

    int width = 0, height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(c.path.c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "tlm");
    g_free(name);
    EXPECT_EQ(width, c.pixels.width);
    EXPECT_EQ(height, c.pixels.height);
  }
}

// With TOLM_DEBLOCK=1 in the environment the module's loads deblock, as
// `TOLM d --deblock` decodes; without it they are the exact decode.
TEST(PixbufLoad, TheEnvironmentSettingDeblocksTheLoad) {
  const Files& f = files();
  EncodeOptions o;
  o.mode = EncoderMode::rate_distortion;
  o.rd_quality = 15;
  const std::vector<uint8_t> coarse = encode(f.photo, o).value();
  const std::string path = f.dir / "coarse.tlm";
  write_bytes(path, coarse);
  DecodeOptions deblocked;
  deblocked.deblock = true;
  const RgbImage exact = decode(coarse).value(), smoothed = decode(coarse, deblocked).value();
  ASSERT_FALSE(same_pixels(exact, smoothed));
  for (const char* setting : {"1", "0", ""}) {
    SCOPED_TRACE(std::string("TOLM_DEBLOCK=") + setting);
    if (*setting) {
      ::setenv("TOLM_DEBLOCK", setting, 1);
    } else {
      ::unsetenv("TOLM_DEBLOCK");
    }
    ErrorPtr error;
    PixbufPtr pixbuf(gdk_pixbuf_new_from_file(path.c_str(), error.out()));
    ASSERT_TRUE(pixbuf) << error.text();
    EXPECT_TRUE(same_pixels(std::string(setting) == "1" ? smoothed : exact, pixels_of(pixbuf.get())));
  }
}

struct ChunkCase {
  size_t chunk;
  bool by_type;
};

class PixbufIncremental : public ::testing::TestWithParam<ChunkCase> {};

// The picture and its size appear when the loader is closed: a file padded
// to the block grid records its true size after its streams.
TEST_P(PixbufIncremental, ChunksGiveThePixelsOfTheCommandLine) {
  for (const Sample* s : {&files().landscape, &files().portrait}) {
    SCOPED_TRACE(s->path);
    const auto f = feed(s->bytes, GetParam().chunk, GetParam().by_type);
    ASSERT_TRUE(f->pixbuf) << f->error.text();
    EXPECT_TRUE(same_pixels(s->pixels, pixels_of(f->pixbuf.get())));
    EXPECT_EQ(f->size_prepared, 1);
    EXPECT_EQ(f->told_width, s->pixels.width);
    EXPECT_EQ(f->told_height, s->pixels.height);
    EXPECT_FALSE(f->told_before_close);
    EXPECT_FALSE(f->prepared_before_close);
  }
}

INSTANTIATE_TEST_SUITE_P(Chunks, PixbufIncremental,
                         ::testing::Values(ChunkCase{1, true}, ChunkCase{7, true}, ChunkCase{4096, true},
                                           ChunkCase{4096, false}),
                         [](const ::testing::TestParamInfo<ChunkCase>& tp) {
                           return std::to_string(tp.param.chunk) + (tp.param.by_type ? "ByType" : "ByContent");
                         });

// What a host of the module interface sees (gdk-pixbuf's own loader scales a
// picture it gets at another size than it asked for, and so hides whether
// the module does): the module hands over the picture at the size asked for
// when it told the size, or nothing when asked for no pixels at all.
struct Host {
  int want_width = 0, want_height = 0;
  int told_width = 0, told_height = 0;
  PixbufPtr pixbuf;
  int updates = 0;
  int updated[4] = {};
};

TEST(PixbufModule, TheModuleHandsOverThePictureAtTheSizeAskedFor) {
  GModule* module = g_module_open(TOLM_MODULE, G_MODULE_BIND_LOCAL);
  ASSERT_NE(module, nullptr) << g_module_error();
  gpointer fill = nullptr;
  ASSERT_TRUE(g_module_symbol(module, "fill_vtable", &fill)) << g_module_error();
  GdkPixbufModule vtable{};
  reinterpret_cast<void (*)(GdkPixbufModule*)>(fill)(&vtable);

  // The small file comes in one write, so that the module has it all when
  // it learns that no pixels are wanted.
  const struct {
    const Sample& s;
    int want_width, want_height;
  } cases[] = {{files().landscape, 112, 50}, {files().landscape, 448, 296}, {files().portrait, 0, 0}};
  for (const auto& [s, want_width, want_height] : cases) {
    SCOPED_TRACE(std::to_string(want_width) + " x " + std::to_string(want_height));
    Host host;
    host.want_width = want_width;
    host.want_height = want_height;
    const GdkPixbufModuleSizeFunc size = [](gint* width, gint* height, gpointer data) {
      Host& h = *static_cast<Host*>(data);
      h.told_width = *width;
      h.told_height = *height;
      *width = h.want_width;
      *height = h.want_height;
    };
    const GdkPixbufModulePreparedFunc prepared = [](GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer data) {
      static_cast<Host*>(data)->pixbuf.reset(GDK_PIXBUF(g_object_ref(pixbuf)));
    };
    const GdkPixbufModuleUpdatedFunc updated = [](GdkPixbuf*, int x, int y, int width, int height, gpointer data) {
      Host& h = *static_cast<Host*>(data);
      ++h.updates;
      h.updated[0] = x, h.updated[1] = y, h.updated[2] = width, h.updated[3] = height;
    };
    ErrorPtr error;
    gpointer context = vtable.begin_load(size, prepared, updated, &host, error.out());
    ASSERT_NE(context, nullptr) << error.text();
    for (size_t at = 0; at < s.bytes.size(); at += 4096) {
      const guint n = static_cast<guint>(std::min<size_t>(4096, s.bytes.size() - at));
      ASSERT_TRUE(vtable.load_increment(context, s.bytes.data() + at, n, error.out())) << error.text();
    }
    const bool stopped = vtable.stop_load(context, error.out());
    EXPECT_EQ(host.told_width, s.pixels.width);
    EXPECT_EQ(host.told_height, s.pixels.height);
    if (want_width == 0) {
      EXPECT_FALSE(stopped);
      EXPECT_FALSE(host.pixbuf);
      EXPECT_EQ(host.updates, 0);
      continue;
    }
    ASSERT_TRUE(stopped) << error.text();
    ASSERT_TRUE(host.pixbuf);
    ASSERT_EQ(gdk_pixbuf_get_width(host.pixbuf.get()), want_width);
    ASSERT_EQ(gdk_pixbuf_get_height(host.pixbuf.get()), want_height);
    EXPECT_EQ(host.updates, 1);
    EXPECT_TRUE(host.updated[0] == 0 && host.updated[1] == 0 && host.updated[2] == want_width &&
                host.updated[3] == want_height);
    if (want_width == s.pixels.width) {
      EXPECT_TRUE(same_pixels(s.pixels, pixels_of(host.pixbuf.get())));
    } else {
      PixbufPtr expected(scaled(s.pixels, want_width, want_height));
      EXPECT_GT(psnr(pixels_of(expected.get()), pixels_of(host.pixbuf.get())), 30);
    }
  }
  g_module_close(module);
}

TEST(PixbufAtSize, FileAtSizeAndAtScaleGiveTheRequestedSize) {
  const Sample& s = files().landscape;  // 448 x 296
  const struct {
    int width, height;
    bool keep_aspect;
    int expected_width, expected_height;
  } cases[] = {{100, 50, false, 100, 50}, {224, -1, true, 224, 148}, {1000, 74, true, 112, 74}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    ErrorPtr error;
    PixbufPtr pixbuf(gdk_pixbuf_new_from_file_at_scale(s.path.c_str(), c.width, c.height, c.keep_aspect, error.out()));
    ASSERT_TRUE(pixbuf) << error.text();
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf.get()), c.expected_width);
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf.get()), c.expected_height);
    PixbufPtr expected(scaled(s.pixels, c.expected_width, c.expected_height));
    EXPECT_GT(psnr(pixels_of(expected.get()), pixels_of(pixbuf.get())), 30);
  }
  ErrorPtr error;
  PixbufPtr boxed(gdk_pixbuf_new_from_file_at_size(s.path.c_str(), 64, 64, error.out()));
  ASSERT_TRUE(boxed) << error.text();
  EXPECT_EQ(gdk_pixbuf_get_width(boxed.get()), 64);
  EXPECT_NEAR(gdk_pixbuf_get_height(boxed.get()), 64.0 * 296 / 448, 1);
}

// --- Refusals --------------------------------------------------------------

std::vector<uint8_t> cut(std::vector<uint8_t> b, size_t size) {
  b.resize(size);
  return b;
}

std::vector<uint8_t> with_le32(std::vector<uint8_t> b, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  return b;
}

struct Damage {
  const char* name;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> make;
  GdkPixbufError code;
  bool library_refuses;  // the library's message, else the loader's own
  // Refused while the bytes come in, before they are all gathered; the
  // others only at the end.
  bool refused_early = false;
  bool has_tlm_signature = true;
};

const Damage damages[] = {
    {"ShorterThanTheHeader", [](const auto& b) { return cut(b, 50); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, true},
    {"CutInHalf", [](const auto& b) { return cut(b, b.size() / 2); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, true},
    {"LastBytesMissing", [](const auto& b) { return cut(b, b.size() - 100); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, true},
    // The sixth stream's offset far beyond the end.
    {"StreamOutsideTheFile", [](const auto& b) { return with_le32(b, 40, 0xfffffff0u); },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, true},
    // Colour sub-sampling of 3 x 2.
    {"ImpossibleHeader",
     [](auto b) {
       b[18] = 3;
       return b;
     },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, true},
    // A header of 65528 x 65528 pixels, above the library's limit.
    {"AboveThePixelLimit", [](const auto& b) { return with_le32(b, 8, 0xfff8fff8u); },
     GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, true, true},
    // A stream that goes on far beyond what its image can need.
    {"EndlessStream",
     [](auto b) {
       b.resize(b.size() + (7u << 20));
       return b;
     },
     GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, false, true},
    {"NotTlmAtAll",
     [](const auto&) {
       return write_png(RgbImage{16, 16, std::vector<uint8_t>(768, 90)}).value();
     },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, true, true, false},
};

// The largest files the encoders write (every block stored raw, the colour
// planes at full height: some 2.09 bytes a pixel of noise) load through a
// loader fed in pieces as they do whole; large enough that a cap much below
// the loader's would refuse them.
TEST(PixbufIncrementalCap, TheLargestFileAnEncoderWritesLoadsInPieces) {
  constexpr int32_t side = 3072;
  RgbImage noise{side, side, std::vector<uint8_t>(size_t{side} * side * 3)};
  uint32_t state = 12345;
  for (uint8_t& v : noise.pixels) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(state >> 24);
  }
  EncodeOptions o;
  o.search_mode = SearchMode::fast;
  o.restrain = true;
  const std::vector<uint8_t> file = encode(noise, o).value();
  ASSERT_GT(file.size(), size_t{2} * side * side + (size_t{1} << 19)) << "not a largest file";
  const auto f = feed(file, 1 << 16, true);
  ASSERT_TRUE(f->pixbuf) << f->error.text();
  EXPECT_TRUE(same_pixels(decode(file).value(), pixels_of(f->pixbuf.get())));
}

class PixbufRefuses : public ::testing::TestWithParam<Damage> {};

// Through a whole-file load and through a loader fed 7 bytes at a time, the
// damage is a GError of the expected code, in the library's words where the
// library refuses the file; never a crash and never a picture.
TEST_P(PixbufRefuses, DamagedFilesGiveAGError) {
  const Damage& d = GetParam();
  const std::vector<uint8_t> bytes = d.make(files().landscape.bytes);
  const Result<RgbImage> decoded = decode(bytes);
  if (d.library_refuses) {
    ASSERT_FALSE(decoded.ok()) << "the damage does not damage";
  }

  const auto f = feed(bytes, 7, true);
  EXPECT_FALSE(f->pixbuf);
  ASSERT_NE(f->error.error, nullptr);
  EXPECT_EQ(f->error.error->domain, GDK_PIXBUF_ERROR);
  EXPECT_EQ(f->error.error->code, d.code) << f->error.text();
  EXPECT_EQ(f->write_failed, d.refused_early);
  if (d.library_refuses) {
    EXPECT_EQ(f->error.text(), decoded.message());
  } else {
    EXPECT_NE(f->error.text().find("runs past"), std::string::npos) << f->error.text();
  }

  if (!d.has_tlm_signature) return;  // gdk-pixbuf would hand it to another loader
  const std::string path = files().dir / (std::string(d.name) + ".tlm");
  write_bytes(path, bytes);
  ErrorPtr error;
  PixbufPtr pixbuf(gdk_pixbuf_new_from_file(path.c_str(), error.out()));
  EXPECT_FALSE(pixbuf);
  ASSERT_NE(error.error, nullptr);
  EXPECT_EQ(error.error->code, d.code) << error.text();
  // gdk-pixbuf puts the file's name before the loader's message.
  if (d.library_refuses) {
    EXPECT_TRUE(g_str_has_suffix(error.error->message, (": " + decoded.message()).c_str())) << error.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, PixbufRefuses, ::testing::ValuesIn(damages),
                         [](const ::testing::TestParamInfo<Damage>& tp) { return std::string(tp.param.name); });

// --- Saving ----------------------------------------------------------------

struct SaveCase {
  const char* name;
  std::vector<const char*> options;  // key, value, ...
  std::vector<std::string> cli_options;
  bool alpha;
};

class PixbufSave : public ::testing::TestWithParam<SaveCase> {};

// The picture of a pixbuf as a PAM file, its alpha with it.
std::string pam_of(GdkPixbuf* pixbuf, const WorkDir& dir) {
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const std::string header = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                             std::to_string(channels) + "\nMAXVAL 255\nTUPLTYPE " +
                             (channels == 4 ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  const guint8* p = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < h; ++y) bytes.insert(bytes.end(), p + y * stride, p + y * stride + w * channels);
  const std::string path = dir / "pixbuf.pam";
  write_bytes(path, bytes);
  return path;
}

// Saved to memory and to a file, the bytes are those `TOLM e` writes for the
// same picture, its alpha with it.
TEST_P(PixbufSave, SavedBytesAreTheBytesOfTheCommandLine) {
  const SaveCase& c = GetParam();
  const Files& f = files();
  PixbufPtr pixbuf(pixbuf_of(f.photo, c.alpha));
  std::vector<char*> keys, values;
  for (size_t i = 0; i < c.options.size(); i += 2) {
    keys.push_back(const_cast<char*>(c.options[i]));
    values.push_back(const_cast<char*>(c.options[i + 1]));
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  const std::vector<uint8_t> expected = encoded_by_cli(pam_of(pixbuf.get(), f.dir), c.cli_options, f.dir);

  gchar* buffer = nullptr;
  gsize size = 0;
  ErrorPtr error;
  ASSERT_TRUE(gdk_pixbuf_save_to_bufferv(pixbuf.get(), &buffer, &size, "tlm", keys.data(), values.data(), error.out()))
      << error.text();
  const std::vector<uint8_t> saved(buffer, buffer + size);
  g_free(buffer);
  EXPECT_TRUE(saved == expected) << "saved " << saved.size() << " bytes, TOLM e wrote " << expected.size();

  const std::string path = f.dir / (std::string(c.name) + ".tlm");
  ASSERT_TRUE(gdk_pixbuf_savev(pixbuf.get(), path.c_str(), "tlm", keys.data(), values.data(), error.out()))
      << error.text();
  EXPECT_TRUE(read_bytes(path) == expected);

  // Loaded back, a picture saved with alpha has it, exactly.
  PixbufPtr back(gdk_pixbuf_new_from_file(path.c_str(), error.out()));
  ASSERT_TRUE(back) << error.text();
  ASSERT_EQ(gdk_pixbuf_get_has_alpha(back.get()), c.alpha ? TRUE : FALSE);
  if (!c.alpha) return;
  bool same = true;
  const int w = gdk_pixbuf_get_width(back.get()), h = gdk_pixbuf_get_height(back.get());
  for (int y = 0; y < h; ++y) {
    const guint8* a = gdk_pixbuf_read_pixels(back.get()) + y * gdk_pixbuf_get_rowstride(back.get());
    const guint8* b = gdk_pixbuf_read_pixels(pixbuf.get()) + y * gdk_pixbuf_get_rowstride(pixbuf.get());
    for (int x = 0; x < w; ++x) same &= a[4 * x + 3] == b[4 * x + 3];
  }
  EXPECT_TRUE(same);
}

INSTANTIATE_TEST_SUITE_P(
    Options, PixbufSave,
    ::testing::Values(
        SaveCase{"Default", {}, {}, false}, SaveCase{"Quality75", {"quality", "75"}, {"-Q75"}, false},
        SaveCase{"Quality20WithAlpha", {"quality", "20"}, {"-Q20"}, true},
        SaveCase{"TargetSize", {"target-size", "20000"}, {"--size", "20000"}, false},
        SaveCase{"TargetPsnr", {"target-psnr", "36"}, {"--target-psnr", "36"}, true},
        SaveCase{"Quality30Effort1", {"quality", "30", "effort", "1"}, {"-Q30", "-E1"}, false},
        SaveCase{"TargetSizeEffort2", {"target-size", "20000", "effort", "2"}, {"--size", "20000", "-E2"}, false}),
    [](const ::testing::TestParamInfo<SaveCase>& tp) { return std::string(tp.param.name); });

TEST(PixbufSave, ASavedPictureLoadsBackCloseToTheOriginal) {
  const Files& f = files();
  PixbufPtr pixbuf(pixbuf_of(f.photo));
  gchar* buffer = nullptr;
  gsize size = 0;
  ErrorPtr error;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "tlm", error.out(), "quality", "90", nullptr))
      << error.text();
  const std::vector<uint8_t> saved(buffer, buffer + size);
  g_free(buffer);
  const auto loaded = feed(saved, saved.size(), false);
  ASSERT_TRUE(loaded->pixbuf) << loaded->error.text();
  const RgbImage back = pixels_of(loaded->pixbuf.get());
  // The picture is cropped to whole blocks of 8 x 8 pixels.
  ASSERT_EQ(back.width, f.photo.width / 8 * 8);
  ASSERT_EQ(back.height, f.photo.height / 8 * 8);
  RgbImage cropped{back.width, back.height, {}};
  for (int y = 0; y < back.height; ++y) {
    const auto row = f.photo.pixels.begin() + static_cast<ptrdiff_t>(y) * f.photo.width * 3;
    cropped.pixels.insert(cropped.pixels.end(), row, row + back.width * 3);
  }
  EXPECT_GT(psnr(cropped, back), 30);
}

// A file padded to the block grid loads at its true size, with its
// profile as the "icc-profile" option; saving takes both back.
TEST(PixbufMetadata, TheTrueSizeAndTheProfileComeBackAndAreSaved) {
  const WorkDir dir(TOLM_WORK_ROOT);
  const std::string profile_path = dir / "profile.icc";
  const std::vector<uint8_t> profile = {'a', 'n', 'y', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'};
  EncodeOptions options;
  options.keep_size = true;
  options.metadata.icc_profile = profile;
  const RgbImage& photo = files().photo;  // 451 x 300
  const std::vector<uint8_t> file = encode(photo, options).value();
  write_bytes(dir / "kept.tlm", file);
  const RgbImage expected = decoded_by_cli(dir / "kept.tlm", dir);
  ASSERT_EQ(expected.width, 451);

  ErrorPtr error;
  PixbufPtr pixbuf(gdk_pixbuf_new_from_file((dir / "kept.tlm").c_str(), error.out()));
  ASSERT_TRUE(pixbuf) << error.text();
  EXPECT_TRUE(same_pixels(expected, pixels_of(pixbuf.get())));
  const gchar* option = gdk_pixbuf_get_option(pixbuf.get(), "icc-profile");
  ASSERT_NE(option, nullptr);
  gsize size = 0;
  guchar* decoded = g_base64_decode(option, &size);
  EXPECT_EQ(std::vector<uint8_t>(decoded, decoded + size), profile);
  g_free(decoded);
  for (const size_t chunk : {size_t{7}, size_t{4096}}) {
    const auto f = feed(file, chunk, true);
    ASSERT_TRUE(f->pixbuf) << f->error.text();
    EXPECT_EQ(f->told_width, 451);
    EXPECT_EQ(f->told_height, 300);
    EXPECT_TRUE(same_pixels(expected, pixels_of(f->pixbuf.get())));
  }
  int width = 0, height = 0;
  ASSERT_NE(gdk_pixbuf_get_file_info((dir / "kept.tlm").c_str(), &width, &height), nullptr);
  EXPECT_EQ(width, 451);
  EXPECT_EQ(height, 300);

  // Saved with the profile it came with and its size kept: the library's bytes.
  gchar* buffer = nullptr;
  gsize length = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &length, "tlm", error.out(), "icc-profile", option,
                                        "keep-size", "1", nullptr))
      << error.text();
  const std::vector<uint8_t> saved(buffer, buffer + length);
  g_free(buffer);
  const Result<FileMetadata> m = read_metadata(saved);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().metadata.icc_profile, profile);
  EXPECT_EQ(m.value().width, 451);
  EXPECT_TRUE(m.value().true_size);
  EXPECT_EQ(saved, encode(pixels_of(pixbuf.get()), options).value());
}

TEST(PixbufSave, QualityOtherThanAWholeNumberFrom0To100IsRefused) {
  PixbufPtr pixbuf(pixbuf_of(files().photo));
  const std::pair<const char*, const char*> refused[] = {{"quality", "abc"},     {"quality", "101"}, {"quality", "-1"},
                                                         {"quality", ""},        {"quality", "7.5"}, {"quality", "50x"},
                                                         {"target-size", "20k"}, {"target-psnr", ""}};
  for (const auto& [key, value] : refused) {
    SCOPED_TRACE(std::string(key) + " '" + value + "'");
    gchar* buffer = nullptr;
    gsize size = 0;
    ErrorPtr error;
    EXPECT_FALSE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "tlm", error.out(), key, value, nullptr));
    g_free(buffer);
    ASSERT_NE(error.error, nullptr);
    EXPECT_EQ(error.error->code, GDK_PIXBUF_ERROR_BAD_OPTION) << error.text();
  }
}

TEST(PixbufSave, EffortOtherThan1To9OrWithoutQualityIsRefused) {
  PixbufPtr pixbuf(pixbuf_of(files().photo));
  struct Case {
    const char* quality;
    const char* effort;
  };
  for (const Case& c : {Case{"50", "0"}, Case{"50", "10"}, Case{"50", "x"}, Case{nullptr, "3"}}) {
    SCOPED_TRACE(std::string("effort '") + c.effort + "'" + (c.quality ? "" : " alone"));
    gchar* buffer = nullptr;
    gsize size = 0;
    ErrorPtr error;
    const bool saved = c.quality ? gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "tlm", error.out(),
                                                             "quality", c.quality, "effort", c.effort, nullptr)
                                 : gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "tlm", error.out(), "effort",
                                                             c.effort, nullptr);
    EXPECT_FALSE(saved);
    g_free(buffer);
    ASSERT_NE(error.error, nullptr);
    EXPECT_EQ(error.error->code, GDK_PIXBUF_ERROR_BAD_OPTION) << error.text();
  }
}

TEST(PixbufSave, APictureTooSmallToEncodeGivesTheLibrarysMessage) {
  const RgbImage tiny{12, 12, std::vector<uint8_t>(12 * 12 * 3, 200)};
  PixbufPtr pixbuf(pixbuf_of(tiny));
  gchar* buffer = nullptr;
  gsize size = 0;
  ErrorPtr error;
  EXPECT_FALSE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "tlm", error.out(), nullptr));
  g_free(buffer);
  ASSERT_NE(error.error, nullptr);
  EXPECT_EQ(error.text(), encode(view_of(tiny), EncodeOptions{}).message());
}

// --- Thumbnails ------------------------------------------------------------

// The entry is run as a file manager runs it: its Exec line with the size,
// the file's URI and the thumbnail's path put in.
TEST(Thumbnailer, TheEntryWritesA128PixelThumbnail) {
  if (std::string(TOLM_THUMBNAILER).empty()) GTEST_SKIP() << "gdk-pixbuf-thumbnailer is not installed";
  const Files& f = files();
  GKeyFile* entry = g_key_file_new();
  ErrorPtr error;
  ASSERT_TRUE(g_key_file_load_from_file(entry, TOLM_THUMBNAILER_ENTRY, G_KEY_FILE_NONE, error.out())) << error.text();
  gchar* exec = g_key_file_get_string(entry, "Thumbnailer Entry", "Exec", nullptr);
  gchar* try_exec = g_key_file_get_string(entry, "Thumbnailer Entry", "TryExec", nullptr);
  gchar** types = g_key_file_get_string_list(entry, "Thumbnailer Entry", "MimeType", nullptr, nullptr);
  g_key_file_free(entry);
  ASSERT_TRUE(exec && try_exec && types);
  EXPECT_TRUE(g_strv_contains(types, "image/x-tlm"));
  EXPECT_TRUE(std::filesystem::exists(try_exec)) << try_exec;
  g_strfreev(types);
  g_free(try_exec);

  gchar* uri = g_filename_to_uri(f.landscape.path.c_str(), nullptr, nullptr);
  const std::string thumbnail = f.dir / "thumbnail.png";
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
  g_free(exec);
  std::vector<std::string> command;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "%s") a = "128";
    if (a == "%u") a = uri;
    if (a == "%o") a = thumbnail;
    command.push_back(a);
  }
  g_strfreev(argv);
  g_free(uri);
  const Ran r = run(command, module_env());
  ASSERT_EQ(r.status, 0) << r.err;

  PixbufPtr png(gdk_pixbuf_new_from_file(thumbnail.c_str(), error.out()));
  ASSERT_TRUE(png) << error.text();
  const int width = gdk_pixbuf_get_width(png.get()), height = gdk_pixbuf_get_height(png.get());
  EXPECT_EQ(width, 128);
  EXPECT_NEAR(height, 128.0 * f.landscape.pixels.height / f.landscape.pixels.width, 1);
  PixbufPtr expected(scaled(f.landscape.pixels, width, height));
  EXPECT_GT(psnr(pixels_of(expected.get()), pixels_of(png.get())), 30);
}

// --- The MIME type ---------------------------------------------------------

TEST(MimeType, GioAndXdgMimeTellTlmFilesByNameAndByContent) {
  if (std::string(TOLM_GIO).empty() || std::string(TOLM_XDG_MIME).empty()) {
    GTEST_SKIP() << "gio or xdg-mime is not installed";
  }
  const Files& f = files();
  const std::string nameless = f.dir / "photo";
  write_bytes(nameless, f.landscape.bytes);
  // Named .tlm but something else inside, the name decides; TLM bytes under
  // no known name, the magic does.
  const std::string misnamed = f.dir / "text.tlm";
  write_bytes(misnamed, {'h', 'e', 'l', 'l', 'o', '\n'});
  for (const std::string& path : {f.landscape.path, nameless, misnamed}) {
    SCOPED_TRACE(path);
    const Ran gio = run({TOLM_GIO, "info", "-a", "standard::content-type", path});
    ASSERT_EQ(gio.status, 0) << gio.err;
    EXPECT_NE(gio.out.find("standard::content-type: image/x-tlm\n"), std::string::npos) << gio.out;
    // xdg-mime asks gio on a GNOME desktop.
    const Ran xdg = run({TOLM_XDG_MIME, "query", "filetype", path}, {"XDG_CURRENT_DESKTOP=GNOME"});
    ASSERT_EQ(xdg.status, 0) << xdg.err;
    EXPECT_EQ(xdg.out, "image/x-tlm\n");
  }
}

// --- ImageMagick -----------------------------------------------------------

// convert with the coder of the build tree (or, with `coder` false, with
// none: as on a machine where it is not installed).
struct Magick {
  WorkDir dir{TOLM_WORK_ROOT};
  std::vector<std::string> env;

  explicit Magick(bool coder = true) {
    if (coder) env.push_back(std::string("MAGICK_CODER_MODULE_PATH=") + TOLM_MAGICK_CODER_DIR);
  }
  Ran convert(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{TOLM_CONVERT};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env, dir.path());
  }
};

bool magick_missing() { return std::string(TOLM_CONVERT).empty() || std::string(TOLM_MAGICK_CODER_DIR).empty(); }

// Reading gives the program's pixels; writing the program's bytes, with
// -quality N as -QN and without it the default mode, in a file made as
// convert makes any other (the mode the umask gives).
TEST(ImageMagick, ConvertReadsAndWritesTlmFilesAsTheProgramDoes) {
  if (magick_missing()) GTEST_SKIP() << "ImageMagick or its TLM coder is not built";
  const Files& f = files();
  const Magick m;
  const std::string tlm = m.dir / "it's a \"cat\".tlm", png = m.dir / "back.png";
  write_bytes(tlm, f.landscape.bytes);
  const Ran decoded = m.convert({tlm, png});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_TRUE(same_pixels(f.landscape.pixels, read_image_file(png).value()));
  const Ran identified =
      run({std::string(std::filesystem::path(TOLM_CONVERT).parent_path() / "identify"), tlm}, m.env, m.dir.path());
  if (identified.status == 0) {
    EXPECT_NE(identified.out.find("TLM 448x296"), std::string::npos) << identified.out;
  }

  const std::string source = m.dir / "photo.png";
  write_bytes(source, write_png(f.photo).value());
  const struct {
    std::vector<std::string> convert_options, cli_options;
  } cases[] = {{{}, {}}, {{"-quality", "60"}, {"-Q60"}}, {{"-quality", "0"}, {"-Q0"}}, {{"-quality", "92"}, {"-Q92"}}};
  const mode_t mask = umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli_options.empty() ? "default" : c.cli_options[0]);
    const std::string out = m.dir / "out.tlm";
    std::filesystem::remove(out);
    std::vector<std::string> args = c.convert_options;
    args.insert(args.begin(), source);
    args.push_back(out);
    const Ran encoding = m.convert(args);
    ASSERT_EQ(encoding.status, 0) << encoding.err;
    EXPECT_TRUE(read_bytes(out) == encoded_by_cli(TOLM_SAMPLE_BMP, c.cli_options, m.dir));
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  umask(mask);
}

// A picture with alpha goes in and comes out with it, exact.
TEST(ImageMagick, ConvertKeepsTheAlpha) {
  if (magick_missing()) GTEST_SKIP() << "ImageMagick or its TLM coder is not built";
  const Magick m;
  RgbImage picture = files().photo;
  picture.alpha.resize(picture.pixels.size() / 3);
  for (size_t i = 0; i < picture.alpha.size(); ++i) picture.alpha[i] = static_cast<uint8_t>(i % 7 == 0 ? 0 : i * 13);
  const std::string source = m.dir / "rgba.png", encoded = m.dir / "rgba.tlm", back = m.dir / "back.png";
  write_bytes(source, write_png(picture).value());
  const Ran encoding = m.convert({source, encoded});
  ASSERT_EQ(encoding.status, 0) << encoding.err;
  const Ran decoding = m.convert({encoded, back});
  ASSERT_EQ(decoding.status, 0) << decoding.err;
  const RgbImage out = read_image_file(back).value();
  ASSERT_EQ(out.alpha.size(), static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
  bool same = true;
  for (int32_t y = 0; y < out.height; ++y) {
    for (int32_t x = 0; x < out.width; ++x) {
      same &= out.alpha[static_cast<size_t>(y * out.width + x)] ==
              picture.alpha[static_cast<size_t>(y * picture.width + x)];
    }
  }
  EXPECT_TRUE(same);
}

// The profile, EXIF and XMP go from a TLM file into ImageMagick's profiles
// and out into a JPEG, and from that JPEG back into a TLM file; with
// tlm:keep-size the true size is kept.
TEST(ImageMagick, ProfilesTravelThroughConvertBothWays) {
  if (magick_missing()) GTEST_SKIP() << "ImageMagick or its TLM coder is not built";
  const Magick m;
  EncodeOptions options;
  for (int i = 0; i < 400; ++i) options.metadata.icc_profile.push_back(static_cast<uint8_t>(i * 13));
  options.metadata.exif = {'M', 'M', 0, '*', 0, 0, 0, 8, 0, 0};
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  options.metadata.xmp.assign(xmp.begin(), xmp.end());
  write_bytes(m.dir / "in.tlm", encode(files().photo, options).value());
  const Ran to_jpeg = m.convert({m.dir / "in.tlm", m.dir / "out.jpg"});
  ASSERT_EQ(to_jpeg.status, 0) << to_jpeg.err;
  ImageNotes notes;
  ASSERT_TRUE(read_image_file(m.dir / "out.jpg", {}, &notes).ok());
  EXPECT_EQ(notes.carried.icc_profile, options.metadata.icc_profile);
  EXPECT_EQ(notes.carried.exif, options.metadata.exif);
  EXPECT_EQ(notes.carried.xmp, options.metadata.xmp);

  const Ran to_tlm = m.convert({m.dir / "out.jpg", "-define", "tlm:keep-size=true", m.dir / "back.tlm"});
  ASSERT_EQ(to_tlm.status, 0) << to_tlm.err << to_tlm.out;
  const Result<FileMetadata> back = read_metadata(read_bytes(m.dir / "back.tlm"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().metadata.icc_profile, options.metadata.icc_profile);
  EXPECT_EQ(back.value().metadata.exif, options.metadata.exif);
  EXPECT_EQ(back.value().metadata.xmp, options.metadata.xmp);
  EXPECT_EQ(back.value().width, 448);  // the first file's coded size, kept whole
  EXPECT_FALSE(back.value().true_size);
  const Ran odd =
      m.convert({m.dir / "out.jpg", "-crop", "445x290+0+0", "-define", "tlm:keep-size=true", m.dir / "odd.tlm"});
  ASSERT_EQ(odd.status, 0) << odd.err;
  const Result<FileMetadata> kept = read_metadata(read_bytes(m.dir / "odd.tlm"));
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept.value().true_size);
  EXPECT_EQ(kept.value().width, 445);
  EXPECT_EQ(kept.value().height, 290);
}

// A damaged file and an image the format cannot hold fail convert with the
// codec's reason; a header that claims more pixels than ImageMagick's
// policy allows is refused before anything is decoded. Without the coder,
// convert cannot read a TLM file, and "writes" one by keeping the input's
// format under the .tlm name: what the documentation tells a user to check.
TEST(ImageMagick, ConvertRefusesWhatTheCodecRefusesAndWithoutTheCoderWritesNoTlm) {
  if (magick_missing()) GTEST_SKIP() << "ImageMagick or its TLM coder is not built";
  const Magick m;
  const std::string damaged = m.dir / "damaged.tlm", tiny = m.dir / "tiny.png", bomb = m.dir / "bomb.tlm";
  write_bytes(damaged, cut(files().landscape.bytes, files().landscape.bytes.size() / 2));
  write_bytes(tiny, write_png(RgbImage{8, 8, std::vector<uint8_t>(8 * 8 * 3, 40)}).value());
  std::vector<uint8_t> claims = files().landscape.bytes;
  claims[8] = claims[9] = claims[10] = claims[11] = 0xff;  // 65535 x 65535
  write_bytes(bomb, claims);
  for (const auto& [in, out] : {std::pair{damaged, m.dir / "new.png"}, std::pair{tiny, m.dir / "new.tlm"},
                                std::pair{bomb, m.dir / "big.png"}}) {
    SCOPED_TRACE(in);
    const Ran r = m.convert({in, out});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("convert"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }

  const Magick bare(false);
  const std::string source = bare.dir / "photo.png", out = bare.dir / "photo.tlm";
  write_bytes(source, write_png(files().photo).value());
  const Ran written = bare.convert({source, out});
  if (written.status == 0) {
    const std::vector<uint8_t> bytes = read_bytes(out);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_NE(std::string(bytes.begin(), bytes.begin() + 3), "TLM");
  }
  write_bytes(bare.dir / "x.tlm", files().landscape.bytes);
  EXPECT_NE(bare.convert({bare.dir / "x.tlm", bare.dir / "x.png"}).status, 0);
}

}  // namespace
}  // namespace tolm::desktop_test

int main(int argc, char** argv) {
  // gdk-pixbuf finds the module through the build tree's cache and tells
  // files apart through the test prefix's MIME database; programs the tests
  // run inherit both.
  const char* system_dirs = g_getenv("XDG_DATA_DIRS");
  const std::string data_dirs = std::string(TOLM_TEST_PREFIX) +
                                "/share:" + (system_dirs && *system_dirs ? system_dirs : "/usr/local/share:/usr/share");
  const std::string data_home = std::string(TOLM_WORK_ROOT) + "/empty-data-home";
  std::filesystem::create_directories(data_home);
  g_setenv("GDK_PIXBUF_MODULE_FILE", TOLM_LOADER_CACHE, TRUE);
  // A misuse of gdk-pixbuf's interface is a failure, not a line on stderr.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  g_setenv("XDG_DATA_DIRS", data_dirs.c_str(), TRUE);
  g_setenv("XDG_DATA_HOME", data_home.c_str(), TRUE);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
