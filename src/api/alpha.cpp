// SPDX-License-Identifier: BSD-3-Clause
#include "api/alpha.h"

#include <algorithm>
#include <cmath>

#include "format/alpha_plane.h"

namespace tolm {

bool is_translucent(const RgbImage& image) {
  const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  if (image.width <= 0 || image.height <= 0 || image.alpha.size() != n) return false;
  return std::any_of(image.alpha.begin(), image.alpha.end(), [](uint8_t a) { return a != 255; });
}

std::vector<uint8_t> translucent_alpha(const ImageView& view) {
  if (view.layout != PixelLayout::rgba && view.layout != PixelLayout::bgra) return {};
  bool translucent = false;
  for (int32_t y = 0; y < view.height && !translucent; ++y) {
    const uint8_t* row = view.pixels + static_cast<ptrdiff_t>(y) * view.stride;
    for (int32_t x = 0; x < view.width; ++x) translucent |= row[4 * x + 3] != 255;
  }
  if (!translucent) return {};
  std::vector<uint8_t> alpha(static_cast<size_t>(view.width) * static_cast<size_t>(view.height));
  for (int32_t y = 0; y < view.height; ++y) {
    const uint8_t* row = view.pixels + static_cast<ptrdiff_t>(y) * view.stride;
    uint8_t* out = alpha.data() + static_cast<size_t>(y) * static_cast<size_t>(view.width);
    for (int32_t x = 0; x < view.width; ++x) out[x] = row[4 * x + 3];
  }
  return alpha;
}

namespace {

// One level of the pyramid: the mean visible colour over each cell and how
// much of the cell is visible (0..1).
struct Level {
  int32_t width = 0, height = 0;
  std::vector<float> colour;  // three per cell
  std::vector<float> weight;
};

// The level's colour at the position of a pixel of the level below,
// bilinearly between the four nearest cells.
void sample(const Level& l, int32_t x, int32_t y, float out[3]) {
  const float fx = std::clamp((static_cast<float>(x) + 0.5f) / 2.0f - 0.5f, 0.0f, static_cast<float>(l.width - 1));
  const float fy = std::clamp((static_cast<float>(y) + 0.5f) / 2.0f - 0.5f, 0.0f, static_cast<float>(l.height - 1));
  const auto x0 = static_cast<int32_t>(fx), y0 = static_cast<int32_t>(fy);
  const int32_t x1 = std::min(x0 + 1, l.width - 1), y1 = std::min(y0 + 1, l.height - 1);
  const float ax = fx - static_cast<float>(x0), ay = fy - static_cast<float>(y0);
  const auto at = [&l](int32_t cx, int32_t cy, int c) {
    return l.colour[(static_cast<size_t>(cy) * static_cast<size_t>(l.width) + static_cast<size_t>(cx)) * 3 +
                    static_cast<size_t>(c)];
  };
  for (int c = 0; c < 3; ++c) {
    const float top = at(x0, y0, c) + (at(x1, y0, c) - at(x0, y0, c)) * ax;
    const float bottom = at(x0, y1, c) + (at(x1, y1, c) - at(x0, y1, c)) * ax;
    out[c] = top + (bottom - top) * ay;
  }
}

}  // namespace

void fill_transparent(RgbImage& image, const std::vector<uint8_t>& alpha) {
  const int32_t w = image.width, h = image.height;
  if (std::none_of(alpha.begin(), alpha.end(), [](uint8_t a) { return a == 0; })) return;
  if (std::all_of(alpha.begin(), alpha.end(), [](uint8_t a) { return a == 0; })) return;
  // Pull: each level from the one below (the first from the image).
  std::vector<Level> levels;
  int32_t lw = w, lh = h;
  while (lw > 1 || lh > 1) {
    const int32_t cw = (lw + 1) / 2, ch = (lh + 1) / 2;
    Level next{cw, ch, std::vector<float>(static_cast<size_t>(cw) * static_cast<size_t>(ch) * 3),
               std::vector<float>(static_cast<size_t>(cw) * static_cast<size_t>(ch))};
    const Level* below = levels.empty() ? nullptr : &levels.back();
    for (int32_t y = 0; y < ch; ++y) {
      for (int32_t x = 0; x < cw; ++x) {
        float sum[3] = {0, 0, 0}, weight = 0;
        for (int32_t dy = 0; dy < 2; ++dy) {
          for (int32_t dx = 0; dx < 2; ++dx) {
            const int32_t sx = 2 * x + dx, sy = 2 * y + dy;
            if (sx >= lw || sy >= lh) continue;
            const size_t i = static_cast<size_t>(sy) * static_cast<size_t>(lw) + static_cast<size_t>(sx);
            const float wt = below ? below->weight[i] : (alpha[i] != 0 ? 1.0f : 0.0f);
            for (int c = 0; c < 3; ++c) {
              sum[c] += wt * (below ? below->colour[i * 3 + static_cast<size_t>(c)]
                                    : static_cast<float>(image.pixels[i * 3 + static_cast<size_t>(c)]));
            }
            weight += wt;
          }
        }
        const size_t o = static_cast<size_t>(y) * static_cast<size_t>(cw) + static_cast<size_t>(x);
        for (int c = 0; c < 3; ++c) next.colour[o * 3 + static_cast<size_t>(c)] = weight > 0 ? sum[c] / weight : 0;
        next.weight[o] = std::min(weight, 1.0f);
      }
    }
    levels.push_back(std::move(next));
    lw = cw;
    lh = ch;
  }
  // Push: each level's partly hidden cells blend in the level above.
  for (size_t k = levels.size() - 1; k-- > 0;) {
    Level& l = levels[k];
    for (int32_t y = 0; y < l.height; ++y) {
      for (int32_t x = 0; x < l.width; ++x) {
        const size_t o = static_cast<size_t>(y) * static_cast<size_t>(l.width) + static_cast<size_t>(x);
        if (l.weight[o] >= 1.0f) continue;
        float above[3];
        sample(levels[k + 1], x, y, above);
        for (int c = 0; c < 3; ++c) {
          float& v = l.colour[o * 3 + static_cast<size_t>(c)];
          v = v * l.weight[o] + above[c] * (1.0f - l.weight[o]);
        }
      }
    }
  }
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
      if (alpha[i] != 0) continue;
      float v[3];
      sample(levels[0], x, y, v);
      for (int c = 0; c < 3; ++c) {
        image.pixels[i * 3 + static_cast<size_t>(c)] = static_cast<uint8_t>(std::clamp(std::lround(v[c]), 0L, 255L));
      }
    }
  }
}

