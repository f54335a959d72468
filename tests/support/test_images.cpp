#include "support/test_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

namespace tolm::test {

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

RgbImage make_pattern_image(int32_t width, int32_t height, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  const double cx = width * 0.6, cy = height * 0.4;
  return make_image(width, height, [&](int32_t x, int32_t y) {
    double d = std::hypot(x - cx, y - cy);
    int ring = (static_cast<int>(d / 7.0) & 1) ? 60 : 0;
    int r = static_cast<int>(40 + 150.0 * x / width) + ring + noise(rng);
    int g = static_cast<int>(30 + 180.0 * y / height) + noise(rng);
    int b = (x / 9 + y / 5) % 3 == 0 ? 200 : 70 + noise(rng);
    auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    return Rgb{clamp(r), clamp(g), clamp(b)};
  });
}

Rgb pixel(const RgbImage& image, int32_t x, int32_t y) {
  const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 3];
  return {p[0], p[1], p[2]};
}

namespace {
void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}
}  // namespace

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
    size_t entries = L.colours_used ? L.colours_used : (size_t{1} << L.bits);
    if (palette.size() < entries) palette.resize(entries);
  }
  const uint32_t entry_size = L.header_size == 12 ? 3 : 4;
  const uint32_t header_size = L.header_size;
  const uint32_t body = header_size == 12 ? 12 : 40;
  const uint32_t offset = 14 + body + static_cast<uint32_t>(palette.size()) * entry_size + L.gap;
  const uint32_t row_bytes = (static_cast<uint32_t>(image.width) * L.bits + 7) / 8;
  const uint32_t stride = (row_bytes + 3) & ~3u;

  std::vector<uint8_t> f = {'B', 'M'};
  put32(f, offset + stride * image.height);
  put32(f, 0);
  put32(f, offset);
  put32(f, header_size);
  if (body == 12) {
    put16(f, image.width);
    put16(f, image.height);
    put16(f, 1);
    put16(f, L.bits);
  } else {
    put32(f, image.width);
    put32(f, static_cast<uint32_t>(L.top_down ? -image.height : image.height));
    put16(f, 1);
    put16(f, L.bits);
    put32(f, 0);                      // compression
    put32(f, stride * image.height);  // image size
    put32(f, 2835);
    put32(f, 2835);
    put32(f, L.colours_used);
    put32(f, 0);
  }
  for (const Rgb& c : palette) {
    f.push_back(c.b);
    f.push_back(c.g);
    f.push_back(c.r);
    if (entry_size == 4) f.push_back(0);
  }
  f.insert(f.end(), L.gap, 0xA5);
  for (int32_t i = 0; i < image.height; ++i) {
    int32_t y = L.top_down ? i : image.height - 1 - i;
    std::vector<uint8_t> row(stride, 0);
    for (int32_t x = 0; x < image.width; ++x) {
      Rgb c = pixel(image, x, y);
      switch (L.bits) {
        case 1: row[x / 8] |= static_cast<uint8_t>(index_of[c.r << 16 | c.g << 8 | c.b] << (7 - x % 8)); break;
        case 4: row[x / 2] |= static_cast<uint8_t>(index_of[c.r << 16 | c.g << 8 | c.b] << (x % 2 ? 0 : 4)); break;
        case 8: row[x] = static_cast<uint8_t>(index_of[c.r << 16 | c.g << 8 | c.b]); break;
        case 16: {
          uint32_t v = (c.r >> 3) << 10 | (c.g >> 3) << 5 | (c.b >> 3);
          row[2 * x] = static_cast<uint8_t>(v);
          row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
          break;
        }
        case 24:
          row[3 * x] = c.b;
          row[3 * x + 1] = c.g;
          row[3 * x + 2] = c.r;
          break;
        case 32:
          row[4 * x] = c.b;
          row[4 * x + 1] = c.g;
          row[4 * x + 2] = c.r;
          row[4 * x + 3] = 0x77;
          break;
        default: break;
      }
    }
    f.insert(f.end(), row.begin(), row.end());
  }
  return f;
}

double psnr(const RgbImage& a, const RgbImage& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0.0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    double d = double(a.pixels[i]) - double(b.pixels[i]);
    sum += d * d;
  }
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

RgbImage crop(const RgbImage& image, int32_t width, int32_t height) {
  return make_image(width, height, [&](int32_t x, int32_t y) { return pixel(image, x, y); });
}

TempDir::TempDir() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "tolm";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tolm-test-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  path_ = dir.string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tolm::test
