// SPDX-License-Identifier: BSD-3-Clause
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "imageio/bmp.h"
#include "imageio/image_limits.h"
#include "io/little_endian.h"
#include "io/memory.h"
#include "io/pages.h"
#include "io/tasks.h"

namespace tolm {
namespace {

constexpr uint32_t bi_rgb = 0, bi_rle8 = 1, bi_rle4 = 2, bi_bitfields = 3, bi_alphabitfields = 6;

struct PaletteEntry {
  uint8_t r = 0, g = 0, b = 0;
};

// One colour channel of a 16- or 32-bit pixel: its bits and where they are.
struct ChannelMask {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  // The channel of pixel value v, widened to 8 bits by repeating its bits
  // (so that 0 stays 0 and all ones become 255) or narrowed to its top 8.
  uint8_t extract(uint32_t v) const {
    if (bits == 0) return 0;
    const uint32_t f = (v & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(f >> (bits - 8));
    uint32_t r = f << (8 - bits);
    for (int s = bits; s < 8; s += bits) r |= r >> s;
    return static_cast<uint8_t>(r);
  }
};

bool make_mask(uint32_t mask, ChannelMask& out) {
  out = {};
  out.mask = mask;
  if (mask == 0) return true;
  out.shift = std::countr_zero(mask);
  const uint32_t field = mask >> out.shift;
  out.bits = std::popcount(field);
  return (field & (field + 1)) == 0;  // one run of ones
}

struct BmpLayout {
  uint32_t pixel_offset = 0;
  uint32_t header_size = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool top_down = false;
  // The image row a file row holds, the first stored first; the mapping is
  // its own inverse, so it gives a row's place in the file too.
  int64_t image_row(int64_t file_row) const { return top_down ? file_row : height - 1 - file_row; }
  uint32_t planes = 0;
  uint32_t bits = 0;
  uint32_t compression = bi_rgb;
  uint32_t colours_used = 0;
  uint32_t entry_size = 0;  // bytes per palette entry in the file
  uint32_t mask_bytes = 0;  // bit-field masks stored after a 40-byte header
  std::array<uint32_t, 3> masks{};
  uint32_t alpha_mask = 0;  // of bit-field pixels, where the header has one
  bool icc_profile = false;
  // An embedded profile: where it lies in the file and its size.
  uint64_t profile_offset = 0;
  uint32_t profile_size = 0;
};

// The colour-space types of the 124-byte header that name a profile, one
// embedded in the file and one in a file of its own.
constexpr uint32_t profile_embedded = 0x4D424544, profile_linked = 0x4C494E4B;

std::string compression_name(uint32_t compression) {
  switch (compression) {
    case 4: return "4 (embedded JPEG)";
    case 5: return "5 (embedded PNG)";
    default: return std::to_string(compression);
  }
}

Status parse_headers(ChunkReader& in, BmpLayout& L) {
  uint8_t head[18];
  if (!in.read(head, 2) || head[0] != 'B' || head[1] != 'M')
    return Status::error(StatusCode::corrupt_data, "not a BMP file");
  if (!in.read(head + 2, 16))
    return Status::error(StatusCode::corrupt_data, "not a BMP file: it ends inside its header");
  L.pixel_offset = get_le32(head + 10);
  L.header_size = get_le32(head + 14);
  uint8_t info[120] = {};
  if (L.header_size == 12) {
    if (!in.read(info, 8))
      return Status::error(StatusCode::corrupt_data, "truncated BMP file: it ends inside its header");
    L.width = get_le16(info);
    L.height = get_le16(info + 2);
    L.planes = get_le16(info + 4);
    L.bits = get_le16(info + 6);
    L.entry_size = 3;
  } else if (L.header_size == 40 || L.header_size == 52 || L.header_size == 56 || L.header_size == 108 ||
             L.header_size == 124) {
    // The later header generations extend the 40-byte one: masks, then
    // colour-space fields, which are ignored.
    if (!in.read(info, L.header_size - 4))
      return Status::error(StatusCode::corrupt_data, "truncated BMP file: it ends inside its header");
    L.width = static_cast<int32_t>(get_le32(info));
    int64_t h = static_cast<int32_t>(get_le32(info + 4));
    L.top_down = h < 0;
    L.height = h < 0 ? -h : h;
    L.planes = get_le16(info + 8);
    L.bits = get_le16(info + 10);
    L.compression = get_le32(info + 12);
    L.colours_used = get_le32(info + 28);
    L.entry_size = 4;
    if (L.header_size == 124) {
      const uint32_t colour_space = get_le32(info + 52);
      L.icc_profile = colour_space == profile_embedded || colour_space == profile_linked;
      if (colour_space == profile_embedded) {
        // Counted from the start of the info header, which follows the
        // 14-byte file header.
        L.profile_offset = 14 + uint64_t{get_le32(info + 108)};
        L.profile_size = get_le32(info + 112);
      }
    }
    if (L.compression == bi_bitfields || L.compression == bi_alphabitfields) {
      uint8_t masks[16];
      const uint8_t* m = info + 36;
      if (L.header_size == 40) {
        L.mask_bytes = L.compression == bi_bitfields ? 12 : 16;
        if (!in.read(masks, L.mask_bytes))
          return Status::error(StatusCode::corrupt_data, "truncated BMP file: it ends inside its header");
        m = masks;
      }
      for (int c = 0; c < 3; ++c) L.masks[c] = get_le32(m + 4 * c);
      if (L.header_size >= 56 || L.mask_bytes == 16) L.alpha_mask = get_le32(m + 12);
    } else if (L.compression != bi_rgb && L.compression != bi_rle8 && L.compression != bi_rle4) {
      return Status::error(StatusCode::unsupported,
                           "unsupported BMP compression " + compression_name(L.compression) +
                               ": the BMP files read are uncompressed, run-length coded or with bit fields");
    }
  } else {
    return Status::error(StatusCode::unsupported, "unsupported BMP header size " + std::to_string(L.header_size) +
                                                      ": the header sizes read are 12, 40, 52, 56, 108 and 124 bytes");
  }
  if (L.planes != 1)
    return Status::error(StatusCode::unsupported,
                         "unsupported BMP plane count " + std::to_string(L.planes) + ": it must be 1");
  switch (L.bits) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32: break;
    default:
      return Status::error(StatusCode::unsupported, "unsupported BMP depth of " + std::to_string(L.bits) +
                                                        " bits per pixel: the depths read are 1, 4, 8, 16, 24 and 32");
  }
  if ((L.compression == bi_rle8 && L.bits != 8) || (L.compression == bi_rle4 && L.bits != 4)) {
    return Status::error(StatusCode::corrupt_data, "invalid BMP file: run-length compression " +
                                                       std::to_string(L.compression) + " with " +
                                                       std::to_string(L.bits) + " bits per pixel");
  }
  if ((L.compression == bi_bitfields || L.compression == bi_alphabitfields) && L.bits != 16 && L.bits != 32) {
    return Status::error(StatusCode::corrupt_data,
                         "invalid BMP file: bit-field masks with " + std::to_string(L.bits) + " bits per pixel");
  }
  if (L.width <= 0 || L.height == 0) {
    return Status::error(StatusCode::corrupt_data,
                         "invalid BMP image size " + std::to_string(L.width) + " x " + std::to_string(L.height));
  }
  return check_image_size("BMP", L.width, L.height, 0);
}

// Reads the run-length coded pixels of an RLE8 or RLE4 file. Pixels the
// codes skip (by a move or an early end) keep palette entry 0.
Status read_rle(ChunkReader& in, const BmpLayout& L, const std::array<PaletteEntry, 256>& palette,
                uint64_t palette_entries, RgbImage& image) {
  const int64_t width = L.width, height = L.height;
  auto colour = [&](uint32_t index) { return index < palette_entries ? palette[index] : PaletteEntry{}; };
  const PaletteEntry background = colour(0);
  for (size_t i = 0; i < image.pixels.size(); i += 3) {
    image.pixels[i] = background.r;
    image.pixels[i + 1] = background.g;
    image.pixels[i + 2] = background.b;
  }
  const bool four = L.compression == bi_rle4;
  int64_t x = 0, y = 0;  // y counts file rows, the first one stored first
  auto put = [&](uint32_t index) {
    if (x < width && y < height) {
      const int64_t row = L.image_row(y);
      uint8_t* p =
          image.pixels.data() + (static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
      const PaletteEntry e = colour(index);
      p[0] = e.r;
      p[1] = e.g;
      p[2] = e.b;
    }
    ++x;
  };
  uint8_t pair[2];
  uint8_t literal[256];
  while (y < height) {
    if (!in.read(pair, 2)) {
      return Status::error(StatusCode::corrupt_data,
                           "truncated BMP file: its run-length data ends before the end of the image");
    }
    if (pair[0] > 0) {
      for (int i = 0; i < pair[0]; ++i) put(four ? (i & 1 ? pair[1] & 15 : pair[1] >> 4) : pair[1]);
      continue;
    }
    switch (pair[1]) {
      case 0:  // end of line
        x = 0;
        ++y;
        break;
      case 1:  // end of bitmap
        return Status();
      case 2:  // move right and up
        if (!in.read(pair, 2)) {
          return Status::error(StatusCode::corrupt_data,
                               "truncated BMP file: its run-length data ends before the end of the image");
        }
        x += pair[0];
        y += pair[1];
        break;
      default: {  // a literal run, padded to an even number of bytes
        const int count = pair[1];
        const size_t bytes = static_cast<size_t>(four ? (count + 1) / 2 : count);
        if (!in.read(literal, bytes + (bytes & 1))) {
          return Status::error(StatusCode::corrupt_data,
                               "truncated BMP file: its run-length data ends before the end of the image");
        }
        for (int i = 0; i < count; ++i) put(four ? (i & 1 ? literal[i / 2] & 15 : literal[i / 2] >> 4) : literal[i]);
        break;
      }
    }
  }
  return Status();
}

// Where the uncompressed pixel rows lie and how each one reads.
struct PixelRows {
  const BmpLayout& L;
  const std::array<ChannelMask, 3>& masks;
  const std::array<PaletteEntry, 256>& palette;
  uint64_t palette_entries = 0;
  uint64_t row_bytes = 0;  // the bytes of a row's pixels
  uint64_t stride = 0;     // from one row to the next
  uint64_t first_row = 0;  // the file offset of the row stored first
  ChannelMask alpha{};     // of bit-field pixels; no bits when there is none

  // Notes in `seen` whether a row holds alpha below full (1) and alpha
  // above zero (2), and puts the row's alpha, widened to 8 bits, in `out`.
  void scan_alpha(const uint8_t* src, uint8_t& seen, uint8_t* out) const {
    const size_t w = static_cast<size_t>(L.width);
    const uint32_t full = alpha.mask >> alpha.shift;
    for (size_t x = 0; x < w; ++x) {
      const uint32_t v = L.bits == 16 ? get_le16(src + 2 * x) : get_le32(src + 4 * x);
      const uint32_t a = (v & alpha.mask) >> alpha.shift;
      seen |= static_cast<uint8_t>((a != full ? 1 : 0) | (a != 0 ? 2 : 0));
      out[x] = alpha.extract(v);
    }
  }

  // Converts a row as it stands in the file into the image's RGB row.
  void convert(const uint8_t* src, uint8_t* out) const {
    const size_t w = static_cast<size_t>(L.width);
    auto put_index = [&](size_t x, uint32_t index) {
      PaletteEntry e = index < palette_entries && index < palette.size() ? palette[index] : PaletteEntry{};
      out[3 * x] = e.r;
      out[3 * x + 1] = e.g;
      out[3 * x + 2] = e.b;
    };
    switch (L.bits) {
      case 1:
        for (size_t x = 0; x < w; ++x) put_index(x, (src[x >> 3] >> (7 - (x & 7))) & 1);
        break;
      case 4:
        for (size_t x = 0; x < w; ++x) put_index(x, (x & 1) ? src[x >> 1] & 15 : src[x >> 1] >> 4);
        break;
      case 8:
        for (size_t x = 0; x < w; ++x) put_index(x, src[x]);
        break;
      case 16:
        for (size_t x = 0; x < w; ++x) {
          const uint32_t v = get_le16(src + 2 * x);
          for (int c = 0; c < 3; ++c) out[3 * x + c] = masks[c].extract(v);
        }
        break;
      case 24:
        for (size_t x = 0; x < w; ++x) {
          out[3 * x] = src[3 * x + 2];
          out[3 * x + 1] = src[3 * x + 1];
          out[3 * x + 2] = src[3 * x];
        }
        break;
      case 32:
        if (masks[0].mask == 0xFF0000 && masks[1].mask == 0xFF00 && masks[2].mask == 0xFF) {
          for (size_t x = 0; x < w; ++x) {
            out[3 * x] = src[4 * x + 2];
            out[3 * x + 1] = src[4 * x + 1];
            out[3 * x + 2] = src[4 * x];
          }
        } else {
          for (size_t x = 0; x < w; ++x) {
            const uint32_t v = get_le32(src + 4 * x);
            for (int c = 0; c < 3; ++c) out[3 * x + c] = masks[c].extract(v);
          }
        }
        break;
    }
  }
};

// Bytes of pixel data a thread is worth starting for.
constexpr uint64_t bytes_per_reading_thread = uint64_t{1} << 19;
constexpr int populating_threads = 4;

// Reads and converts the uncompressed rows, in bands of rows on up to
// `threads` threads: each band reads its rows at their offsets in the file
// (or straight from memory), so the bands need no order. The sizes have been
// checked against the file's: a read that still comes up short (the file
// shrank) fails the read.
Result<RgbImage> read_rows(const ChunkReader& in, const PixelRows& rows, const ReadOptions& options, int threads,
                           bool& translucent) {
  const int64_t height = rows.L.height;
  const size_t out_row = static_cast<size_t>(rows.L.width) * 3;
  const uint64_t data_bytes = static_cast<uint64_t>(height) * rows.stride;
  const auto bands = static_cast<size_t>(std::clamp<uint64_t>(
      std::min<uint64_t>(data_bytes / bytes_per_reading_thread, static_cast<uint64_t>(std::max(threads, 1))), 1,
      static_cast<uint64_t>(height)));
  // Each band reads through a buffer of at least one row and some 64 KiB.
  const uint8_t* memory = in.memory();
  const uint64_t piece_rows = std::max<uint64_t>(1, ChunkReader::chunk_size / rows.stride);
  const size_t buffer_bytes = memory ? 0 : static_cast<size_t>((piece_rows - 1) * rows.stride + rows.row_bytes);
  TOLM_RETURN_IF_ERROR(
      check_memory(rows.L.width * static_cast<uint64_t>(height) * 3 + bands * buffer_bytes, options.memory_limit));
  RgbImage image;
  image.width = static_cast<int32_t>(rows.L.width);
  image.height = static_cast<int32_t>(height);
  std::unique_ptr<uint8_t[]> buffers;  // not cleared: each band reads into its own before use
  const size_t pixel_bytes = out_row * static_cast<size_t>(height);
  try {
    image.pixels.reserve(pixel_bytes);
    if (buffer_bytes > 0) buffers.reset(new uint8_t[bands * buffer_bytes]);
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  auto band_rows = [&](size_t k, int64_t& first, int64_t& end) {
    first = static_cast<int64_t>(static_cast<uint64_t>(height) * k / bands);
    end = static_cast<int64_t>(static_cast<uint64_t>(height) * (k + 1) / bands);
  };
  // The system zeroes the image's fresh pages as they are first touched,
  // which would all fall to the thread that sizes the image: done band by
  // band on a few threads first (more gain nothing: they wait on each
  // other in the system), it takes a fraction of the time.
  WorkerPool pool(static_cast<int>(bands));
  if (bands > 1) {
    pool.run(
        bands,
        [&](size_t k) {
          int64_t first, end;
          band_rows(k, first, end);
          populate_pages(image.pixels.data() + static_cast<size_t>(first) * out_row,
                         static_cast<size_t>(end - first) * out_row);
        },
        populating_threads);
  }
  image.pixels.resize(pixel_bytes);

  std::vector<uint8_t> failed(bands, 0), alpha_seen(bands, 0);
  if (rows.alpha.bits) image.alpha.resize(pixel_bytes / 3);
  pool.run(bands, [&](size_t k) {
    int64_t first, end;
    band_rows(k, first, end);
    uint8_t* buffer = memory ? nullptr : buffers.get() + k * buffer_bytes;
    for (int64_t i = first; i < end;) {
      // File rows i .. i + n - 1, the padding after the last one not read:
      // the last row's may be missing from the file.
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(piece_rows), end - i);
      const uint64_t at = rows.first_row + static_cast<uint64_t>(i) * rows.stride;
      const uint64_t bytes = static_cast<uint64_t>(n - 1) * rows.stride + rows.row_bytes;
      const uint8_t* piece = memory ? memory + at : buffer;
      if (!memory && !in.read_at(at, buffer, static_cast<size_t>(bytes))) {
        failed[k] = 1;
        return;
      }
      for (int64_t r = 0; r < n; ++r) {
        const int64_t file_row = i + r;
        const int64_t dest_row = rows.L.image_row(file_row);
        const uint8_t* src = piece + static_cast<size_t>(r) * rows.stride;
        rows.convert(src, image.pixels.data() + static_cast<size_t>(dest_row) * out_row);
        if (rows.alpha.bits) {
          rows.scan_alpha(src, alpha_seen[k], image.alpha.data() + static_cast<size_t>(dest_row) * (out_row / 3));
        }
      }
      i += n;
    }
  });
  for (uint8_t f : failed) {
    if (f) return Status::error(StatusCode::corrupt_data, "truncated BMP file: it ends before its pixel data does");
  }
  // Writers that do not fill the alpha field leave it zero in every pixel:
  // such a file is taken as opaque.
  uint8_t seen = 0;
  for (uint8_t a : alpha_seen) seen |= a;
  translucent = seen == 3;
  if (!translucent) image.alpha = {};
  return image;
}

}  // namespace

namespace {

// What the headers and the palette say, checked against the file's size.
struct BmpFile {
  BmpLayout L;
  std::array<ChannelMask, 3> masks;
  ChannelMask alpha;
  std::array<PaletteEntry, 256> palette{};
  uint64_t palette_entries = 0;
  uint64_t row_bytes = 0, stride = 0;
  bool rle = false;

