// SPDX-License-Identifier: BSD-3-Clause
#include "support/test_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

namespace tolm::test {

// Calls colour exactly once per pixel, row by row from the top and left to right.
// make_pattern_image relies on that order, because its callback draws random numbers.
RgbImage make_image(int32_t width, int32_t height, const std::function<Rgb(int32_t, int32_t)>& colour) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height * 3);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      Rgb c = colour(x, y);
      uint8_t* p = &image.pixels[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return image;
}

// Mixes gradients, hard-edged rings, flat patches and noise. A seed gives the same image each time
// with the same standard library, though the distribution's results may differ between libraries.
RgbImage make_pattern_image(int32_t width, int32_t height, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  const double cx = width * 0.6, cy = height * 0.4;
  return make_image(width, height, [&](int32_t x, int32_t y) {
    double d = std::hypot(x - cx, y - cy);
    // Rings are 7 pixels wide and alternate around an off-centre point: a distance of 10 falls in
    // ring 1 and adds 60, a distance of 20 in ring 2 and adds nothing.
    int ring = (static_cast<int>(d / 7.0) & 1) ? 60 : 0;
    int r = static_cast<int>(40 + 150.0 * x / width) + ring + noise(rng);
    int g = static_cast<int>(30 + 180.0 * y / height) + noise(rng);
    // The noise belongs to the second choice only, so the 200 patches are perfectly flat and draw
    // no random number. Changing this would shift the noise of all later pixels.
    int b = (x / 9 + y / 5) % 3 == 0 ? 200 : 70 + noise(rng);
    auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    return Rgb{clamp(r), clamp(g), clamp(b)};
  });
}

// If writing fails, the failure is recorded and an empty vector returned, as the result holds a
// value to move out only when it is ok.
std::vector<uint8_t> bmp_bytes(const RgbImage& image) {
  Result<std::vector<uint8_t>> bytes = write_bmp(image);
  EXPECT_TRUE(bytes.ok()) << bytes.message();
  return bytes.ok() ? std::move(bytes).value() : std::vector<uint8_t>();
}

std::vector<uint8_t> ppm_bytes(const RgbImage& image) {
  Result<std::vector<uint8_t>> bytes = write_ppm(image);
  EXPECT_TRUE(bytes.ok()) << bytes.message();
  return bytes.ok() ? std::move(bytes).value() : std::vector<uint8_t>();
}

// Does no range check, so x and y must lie inside the image. The index is widened before
// multiplying so that it cannot overflow 32 bits on a large image.
Rgb pixel(const RgbImage& image, int32_t x, int32_t y) {
  const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 3];
  return {p[0], p[1], p[2]};
}

namespace {
// BMP fields are little-endian. Higher bits are dropped, and a negative number passed through
// put32 keeps its two's complement form: -4 becomes FC FF FF FF.
void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}
}  // namespace

