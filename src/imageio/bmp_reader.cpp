#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "imageio/bmp.h"
#include "format/limits.h"
#include "io/little_endian.h"
#include "io/memory.h"

namespace tolm {
namespace {

struct PaletteEntry {
  uint8_t r = 0, g = 0, b = 0;
};

struct BmpLayout {
  uint32_t pixel_offset = 0;
  uint32_t header_size = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool top_down = false;
  uint32_t planes = 0;
  uint32_t bits = 0;
  uint32_t compression = 0;
  uint32_t colours_used = 0;
  uint32_t entry_size = 0;  // bytes per palette entry in the file
};

Status parse_headers(ChunkReader& in, BmpLayout& L) {
  uint8_t head[18];
  if (!in.read(head, 2) || head[0] != 'B' || head[1] != 'M') return Status::error("not a BMP file");
  if (!in.read(head + 2, 16)) return Status::error("not a BMP file: it ends inside its header");
  L.pixel_offset = get_le32(head + 10);
  L.header_size = get_le32(head + 14);
  uint8_t info[36];
  if (L.header_size == 12) {
    if (!in.read(info, 8)) return Status::error("truncated BMP file: it ends inside its header");
    L.width = get_le16(info);
    L.height = get_le16(info + 2);
    L.planes = get_le16(info + 4);
    L.bits = get_le16(info + 6);
    L.entry_size = 3;
  } else if (L.header_size == 40) {
    if (!in.read(info, 36)) return Status::error("truncated BMP file: it ends inside its header");
    L.width = static_cast<int32_t>(get_le32(info));
    int64_t h = static_cast<int32_t>(get_le32(info + 4));
    L.top_down = h < 0;
    L.height = h < 0 ? -h : h;
    L.planes = get_le16(info + 8);
    L.bits = get_le16(info + 10);
    L.compression = get_le32(info + 12);
    L.colours_used = get_le32(info + 28);
    L.entry_size = 4;
    if (L.compression != 0) {
      return Status::error("unsupported BMP compression " + std::to_string(L.compression) +
                           ": only uncompressed BMP files can be read");
    }
  } else if (L.header_size == 108 || L.header_size == 124) {
    return Status::error("unsupported BMP header size " + std::to_string(L.header_size) +
                         ": save the image as a BMP with a 40-byte header");
  } else {
    return Status::error("unsupported BMP header size " + std::to_string(L.header_size) +
                         ": only 12- and 40-byte headers can be read");
  }
  if (L.planes != 1) return Status::error("unsupported BMP plane count " + std::to_string(L.planes) + ": it must be 1");
  switch (L.bits) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32: break;
    default:
      return Status::error("unsupported BMP depth of " + std::to_string(L.bits) +
                           " bits per pixel: the depths read are 1, 4, 8, 16, 24 and 32");
  }
  if (L.width <= 0 || L.height == 0) {
    return Status::error("invalid BMP image size " + std::to_string(L.width) + " x " + std::to_string(L.height));
  }
  if (L.width > max_image_side || L.height > max_image_side) {
    return Status::error("BMP image of " + std::to_string(L.width) + " x " + std::to_string(L.height) +
                         " pixels is too large: width and height must be at most 65535");
  }
  return Status();
}

}  // namespace

Result<RgbImage> read_bmp(ChunkReader& in) {
  BmpLayout L;
  TOLM_RETURN_IF_ERROR(parse_headers(in, L));

  // Everything the pixels need is checked against the file's size before any
  // buffer sized from the header is allocated.
  uint64_t palette_entries = 0;
  if (L.bits < 16) palette_entries = L.colours_used ? L.colours_used : 1u << L.bits;
  const uint64_t headers_end = 14 + static_cast<uint64_t>(L.header_size) + palette_entries * L.entry_size;
  if (L.pixel_offset < headers_end) {
    return Status::error("invalid BMP file: its pixel data offset " + std::to_string(L.pixel_offset) +
                         " lies inside the headers or the palette");
  }
  const uint64_t row_bytes = (static_cast<uint64_t>(L.width) * L.bits + 7) / 8;
  const uint64_t stride = (row_bytes + 3) & ~uint64_t{3};
  const uint64_t pixels_end = L.pixel_offset + (static_cast<uint64_t>(L.height) - 1) * stride + row_bytes;
  if (pixels_end > in.size()) return Status::error("truncated BMP file: it ends before its pixel data does");

  std::array<PaletteEntry, 256> palette{};
  const uint64_t stored_entries = std::min<uint64_t>(palette_entries, palette.size());
  for (uint64_t i = 0; i < stored_entries; ++i) {
    uint8_t e[4];
    if (!in.read(e, L.entry_size)) return Status::error("truncated BMP file: it ends inside its palette");
    palette[i] = {e[2], e[1], e[0]};
  }
  if (!in.skip((palette_entries - stored_entries) * L.entry_size + (L.pixel_offset - headers_end))) {
    return Status::error("truncated BMP file: it ends before its pixel data does");
  }

  TOLM_RETURN_IF_ERROR(check_memory(static_cast<uint64_t>(L.width) * static_cast<uint64_t>(L.height) * 3 + stride, 0));
  RgbImage image;
  image.width = static_cast<int32_t>(L.width);
  image.height = static_cast<int32_t>(L.height);
  std::vector<uint8_t> row;
  try {
    image.pixels.resize(static_cast<size_t>(L.width) * static_cast<size_t>(L.height) * 3);
    row.resize(static_cast<size_t>(stride));
  } catch (const std::bad_alloc&) {
    return Status::error("not enough memory");
  }

  const size_t w = static_cast<size_t>(L.width);
  for (int64_t i = 0; i < L.height; ++i) {
    // The last row's padding may be missing from the file.
    const size_t take = static_cast<size_t>(i + 1 < L.height ? stride : row_bytes);
    if (!in.read(row.data(), take)) return Status::error("truncated BMP file: it ends before its pixel data does");
    const int64_t dest_row = L.top_down ? i : L.height - 1 - i;
    uint8_t* out = image.pixels.data() + static_cast<size_t>(dest_row) * w * 3;
    const uint8_t* src = row.data();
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
          // Each 5-bit field is widened so that 0 stays 0 and 31 becomes 255.
          auto widen = [](uint32_t f) { return static_cast<uint8_t>(f << 3 | f >> 2); };
          out[3 * x] = widen((v >> 10) & 31);
          out[3 * x + 1] = widen((v >> 5) & 31);
          out[3 * x + 2] = widen(v & 31);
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
        for (size_t x = 0; x < w; ++x) {
          out[3 * x] = src[4 * x + 2];
          out[3 * x + 1] = src[4 * x + 1];
          out[3 * x + 2] = src[4 * x];
        }
        break;
    }
  }
  return image;
}

Result<RgbImage> read_bmp(ByteView file) {
  ChunkReader in(std::span<const uint8_t>(file.data, file.size));
  return read_bmp(in);
}

Result<RgbImage> read_bmp_file(const std::string& path) {
  std::FILE* file = nullptr;
  uint64_t size = 0;
  TOLM_RETURN_IF_ERROR(open_input(path, file, size));
  ChunkReader in(file, size);
  Result<RgbImage> image = read_bmp(in);
  std::fclose(file);
  return image;
}

}  // namespace tolm