  PixelRows rows() const {
    return PixelRows{L, masks, palette, palette_entries, row_bytes, stride, L.pixel_offset, alpha};
  }
};

// Reads the headers and the palette, leaving `in` at the pixel data.
Status read_headers(ChunkReader& in, const ReadOptions& options, BmpFile& f) {
  BmpLayout& L = f.L;
  TOLM_RETURN_IF_ERROR(parse_headers(in, L));
  TOLM_RETURN_IF_ERROR(check_image_size("BMP", L.width, L.height, options));
  f.rle = L.compression == bi_rle8 || L.compression == bi_rle4;

  std::array<ChannelMask, 3>& masks = f.masks;
  if (L.compression == bi_bitfields || L.compression == bi_alphabitfields) {
    // The alpha is only looked at, never needed: a mask that is not one run
    // of bits, or lies beyond a 16-bit pixel, leaves the file read as opaque
    // rather than refused.
    if (!make_mask(L.alpha_mask, f.alpha) || (L.bits == 16 && L.alpha_mask > 0xFFFF)) f.alpha = {};
    for (int c = 0; c < 3; ++c) {
      if (!make_mask(L.masks[c], masks[c]) || (L.bits == 16 && L.masks[c] > 0xFFFF)) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", L.masks[c]);
        return Status::error(StatusCode::corrupt_data, std::string("invalid BMP bit-field mask ") + text + " for " +
                                                           std::to_string(L.bits) + "-bit pixels");
      }
    }
  } else if (L.bits == 16) {
    (void)make_mask(0x7C00, masks[0]), (void)make_mask(0x03E0, masks[1]), (void)make_mask(0x001F, masks[2]);
  } else {
    (void)make_mask(0xFF0000, masks[0]), (void)make_mask(0xFF00, masks[1]), (void)make_mask(0xFF, masks[2]);
    // The fourth byte of a 32-bit pixel is alpha, by the same rule as an
    // alpha field: all zero is a writer that never filled it.
    if (L.bits == 32) (void)make_mask(0xFF000000u, f.alpha);
  }