namespace {

// The field of a channel under a mask: its top n bits, or (n > 8) the
// channel widened to n bits by repeating its bits.
uint32_t mask_field(uint8_t channel, uint32_t mask) {
  // An empty mask has 32 trailing zeros, and shifting a 32-bit value that far is undefined, so it
  // is handled first.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int n = std::popcount(mask);
  // Assumes a mask of adjacent bits, at most 16 of them. Under mask 0x7E0 (n = 6, shift 5) channel
  // 200 gives 50, placed as 0x640. With n = 10 it gives 200 * 4 + 3 = 803.
  uint32_t field = n <= 8 ? channel >> (8 - n) : (uint32_t{channel} << (n - 8)) | (channel >> (16 - n));
  return field << shift;
}

// Repeats an n-bit field to fill eight bits, most significant bit first.
uint8_t repeat_bits(uint32_t field, int n) {
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((field >> (n - 1 - i % n)) & 1) << (7 - i);
  return static_cast<uint8_t>(r);
}

// Gives the red, green and blue masks that both build_bmp and bmp_pixels use, so the file and the
// expected pixels agree. Explicit masks count only for compression 3 and 6. The alpha mask is not
// among them.
std::array<uint32_t, 3> pixel_masks(const BmpLayoutSpec& L) {
  if (L.compression == 3 || L.compression == 6) return {L.masks[0], L.masks[1], L.masks[2]};
  if (L.bits == 16) return {masks_555[0], masks_555[1], masks_555[2]};
  return {masks_888[0], masks_888[1], masks_888[2]};
}

// One row of palette indexes as RLE8 or RLE4 codes: runs of three or more
// equal pixels, literal stretches of three or more others (padded to an even
// byte count), and single or double pixels as short runs.
void rle_row(const std::vector<uint32_t>& row, bool four, std::vector<uint8_t>& out) {
  const size_t w = row.size();
  size_t x = 0;
  // Length of the run of equal pixels from here, capped at 255 because the count is stored in one
  // byte.
  auto run_at = [&](size_t at) {
    size_t n = 1;
    while (at + n < w && n < 255 && row[at + n] == row[at]) ++n;
    return n;
  };
  while (x < w) {
    size_t run = run_at(x);
    if (run >= 3) {
      out.push_back(static_cast<uint8_t>(run));
      // An RLE4 run byte holds two pixels that alternate, so the same index goes into both halves.
      out.push_back(static_cast<uint8_t>(four ? row[x] << 4 | row[x] : row[x]));
      x += run;
      continue;
    }
    // Extends the literal stretch until a run of three or more begins, 255 pixels are reached or
    // the row ends. In RLE8 the row 7 7 7 7 1 2 3 becomes 04 07, then 00 03 01 02 03 00.
    size_t end = x;
    while (end < w && end - x < 255 && run_at(end) < 3) ++end;
    const size_t count = end - x;
    // A zero byte followed by 0, 1 or 2 means end of line, end of bitmap or a move, so a literal
    // stretch cannot be shorter than three. One or two pixels go out as runs of length one.
    if (count < 3) {
      for (; x < end; ++x) {
        out.push_back(1);
        out.push_back(static_cast<uint8_t>(four ? row[x] << 4 : row[x]));
      }
      continue;
    }
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(count));
    size_t bytes = 0;
    // RLE4 packs two pixels into a byte, with a zero half after an odd last one. Five pixels take
    // 3 bytes, and the padding below makes that 4.
    for (size_t i = 0; i < count; i += four ? 2 : 1, ++bytes) {
      if (four) {
        out.push_back(static_cast<uint8_t>(row[x + i] << 4 | (i + 1 < count ? row[x + i + 1] : 0)));
      } else {
        out.push_back(static_cast<uint8_t>(row[x + i]));
      }
    }
    if (bytes & 1) out.push_back(0);
    x = end;
  }
}

}  // namespace

