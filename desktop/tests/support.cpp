// SPDX-License-Identifier: BSD-3-Clause
#include "support.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tolm::desktop_test {

// Moves test data between disk, GdkPixbuf memory and packed RGB images, compares such images, and
// runs programs as child processes. File helpers throw on failure, while the comparisons and the
// process runner report trouble through their results. Pixels pass through RgbImage, three bytes
// each with no row padding, so images from different sources can be compared directly.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state too, so this one check covers both opening
  // and writing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

RgbImage pixels_of(const GdkPixbuf* pixbuf) {
  RgbImage image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* p = gdk_pixbuf_read_pixels(pixbuf);
  image.pixels.reserve(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Rows may be padded, so the offset uses the stride. With width 5, 3 channels and stride 16,
      // pixel (1, 2) starts at byte 35 here but at 33 in the packed image.
      const guint8* q = p + static_cast<ptrdiff_t>(y) * stride + x * channels;
      image.pixels.insert(image.pixels.end(), q, q + 3);
    }
  }
  return image;
}

// The caller owns the returned reference and releases it with g_object_unref.
GdkPixbuf* pixbuf_of(const RgbImage& image, bool alpha) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, image.width, image.height);
  const int channels = alpha ? 4 : 3;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guint8* p = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      guint8* q = p + static_cast<ptrdiff_t>(y) * stride + x * channels;
      const uint8_t* s =
          &image.pixels[(static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 3];
      q[0] = s[0];
      q[1] = s[1];
      q[2] = s[2];
      // The cast wraps modulo 256: x = 40, y = 0 gives 280, stored as 24.
      if (alpha) q[3] = static_cast<guint8>(x * 7 + y * 13);
    }
  }
  return pixbuf;
}

::testing::AssertionResult same_pixels(const RgbImage& expected, const RgbImage& actual) {
  if (expected.width != actual.width || expected.height != actual.height) {
    return ::testing::AssertionFailure() << "size " << actual.width << " x " << actual.height << ", expected "
                                         << expected.width << " x " << expected.height;
  }
  for (size_t i = 0; i < expected.pixels.size(); ++i) {
    if (expected.pixels[i] != actual.pixels[i]) {
      // For width 4, i = 17 is pixel 5, reported as (1, 1) sample 2.
      const size_t pixel = i / 3;
      return ::testing::AssertionFailure()
             << "pixel (" << pixel % static_cast<size_t>(expected.width) << ", "
             << pixel / static_cast<size_t>(expected.width) << ") sample " << i % 3 << " is " << int(actual.pixels[i])
             << ", expected " << int(expected.pixels[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

// Mismatched or empty images score 0, so they fail a minimum threshold; identical ones score
// infinity, which also avoids dividing by zero. If every sample is off by one, the result is about
// 48.13 dB.
double psnr(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    sum += d * d;
  }
  if (sum == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 * double(a.pixels.size()) / sum);
}

// A program that cannot start keeps status -1 and puts the GLib message in err; one killed by a
// signal also gives -1, but with its captured output. PATH is not searched, so argv[0] must be a
// path.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd) {
  std::vector<gchar*> args;
  for (const std::string& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  gchar** envp = g_get_environ();
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    // Splits at the first '=', so "A=b=c" sets A to "b=c", replacing an inherited value. The call
    // may reallocate the array, hence the reassignment.
    envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  Ran result;
  if (g_spawn_sync(cwd.empty() ? nullptr : cwd.c_str(), args.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                   &err, &wait_status, &error)) {
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = out ? out : "";
    result.err = err ? err : "";
  } else {
    result.err = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(envp);
  return result;
}

WorkDir::WorkDir(const std::string& parent) {
  std::string name = parent + "/work-XXXXXX";
  // g_mkdtemp replaces the X characters in place, so the name is stored only afterwards.
  if (!g_mkdtemp(name.data())) throw std::runtime_error("cannot make a folder under " + parent);
  path_ = name;
}

WorkDir::~WorkDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tolm::desktop_test
