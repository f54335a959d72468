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

// Where each pixel of a level of `fine` pixels across (or down) lies on the
// level above, of `coarse`: the two nearest cells and the weight of the
// second, bilinearly.
struct Taps {
  std::vector<int32_t> first, second;
  std::vector<float> weight;
};

Taps taps_of(int32_t fine, int32_t coarse) {
  Taps t;
  t.first.resize(static_cast<size_t>(fine));
  t.second.resize(static_cast<size_t>(fine));
  t.weight.resize(static_cast<size_t>(fine));
  for (int32_t i = 0; i < fine; ++i) {
    const float f = std::clamp((static_cast<float>(i) + 0.5f) / 2.0f - 0.5f, 0.0f, static_cast<float>(coarse - 1));
    const auto i0 = static_cast<int32_t>(f);
    t.first[static_cast<size_t>(i)] = i0;
    t.second[static_cast<size_t>(i)] = std::min(i0 + 1, coarse - 1);
    t.weight[static_cast<size_t>(i)] = f - static_cast<float>(i0);
  }
  return t;
}

// The colour of a level at pixel x of a row of the level below, given the
// level's two rows around that row and their blend.
inline void sample(const Taps& across, size_t x, const float* top, const float* bottom, float ay, float out[3]) {
  const auto x0 = static_cast<size_t>(across.first[x]) * 3, x1 = static_cast<size_t>(across.second[x]) * 3;
  const float ax = across.weight[x];
  for (size_t c = 0; c < 3; ++c) {
    const float t = top[x0 + c] + (top[x1 + c] - top[x0 + c]) * ax;
    const float b = bottom[x0 + c] + (bottom[x1 + c] - bottom[x0 + c]) * ax;
    out[c] = t + (b - t) * ay;
  }
}

// Calls put(x, colour) for every pixel x of row y of a level of `width`
// pixels whose colour comes from the level above, where `hidden(x)` says.
template <class Hidden, class Put>
void push_row(const Level& above, const Taps& across, const Taps& down, int32_t y, int32_t width, const Hidden& hidden,
              const Put& put) {
  const size_t row = static_cast<size_t>(above.width) * 3;
  const float* top = above.colour.data() + static_cast<size_t>(down.first[static_cast<size_t>(y)]) * row;
  const float* bottom = above.colour.data() + static_cast<size_t>(down.second[static_cast<size_t>(y)]) * row;
  const float ay = down.weight[static_cast<size_t>(y)];
  for (int32_t x = 0; x < width; ++x) {
    if (!hidden(static_cast<size_t>(x))) continue;
    float v[3];
    sample(across, static_cast<size_t>(x), top, bottom, ay, v);
    put(static_cast<size_t>(x), v);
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
            if (wt == 0.0f) continue;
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
  // Push: each level's partly hidden cells blend in the level above, and
  // every hidden pixel of the image takes the first level's colour.
  for (size_t k = levels.size() - 1; k-- > 0;) {
    Level& l = levels[k];
    const Level& above = levels[k + 1];
    const Taps across = taps_of(l.width, above.width), down = taps_of(l.height, above.height);
    for (int32_t y = 0; y < l.height; ++y) {
      const size_t at = static_cast<size_t>(y) * static_cast<size_t>(l.width);
      push_row(
          above, across, down, y, l.width, [&](size_t x) { return l.weight[at + x] < 1.0f; },
          [&](size_t x, const float v[3]) {
            const float seen = l.weight[at + x];
            for (size_t c = 0; c < 3; ++c) {
              float& mine = l.colour[(at + x) * 3 + c];
              mine = mine * seen + v[c] * (1.0f - seen);
            }
          });
    }
  }
  const Taps across = taps_of(w, levels[0].width), down = taps_of(h, levels[0].height);
  for (int32_t y = 0; y < h; ++y) {
    const size_t at = static_cast<size_t>(y) * static_cast<size_t>(w);
    push_row(
        levels[0], across, down, y, w, [&](size_t x) { return alpha[at + x] == 0; },
        [&](size_t x, const float v[3]) {
          for (size_t c = 0; c < 3; ++c) {
            // Rounded to the nearest; the values lie in 0..255 already.
            image.pixels[(at + x) * 3 + c] = static_cast<uint8_t>(std::clamp(v[c], 0.0f, 255.0f) + 0.5f);
          }
        });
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