  // Everything the pixels need is checked against the file's size before any
  // buffer sized from the header is allocated.
  if (L.bits < 16) f.palette_entries = L.colours_used ? L.colours_used : 1u << L.bits;
  const uint64_t palette_entries = f.palette_entries;
  const uint64_t headers_end =
      14 + static_cast<uint64_t>(L.header_size) + L.mask_bytes + palette_entries * L.entry_size;
  if (L.pixel_offset < headers_end) {
    return Status::error(StatusCode::corrupt_data, "invalid BMP file: its pixel data offset " +
                                                       std::to_string(L.pixel_offset) +
                                                       " lies inside the headers or the palette");
  }
  f.row_bytes = (static_cast<uint64_t>(L.width) * L.bits + 7) / 8;
  f.stride = (f.row_bytes + 3) & ~uint64_t{3};
  if (!f.rle) {
    const uint64_t pixels_end = L.pixel_offset + (static_cast<uint64_t>(L.height) - 1) * f.stride + f.row_bytes;
    if (pixels_end > in.size())
      return Status::error(StatusCode::corrupt_data, "truncated BMP file: it ends before its pixel data does");
  } else if (L.pixel_offset >= in.size()) {
    return Status::error(StatusCode::corrupt_data, "truncated BMP file: it ends before its pixel data does");
  }