// Lays the file out as file header, info header, any masks, palette, gap and pixels. The pixel
// data is made before the headers because they record its size.
std::vector<uint8_t> build_bmp(const RgbImage& image, const BmpLayoutSpec& L) {
  std::vector<Rgb> palette;
  std::map<uint32_t, uint32_t> index_of;
  if (L.bits < 16) {
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < image.width; ++x) {
        Rgb c = pixel(image, x, y);
        uint32_t key = c.r << 16 | c.g << 8 | c.b;
        if (!index_of.count(key)) {
          index_of[key] = static_cast<uint32_t>(palette.size());
          palette.push_back(c);
        }
      }
    }
    // Pads the palette to the declared number of entries, or to the full 2^bits when none is
    // declared. A palette that is already larger is not cut.
    size_t entries = L.colours_used ? L.colours_used : (size_t{1} << L.bits);
    if (palette.size() < entries) palette.resize(entries);
  }
  const bool rle = L.compression == 1 || L.compression == 2;
  const uint32_t entry_size = L.header_size == 12 ? 3 : 4;
  const uint32_t header_size = L.header_size;
  // An unknown header size is still written into the size field, but the fields that follow are
  // those of the 40-byte header. This lets tests hand a reader sizes it does not know.
  const bool known = header_size == 12 || header_size == 40 || header_size == 52 || header_size == 56 ||
                     header_size == 108 || header_size == 124;
  const uint32_t body = known ? header_size : 40;
  // Only the 40-byte layout has its masks after the header: three for compression 3, four for
  // compression 6. Longer headers contain them.
  const uint32_t mask_bytes = body == 40 ? (L.compression == 3 ? 12 : L.compression == 6 ? 16 : 0) : 0;
  // For an 8-bit image with a 40-byte header, 256 entries and no gap this is 14 + 40 + 1024 =
  // 1078.
  const uint32_t offset = 14 + body + mask_bytes + static_cast<uint32_t>(palette.size()) * entry_size + L.gap;
  const uint32_t row_bytes = (static_cast<uint32_t>(image.width) * L.bits + 7) / 8;
  // Rows are padded to a multiple of four bytes: five 24-bit pixels take 15 bytes and a stride of
  // 16.
  const uint32_t stride = (row_bytes + 3) & ~3u;
  const std::array<uint32_t, 3> masks = pixel_masks(L);

  std::vector<uint8_t> pixels;
  for (int32_t i = 0; i < image.height; ++i) {
    // BMP rows run from the bottom up unless the file is marked top-down.
    int32_t y = L.top_down ? i : image.height - 1 - i;
    if (rle) {
      std::vector<uint32_t> indexes;
      for (int32_t x = 0; x < image.width; ++x) {
        Rgb c = pixel(image, x, y);
        indexes.push_back(index_of[c.r << 16 | c.g << 8 | c.b]);
      }
      rle_row(indexes, L.compression == 2, pixels);
      pixels.push_back(0);
      pixels.push_back(i + 1 < image.height ? 0 : 1);  // end of line, or of the bitmap
      continue;
    }
    // Starts at zero because the 1-bit and 4-bit cases OR their pixels in, and so that the row
    // padding is zero.
    std::vector<uint8_t> row(stride, 0);
    for (int32_t x = 0; x < image.width; ++x) {
      Rgb c = pixel(image, x, y);
      switch (L.bits) {
        // The leftmost pixel goes into the highest bit, and likewise into the upper half of the
        // byte in the 4-bit case.
        case 1: row[x / 8] |= static_cast<uint8_t>(index_of[c.r << 16 | c.g << 8 | c.b] << (7 - x % 8)); break;
        case 4: row[x / 2] |= static_cast<uint8_t>(index_of[c.r << 16 | c.g << 8 | c.b] << (x % 2 ? 0 : 4)); break;
        case 8: row[x] = static_cast<uint8_t>(index_of[c.r << 16 | c.g << 8 | c.b]); break;
        case 24:
          row[3 * x] = c.b;
          row[3 * x + 1] = c.g;
          row[3 * x + 2] = c.r;
          break;
        case 16:
        case 32: {
          if (L.bits == 32 && L.compression != 3 && L.compression != 6) {
            row[4 * x] = c.b;
            row[4 * x + 1] = c.g;
            row[4 * x + 2] = c.r;
            // This byte carries no colour here. As it is not zero, a reader that takes it for part
            // of the colour gives wrong pixels.
            row[4 * x + 3] = 0x77;
            break;
          }
          uint32_t v = mask_field(c.r, masks[0]) | mask_field(c.g, masks[1]) | mask_field(c.b, masks[2]);
          if (L.compression == 3 || L.compression == 6) {
            // Opaque sets the whole alpha field and varied makes it depend on position. With
            // neither, the alpha bits stay zero.
            if (L.alpha == BmpLayoutSpec::Alpha::opaque) v |= L.masks[3];
            if (L.alpha == BmpLayoutSpec::Alpha::varied)
              v |= mask_field(static_cast<uint8_t>(x * 31 + y * 17), L.masks[3]);
          }
          for (int k = 0; k < L.bits / 8; ++k) row[(L.bits / 8) * x + k] = static_cast<uint8_t>(v >> (8 * k));
          break;
        }
        default: break;
      }
    }
    pixels.insert(pixels.end(), row.begin(), row.end());
  }

  std::vector<uint8_t> f = {'B', 'M'};
  put32(f, offset + static_cast<uint32_t>(pixels.size()));
  put32(f, 0);
  put32(f, offset);
  put32(f, header_size);
  // The 12-byte header has 16-bit dimensions and ends after the bit depth, so compression, sizes
  // and colour count have no place in it.
  if (body == 12) {
    put16(f, image.width);
    put16(f, image.height);
    put16(f, 1);
    put16(f, L.bits);
  } else {
    put32(f, image.width);
    // A negative height is how BMP marks rows stored from the top down.
    put32(f, static_cast<uint32_t>(L.top_down ? -image.height : image.height));
    put16(f, 1);
    put16(f, L.bits);
    put32(f, L.compression);
    put32(f, static_cast<uint32_t>(pixels.size()));  // image size
    put32(f, 2835);
    put32(f, 2835);
    put32(f, L.colours_used);
    put32(f, 0);
    // From 52 bytes on the header itself holds the three colour masks, and from 56 the alpha mask
    // too: 40 + 3 * 4 = 52, and one more makes 56.
    if (body >= 52) {
      for (int c = 0; c < (body >= 56 ? 4 : 3); ++c) put32(f, L.masks[c]);
    }
    if (body >= 108) {
      put32(f, L.colour_space);
      // With the colour space field this adds 4 + 48 bytes, taking the header from 56 to 108.
      f.insert(f.end(), 36 + 12, 0);  // end points and gamma
    }
    if (body >= 124) {
      put32(f, 4);  // rendering intent
      put32(f, 0);  // profile offset
      put32(f, 0);  // profile size
      put32(f, 0);
    }
    if (mask_bytes) {
      for (uint32_t c = 0; c < mask_bytes / 4; ++c) put32(f, L.masks[c]);
    }
  }
  // Palette entries are stored blue first, with a fourth, zero byte except in the 12-byte header's
  // format.
  for (const Rgb& c : palette) {
    f.push_back(c.b);
    f.push_back(c.g);
    f.push_back(c.r);
    if (entry_size == 4) f.push_back(0);
  }
  // The gap is filled with non-zero bytes, so a reader that ignores the pixel offset in the header
  // takes them for pixels.
  f.insert(f.end(), L.gap, 0xA5);
  f.insert(f.end(), pixels.begin(), pixels.end());
  return f;
}