ExtensionChunk alpha_chunk(const std::vector<uint8_t>& plane, int32_t plane_width, int32_t width, int32_t height) {
  return {chunk_alpha, encode_alpha_plane(plane.data(), width, height, plane_width)};
}

void insert_alpha_chunk(std::vector<ExtensionChunk>& chunks, ExtensionChunk alpha) {
  auto at = chunks.end();
  if (!chunks.empty() && chunks.back().type == chunk_size) --at;
  chunks.insert(at, std::move(alpha));
}

std::vector<uint8_t> decode_file_alpha(ByteView file, FileMetadata& metadata) {
  if (!metadata.alpha) return {};
  for (const ChunkInfo& c : metadata.chunks) {
    if (c.type != "ALPH" || !c.intact) continue;
    std::vector<uint8_t> plane(static_cast<size_t>(metadata.width) * static_cast<size_t>(metadata.height));
    const AlphaRead r = decode_alpha_plane(file.data + c.offset + 8, c.length, metadata.width, metadata.height,
                                           plane.data(), metadata.width);
    if (r == AlphaRead::ok) return plane;
    metadata.damage.push_back("chunk ALPH at byte " + std::to_string(c.offset) + ": " + alpha_read_message(r) +
                              "; the image is decoded without it");
    break;
  }
  metadata.alpha = false;
  return {};
}

}  // namespace tolm