  const uint64_t stored_entries = std::min<uint64_t>(palette_entries, f.palette.size());
  for (uint64_t i = 0; i < stored_entries; ++i) {
    uint8_t e[4];
    if (!in.read(e, L.entry_size))
      return Status::error(StatusCode::corrupt_data, "truncated BMP file: it ends inside its palette");
    f.palette[i] = {e[2], e[1], e[0]};
  }
  if (!in.skip((palette_entries - stored_entries) * L.entry_size + (L.pixel_offset - headers_end))) {
    return Status::error(StatusCode::corrupt_data, "truncated BMP file: it ends before its pixel data does");
  }
  return Status();
}

// Notes the profile and keeps the bytes of an embedded one that lies whole
// in the file; one that does not is noted but not kept.
void note_profile(const ChunkReader& in, const BmpLayout& L, ImageNotes* notes) {
  if (!notes) return;
  notes->icc_profile = L.icc_profile;
  if (L.profile_size == 0 || L.profile_offset > in.size() || L.profile_size > in.size() - L.profile_offset) return;
  try {
    std::vector<uint8_t> profile(L.profile_size);
    if (in.read_at(L.profile_offset, profile.data(), profile.size())) notes->carried.icc_profile = std::move(profile);
  } catch (const std::bad_alloc&) {
    // Noted, not kept: the pixels matter more.
  }
}

}  // namespace

Result<RgbImage> read_bmp(ChunkReader& in, const ReadOptions& options, int threads, ImageNotes* notes) {
  if (notes) *notes = ImageNotes{};
  auto file = std::make_unique<BmpFile>();
  BmpFile& f = *file;
  TOLM_RETURN_IF_ERROR(read_headers(in, options, f));
  const BmpLayout& L = f.L;
  const size_t pixel_bytes = static_cast<size_t>(L.width) * static_cast<size_t>(L.height) * 3;
  if (f.rle) {
    TOLM_RETURN_IF_ERROR(check_memory(pixel_bytes, options.memory_limit));
    RgbImage image;
    image.width = static_cast<int32_t>(L.width);
    image.height = static_cast<int32_t>(L.height);
    try {
      image.pixels.resize(pixel_bytes);
    } catch (const std::bad_alloc&) {
      return Status::error(StatusCode::out_of_memory, "not enough memory");
    }
    TOLM_RETURN_IF_ERROR(read_rle(in, L, f.palette, f.palette_entries, image));
    note_profile(in, L, notes);
    return image;
  }
  bool translucent = false;
  Result<RgbImage> image = read_rows(in, f.rows(), options, threads, translucent);
  if (image.ok() && notes) {
    notes->alpha = translucent;
    note_profile(in, L, notes);
  }
  return image;
}

Status open_bmp_rows(ChunkReader& in, const ReadOptions& options, ImageNotes* notes, RowSource& source) {
  source = RowSource{};
  if (notes) *notes = ImageNotes{};
  auto file = std::make_shared<BmpFile>();
  TOLM_RETURN_IF_ERROR(read_headers(in, options, *file));
  // Run-length coded rows lie nowhere known, and whether an alpha channel is
  // used at all is known only once every pixel is read.
  if (file->rle || file->alpha.bits != 0) return Status();
  note_profile(in, file->L, notes);
  const BmpLayout& L = file->L;
  // Rows of 24 bits, and of 32 bits in the usual order, are converted as
  // they stand in the file; others are turned into RGB rows after the file's.
  const bool direct = L.bits == 24 || (L.bits == 32 && file->masks[0].mask == 0xFF0000 &&
                                       file->masks[1].mask == 0xFF00 && file->masks[2].mask == 0xFF);
  const size_t file_row = static_cast<size_t>(file->stride);
  const size_t rgb_row = static_cast<size_t>(L.width) * 3;
  source.width = static_cast<int32_t>(L.width);
  source.height = static_cast<int32_t>(L.height);
  source.row_bytes = file_row + (direct ? 0 : rgb_row);
  source.any_order = true;
  source.read = [file, &in, direct, file_row, rgb_row](int32_t first, int32_t rows, uint8_t* buffer, ImageView& view) {
    const BmpLayout& l = file->L;
    // Image rows first .. first + rows - 1 are file rows f0 .. f0 + rows - 1,
    // the other way round in a bottom-up file.
    const int64_t f0 = std::min(l.image_row(first), l.image_row(first + rows - 1));
    const uint64_t at = l.pixel_offset + static_cast<uint64_t>(f0) * file->stride;
    const uint64_t bytes = static_cast<uint64_t>(rows - 1) * file->stride + file->row_bytes;
    if (!in.read_at(at, buffer, static_cast<size_t>(bytes))) {
      return Status::error(StatusCode::corrupt_data, "truncated BMP file: it ends before its pixel data does");
    }
    const auto stride = static_cast<ptrdiff_t>(direct ? file_row : rgb_row);
    uint8_t* top = direct ? buffer : buffer + static_cast<size_t>(rows) * file_row;
    if (!direct) {
      const PixelRows converter = file->rows();
      for (int32_t r = 0; r < rows; ++r)
        converter.convert(buffer + static_cast<size_t>(r) * file_row, top + r * stride);
    }
    const bool up = !l.top_down;  // rows stored last first
    view.pixels = up ? top + (rows - 1) * stride : top;
    view.width = static_cast<int32_t>(l.width);
    view.height = rows;
    view.stride = up ? -stride : stride;
    view.layout = !direct ? PixelLayout::rgb : l.bits == 24 ? PixelLayout::bgr : PixelLayout::bgra;
    return Status();
  };
  return Status();
}

Result<RgbImage> read_bmp(ByteView file, const ReadOptions& options, ImageNotes* notes) {
  ChunkReader in(std::span<const uint8_t>(file.data, file.size));
  return read_bmp(in, options, 1, notes);
}

Result<RgbImage> read_bmp_file(const std::string& path, const ReadOptions& options, ImageNotes* notes) {
  if (notes) *notes = ImageNotes{};
  std::FILE* file = nullptr;
  uint64_t size = 0;
  TOLM_RETURN_IF_ERROR(open_input(path, file, size));
  ChunkReader in(file, size);
  Result<RgbImage> image = read_bmp(in, options, 1, notes);
  std::fclose(file);
  return image;
}

}  // namespace tolm