// Gives the pixels a reader should return for build_bmp's file. Palette and 24-bit files keep the
// colours exactly; the 16-bit and 32-bit ones keep what the masks let through.
RgbImage bmp_pixels(const RgbImage& image, const BmpLayoutSpec& L) {
  if (L.bits != 16 && L.bits != 32) return image;
  const std::array<uint32_t, 3> masks = pixel_masks(L);
  return make_image(image.width, image.height, [&](int32_t x, int32_t y) {
    const Rgb c = pixel(image, x, y);
    auto kept = [](uint8_t channel, uint32_t mask) -> uint8_t {
      const int n = std::popcount(mask);
      if (n == 0) return 0;
      // A field of eight or more bits holds the whole channel. A narrower one keeps its top bits,
      // repeated to fill the byte: with five bits, 200 becomes 25 and then 206.
      if (n >= 8) return channel;
      return repeat_bits(channel >> (8 - n), n);
    };
    return Rgb{kept(c.r, masks[0]), kept(c.g, masks[1]), kept(c.b, masks[2])};
  });
}

// Turns or mirrors a stored image the way its EXIF orientation asks for. Values outside 1 to 8
// return it unchanged.
RgbImage as_shown(const RgbImage& stored, int orientation) {
  enum class Side { top, bottom, left, right };
  struct Definition {
    Side first_row, first_column;
  };
  // Entry orientation - 1 tells on which side of the shown image the stored first row and first
  // column lie. Orientation 6 has them at the right and the top, a quarter turn clockwise.
  static constexpr Definition definitions[] = {
      {Side::top, Side::left}, {Side::top, Side::right}, {Side::bottom, Side::right}, {Side::bottom, Side::left},
      {Side::left, Side::top}, {Side::right, Side::top}, {Side::right, Side::bottom}, {Side::left, Side::bottom}};
  if (orientation < 1 || orientation > 8) return stored;
  const Definition& d = definitions[orientation - 1];
  // When the stored rows become columns, width and height change places.
  const bool turned = d.first_row == Side::left || d.first_row == Side::right;
  RgbImage out;
  out.width = turned ? stored.height : stored.width;
  out.height = turned ? stored.width : stored.height;
  out.pixels.resize(stored.pixels.size());
  // The row index grows away from the first row's side, the column index
  // away from the first column's.
  for (int32_t sy = 0; sy < stored.height; ++sy) {
    for (int32_t sx = 0; sx < stored.width; ++sx) {
      int32_t dx = 0, dy = 0;
      // Sets one of the two coordinates. A definition pairs a horizontal side with a vertical one,
      // so the two calls below set both. For orientation 6, a 4 x 2 image becomes 2 x 4 and its
      // first pixel lands at dx = 2 - 1 - 0 = 1, dy = 0.
      const auto place = [&](Side side, int32_t index) {
        switch (side) {
          case Side::top: dy = index; break;
          case Side::bottom: dy = out.height - 1 - index; break;
          case Side::left: dx = index; break;
          case Side::right: dx = out.width - 1 - index; break;
        }
      };
      place(d.first_row, sy);
      place(d.first_column, sx);
      const size_t from = (static_cast<size_t>(sy) * stored.width + sx) * 3;
      const size_t to = (static_cast<size_t>(dy) * out.width + dx) * 3;
      std::copy_n(stored.pixels.begin() + static_cast<ptrdiff_t>(from), 3,
                  out.pixels.begin() + static_cast<ptrdiff_t>(to));
    }
  }
  return out;
}

// Peak signal-to-noise ratio in decibels over all samples of all channels; higher means closer. If
// each sample is off by 5, the mean square error is 25 and the result about 34.2.
double psnr(const RgbImage& a, const RgbImage& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // The checks above record a failure but do not stop, so this keeps the loop from reading past
  // the shorter image and the mean from dividing by zero.
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0.0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    double d = double(a.pixels[i]) - double(b.pixels[i]);
    sum += d * d;
  }
  // Equal images would divide by zero below, so they get a fixed high value instead.
  if (sum == 0) return 99.0;
  double mse = sum / static_cast<double>(a.pixels.size());
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

RgbImage corpus_image(const std::string& name) {
  Result<RgbImage> image = read_bmp_file(std::string(TOLM_CORPUS_DIR) + "/" + name);
  EXPECT_TRUE(image.ok()) << image.message();
  return std::move(image).value();
}

std::vector<std::string> corpus_names() { return {"chelsea.bmp", "coffee.bmp", "astronaut.bmp"}; }

// Keeps the top left corner. Width and height must not exceed the image's, as pixel does not check
// its coordinates.
RgbImage crop(const RgbImage& image, int32_t width, int32_t height) {
  return make_image(width, height, [&](int32_t x, int32_t y) { return pixel(image, x, y); });
}

// The process id and test name in the path keep tests that run in parallel apart. Two objects
// within one test would get the same directory, and the second would empty it, so a test should
// hold one at a time.
TempDir::TempDir() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "tolm";
  // Names of parameterised tests contain slashes, which would otherwise create nested directories.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tolm-test-" + std::to_string(::getpid()) + "-" + name);
  // Clears what an earlier process with the same id may have left behind.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  path_ = dir.string();
}

TempDir::~TempDir() {
  // The overload that takes an error code does not throw for file system errors, which matters in
  // a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators copy raw bytes and skip no whitespace. A file that cannot be opened
  // gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tolm::test
