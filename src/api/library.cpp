// SPDX-License-Identifier: BSD-3-Clause
// The public entry points of the codec library: arguments checked here, the
// work done by the encoder and the decoder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/alpha.h"
#include "api/metadata.h"
#include "api/pixels.h"
#include "api/rate_control.h"
#include "decoder/decode.h"
#include "dsp/kernels.h"
#include "encoder/encode.h"
#include "encoder/settings.h"
#include "format/file_layout.h"
#include "format/limits.h"
#include "io/cpus.h"
#include "io/memory.h"
#include "io/tasks.h"
#include "rd/encode.h"
#include "tolm/tolm.h"
#include "tolm/version.h"

namespace tolm {
namespace {

Status invalid(const std::string& message) { return Status::error(StatusCode::invalid_argument, message); }

// Uses %g because std::to_string prints six fixed decimals: 0.0000001 would read as 0.000000,
// where this gives 1e-07.
std::string number_text(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The options with the level turned into its quality, or why they are refused.
Result<EncodeOptions> checked_options(const EncodeOptions& options) {
  EncodeOptions o = options;
  if (o.level != -1) {
    if (o.level < 0 || o.level > 4) return invalid("level " + std::to_string(o.level) + " is not one of 0 to 4");
    o.quality = quality_for_level(o.level);
  }
  if (!std::isfinite(o.quality) || o.quality < 0) {
    return invalid("quality " + number_text(o.quality) + " is not a finite number of at least 0");
  }
  if (o.threads < 0) return invalid("thread count " + std::to_string(o.threads) + " is negative");
  if (o.mode != EncoderMode::standard && o.mode != EncoderMode::rate_distortion) {
    return invalid("unknown encoder mode " + std::to_string(static_cast<int>(o.mode)));
  }
  if (o.search_mode != SearchMode::standard && o.search_mode != SearchMode::fast &&
      o.search_mode != SearchMode::thorough) {
    return invalid("unknown search mode " + std::to_string(static_cast<int>(o.search_mode)));
  }
  const EncodeTarget& t = o.target;
  if (t.kind != EncodeTarget::Kind::none && t.kind != EncodeTarget::Kind::bytes &&
      t.kind != EncodeTarget::Kind::bits_per_pixel && t.kind != EncodeTarget::Kind::psnr_y) {
    return invalid("unknown target kind " + std::to_string(static_cast<int>(t.kind)));
  }
  if (t.kind != EncodeTarget::Kind::none && !(std::isfinite(t.value) && t.value > 0 && t.value < 1e15)) {
    return invalid("target " + number_text(t.value) + " is not a finite number above 0");
  }
  return o;
}

// A target, or the mode, asks for the rate-distortion encoder.
bool rate_distortion(const EncodeOptions& o) {
  return o.mode == EncoderMode::rate_distortion || o.target.kind != EncodeTarget::Kind::none;
}

Status check_pixels(int32_t width, int32_t height, uint64_t max_pixels) {
  // Multiplied in 64 bits: 65536 x 65536 is 4294967296, which would wrap to 0 in 32. The sizes
  // must not be negative, since the casts would turn them into huge values. A limit of 0 means
  // none, and an image exactly at the limit passes.
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (max_pixels != 0 && pixels > max_pixels) {
    return Status::error(StatusCode::limit_exceeded, "image of " + std::to_string(width) + " x " +
                                                         std::to_string(height) + " pixels is above the limit of " +
                                                         std::to_string(max_pixels) + " pixels");
  }
  return Status();
}

Status check_decode_options(const DecodeOptions& options) {
  if (options.threads < 0) return invalid("thread count " + std::to_string(options.threads) + " is negative");
  return Status();
}

// The pixel limit, from the header alone, before the decoder allocates.
Status check_file_pixels(ByteView file, uint64_t max_pixels) {
  // Anything too short for a header, or without the magic below, passes here, so the decoder
  // itself says what is wrong with it. The size test also makes the fixed-length span below valid.
  if (max_pixels == 0 || file.size < file_header_size) return Status();
  const FileHeader h = parse_header(std::span<const uint8_t, file_header_size>(file.data, file_header_size));
  if (h.magic != std::array<uint8_t, 3>{'T', 'L', 'M'}) return Status();
  return check_pixels(h.width, h.height, max_pixels);
}

// The standard encoder on an image, a view or a row source, with a workspace
// whose records only stream assembly reads.
template <class Input>
Result<std::vector<uint8_t>> encode_standard(Input&& input, const EncodeOptions& options) {
  // Declared outside the try block because encode_image needs it afterwards. Only the workspace's
  // own allocation is covered by the catch.
  std::unique_ptr<EncoderWorkspace> workspace;
  try {
    workspace = std::make_unique<EncoderWorkspace>();
    workspace->pack_records = true;  // nothing reads the records but stream assembly
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  // Forwarding lets an RgbImage given up by the caller be moved on, while a view or a row source
  // is passed by reference.
  return encode_image(std::forward<Input>(input), options, kernels(), *workspace);
}

// The size an image of this size is padded to with keep_size: the next
// whole coding units.
struct PaddedSize {
  int32_t width = 0, height = 0;
};

PaddedSize padded_size(const EncodeOptions& options, int32_t width, int32_t height) {
  const PlaneGeometry f = largest_factor(make_settings(options, width, height));
  const auto up = [](int64_t v, int64_t unit) {
    return static_cast<int32_t>(std::min<int64_t>((v + unit - 1) / unit * unit, INT32_MAX));
  };
  return {up(width, 4 * f.x), up(height, 4 * f.y)};
}

bool needs_padding(const EncodeOptions& options, int32_t width, int32_t height) {
  if (!options.keep_size) return false;
  const PaddedSize p = padded_size(options, width, height);
  return p.width != width || p.height != height;
}

// Pads the image to the block grid, repeating its last column and row.
Status pad_to_grid(RgbImage& image, const EncodeOptions& options) {
  const PaddedSize p = padded_size(options, image.width, image.height);
  if (p.width == image.width && p.height == image.height) return Status();
  if (p.width > max_image_side || p.height > max_image_side) {
    return Status::error(StatusCode::unsupported,
                         "image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                             " pixels is too large to keep its size: padded to the block grid it would be " +
                             std::to_string(p.width) + " x " + std::to_string(p.height) +
                             ", and width and height must be at most 65535");
  }
  try {
    const size_t from = static_cast<size_t>(image.width) * 3, to = static_cast<size_t>(p.width) * 3;
    std::vector<uint8_t> padded(to * static_cast<size_t>(p.height));
    for (size_t y = 0; y < static_cast<size_t>(p.height); ++y) {
      const uint8_t* row = &image.pixels[std::min(y, static_cast<size_t>(image.height) - 1) * from];
      uint8_t* out = &padded[y * to];
      std::memcpy(out, row, from);
      for (size_t x = from; x < to; x += 3) std::memcpy(out + x, row + from - 3, 3);
    }
    image.pixels = std::move(padded);
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  image.width = p.width;
  image.height = p.height;
  return Status();
}

// The encoded file with the extension block its options call for: the
// metadata, and with keep_size the true size of a padded image.
// The alpha plane, when there is one, has the true size: with keep_size it
// is coded at that size, otherwise cut as the image was, to its top-left
// coded part.
Result<std::vector<uint8_t>> with_extension(Result<std::vector<uint8_t>> file, const EncodeOptions& options,
                                            int32_t true_width, int32_t true_height,
                                            const std::vector<uint8_t>& alpha = {}) {
  if (!file.ok() || file.value().size() < file_header_size) return file;
  std::vector<uint8_t>& bytes = file.value();
  const FileHeader h = parse_header(std::span<const uint8_t, file_header_size>(bytes.data(), file_header_size));
  std::vector<ExtensionChunk> chunks;
  try {
    const int32_t alpha_width = true_width;
    if (!options.keep_size) {
      true_width = h.width;
      true_height = h.height;
    }
    chunks = metadata_chunks(options.metadata, true_width, true_height, h.width, h.height);
    if (!alpha.empty()) insert_alpha_chunk(chunks, alpha_chunk(alpha, alpha_width, true_width, true_height));
    TOLM_RETURN_IF_ERROR(finish_encode(bytes, chunks));
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  return file;
}

// The search for a target, each of its encodes the rate-distortion encoder
// at one quality with the extension block its options call for (a size
// target counts the whole file, alpha and all), PSNR targets measured by
// decoding each file, at its true size, against `given` when set (the colour
// before its transparent pixels were filled), else the image (padded or
// not) it was made from.
Result<std::vector<uint8_t>> encode_to_target(RgbImage image, const EncodeOptions& options, int32_t true_width,
                                              int32_t true_height, const std::vector<uint8_t>& alpha,
                                              const RgbImage* given) {
  const EncodeTarget& target = options.target;
  const auto encode_at = [&](int quality, int index) -> Result<TargetTrial> {
    EncodeOptions o = options;
    o.mode = EncoderMode::rate_distortion;
    o.rd_quality = quality;
    o.target = {};
    o.progress = [&options, index](int percent) {
      if (options.progress) options.progress((index * 100 + percent) / most_target_encodes);
    };
    TargetTrial trial;
    Result<std::vector<uint8_t>> file =
        with_extension(encode_rate_distortion(RgbImage(image), o, kernels()), o, true_width, true_height, alpha);
    if (!file.ok()) return file.status();
    trial.file = std::move(file).value();
    if (target.kind == EncodeTarget::Kind::psnr_y) {
      DecodeOptions d;
      d.threads = options.threads;
      d.memory_limit = options.memory_limit;
      d.max_pixels = 0;
      const Result<RgbImage> decoded = decode(trial.file, d);
      if (!decoded.ok()) return decoded.status();
      Result<Fidelity> fidelity = measure_fidelity(view_of(given ? *given : image), view_of(decoded.value()));
      if (!fidelity.ok()) return fidelity.status();
      trial.fidelity = fidelity.value();
    }
    return trial;
  };
  const uint64_t pixels = static_cast<uint64_t>(true_width) * static_cast<uint64_t>(true_height);
  Result<TargetSearch> found = search_target(target, pixels, encode_at);
  if (!found.ok()) return found.status();
  const TargetReport& report = found.value().report;
  if (options.target_report) *options.target_report = report;
  if (!report.met && target.strict) {
    char text[160];
    if (target.kind == EncodeTarget::Kind::psnr_y) {
      std::snprintf(text, sizeof text, "PSNR-Y %g dB cannot be reached: the best, at quality %d, is %.2f dB",
                    report.goal, report.quality, report.fidelity.psnr_y);
    } else {
      std::snprintf(text, sizeof text, "%.0f bytes cannot be met: the smallest file, at quality %d, is %llu bytes",
                    report.goal, report.quality, static_cast<unsigned long long>(report.bytes));
    }
    return Status::error(StatusCode::unsupported, text);
  }
  return std::move(found).value().file;
}

// Reads every row of a source into an RGB image.
Result<RgbImage> read_whole(const RowSource& source, const EncodeOptions& options) {
  TOLM_RETURN_IF_ERROR(check_memory(static_cast<uint64_t>(source.row_bytes) * static_cast<uint64_t>(source.height),
                                    options.memory_limit));
  RgbImage image;
  try {
    std::vector<uint8_t> rows(source.row_bytes * static_cast<size_t>(source.height));
    ImageView view;
    TOLM_RETURN_IF_ERROR(source.read(0, source.height, rows.data(), view));
    if (!view.pixels || view.width < source.width || view.height < source.height) {
      return invalid("the row source's view does not hold the rows asked for");
    }
    view.width = source.width;
    view.height = source.height;
    TOLM_RETURN_IF_ERROR(check_view(view.pixels, view.width, view.height, view.stride, view.layout));
    image = to_rgb_image(view);
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  if (source.finish) TOLM_RETURN_IF_ERROR(source.finish());
  return image;
}

}  // namespace

Result<std::vector<uint8_t>> encode(RgbImage image, const EncodeOptions& options) {
  Result<EncodeOptions> o = checked_options(options);
  if (!o.ok()) return o.status();
  TOLM_RETURN_IF_ERROR(check_image(image));
  TOLM_RETURN_IF_ERROR(check_pixels(image.width, image.height, o.value().max_pixels));
  if (!image.alpha.empty() && image.alpha.size() != image.pixels.size() / 3) {
    return invalid("invalid image: its alpha does not match its size");
  }
  const int32_t true_width = image.width, true_height = image.height;
  std::vector<uint8_t> alpha;
  // A PSNR target is measured against the colour given, before the fill
  // of its transparent pixels.
  RgbImage given;
  try {
    if (o.value().keep_alpha && is_translucent(image)) {
      alpha = std::move(image.alpha);
      if (!o.value().exact) {
        if (o.value().target.kind == EncodeTarget::Kind::psnr_y)
          given = RgbImage{image.width, image.height, image.pixels};
        fill_transparent(image, alpha);
      }
    }
    image.alpha = {};
    if (o.value().keep_size) TOLM_RETURN_IF_ERROR(pad_to_grid(image, o.value()));
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  if (o.value().target.kind != EncodeTarget::Kind::none) {
    return encode_to_target(std::move(image), o.value(), true_width, true_height, alpha,
                            given.pixels.empty() ? nullptr : &given);
  }
  if (o.value().mode == EncoderMode::rate_distortion) {
    return with_extension(encode_rate_distortion(std::move(image), o.value(), kernels()), o.value(), true_width,
                          true_height, alpha);
  }
  return with_extension(encode_standard(std::move(image), o.value()), o.value(), true_width, true_height, alpha);
}

Result<std::vector<uint8_t>> encode(const ImageView& view, const EncodeOptions& options) {
  TOLM_RETURN_IF_ERROR(check_view(view.pixels, view.width, view.height, view.stride, view.layout));
  Result<EncodeOptions> o = checked_options(options);
  if (!o.ok()) return o.status();
  TOLM_RETURN_IF_ERROR(check_pixels(view.width, view.height, o.value().max_pixels));
  std::vector<uint8_t> alpha;
  try {
    if (o.value().keep_alpha) alpha = translucent_alpha(view);
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  if (rate_distortion(o.value()) || needs_padding(o.value(), view.width, view.height) || !alpha.empty()) {
    // That encoder keeps planes of its own in any case, a padded image is a
    // new one, and so is one whose transparent pixels get a new colour: all
    // start from an RGB copy.
    RgbImage image;
    try {
      image = to_rgb_image(view);
      image.alpha = std::move(alpha);
    } catch (const std::bad_alloc&) {
      return Status::error(StatusCode::out_of_memory, "not enough memory");
    }
    return encode(std::move(image), o.value());
  }
  return with_extension(encode_standard(view, o.value()), o.value(), view.width, view.height);
}

Status check_encode_memory(int32_t width, int32_t height, const EncodeOptions& options) {
  if (width <= 0 || height <= 0) return Status();
  Result<EncodeOptions> o = checked_options(options);
  if (!o.ok()) return Status();
  Result<EncoderSettings> settings = checked_settings(o.value(), width, height);
  if (!settings.ok()) return Status();
  if (o.value().keep_size) {
    const PaddedSize p = padded_size(o.value(), width, height);
    width = std::min(p.width, max_image_side);
    height = std::min(p.height, max_image_side);
  }
  const uint64_t image = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3;
  return check_memory(image + encode_memory_needed(settings.value(), o.value().threads), o.value().memory_limit);
}

namespace {

// Reads every row of a source in order, a megabyte or so at a time, and
// finishes it: what its checks find, and nothing else.
Status read_through(const RowSource& source) {
  try {
    // As many whole rows as fit in 1048576 bytes, but at least one and at most the image's height.
    // Rows of 6000 bytes give bands of 174. The division needs row_bytes above 0, which encode has
    // checked before calling.
    const int32_t band = static_cast<int32_t>(
        std::clamp<size_t>((size_t{1} << 20) / source.row_bytes, 1, static_cast<size_t>(source.height)));
    std::vector<uint8_t> rows(source.row_bytes * static_cast<size_t>(band));
    // The last band is cut to what is left: a height of 400 with bands of 174 reads 174, 174 and
    // 52 rows.
    for (int32_t first = 0; first < source.height; first += band) {
      ImageView view;
      TOLM_RETURN_IF_ERROR(source.read(first, std::min(band, source.height - first), rows.data(), view));
    }
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  // finish is optional, and is reached only when each read succeeded.
  return source.finish ? source.finish() : Status();
}

}  // namespace

Result<std::vector<uint8_t>> encode(const RowSource& source, const EncodeOptions& options) {
  if (source.width <= 0 || source.height <= 0) {
    return invalid("invalid image size " + std::to_string(source.width) + " x " + std::to_string(source.height));
  }
  if (!source.read) return invalid("the row source has no read function");
  if (source.row_bytes < static_cast<size_t>(source.width)) {
    return invalid("the row source's " + std::to_string(source.row_bytes) + " bytes a row cannot hold " +
                   std::to_string(source.width) + " pixels");
  }
  Result<EncodeOptions> o = checked_options(options);
  if (!o.ok()) return o.status();
  TOLM_RETURN_IF_ERROR(check_pixels(source.width, source.height, o.value().max_pixels));
  if (rate_distortion(o.value()) || needs_padding(o.value(), source.width, source.height)) {
    // That encoder starts from an RGB copy of the whole image in any case,
    // and so does a padded image.
    Result<RgbImage> image = read_whole(source, o.value());
    if (!image.ok()) return image.status();
    return encode(std::move(image).value(), o.value());
  }
  if (const Result<EncoderSettings> settings = checked_settings(o.value(), source.width, source.height);
      !settings.ok()) {
    // The rows are still read through, so that a source whose rows are
    // damaged is refused for that, as it would be had it been read first.
    TOLM_RETURN_IF_ERROR(read_through(source));
    return settings.status();
  }
  return with_extension(encode_standard(source, o.value()), o.value(), source.width, source.height);
}

namespace {

// What the extension block of a file whose stream table reads holds; a file
// whose table does not read has none, and its decode says why.
Result<FileMetadata> metadata_of(ByteView file) {
  Result<FileLayout> layout = read_layout({file.data, file.size});
  if (!layout.ok()) return FileMetadata{};
  try {
    return file_metadata({file.data, file.size}, layout.value());
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
}

// Runs `colour` (the decode of the colour image) and, beside it on a second
// thread where the options allow more than one, the decoding of the file's
// alpha plane into `plane`, when the file has one, the caller asked for it
// and `wanted` says the result can hold it. A plane that does not decode is
// left empty, with a line in the metadata's damage.
template <class Colour>
auto with_alpha_beside(ByteView file, const DecodeOptions& options, FileMetadata& metadata, bool wanted,
                       std::vector<uint8_t>& plane, const Colour& colour) -> decltype(colour()) {
  using Outcome = decltype(colour());
  if (!wanted || !metadata.alpha || !options.keep_alpha) return colour();
  std::optional<Outcome> outcome;
  FileMetadata alpha_metadata = metadata;
  bool out_of_memory = false;
  const WorkerPool pool(std::min(thread_count(options.threads), 2));
  pool.run(2, [&](size_t k) {
    if (k == 0) {
      outcome.emplace(colour());
      return;
    }
    try {
      plane = decode_file_alpha(file, alpha_metadata);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  });
  metadata.alpha = alpha_metadata.alpha;
  metadata.damage = std::move(alpha_metadata.damage);
  if (out_of_memory) return Status::error(StatusCode::out_of_memory, "not enough memory");
  return std::move(*outcome);
}

// The coded image cut to the true size the file records, with the alpha
// plane of a file that carries one (a damaged one is left out, as
// `metadata` then says).
Result<RgbImage> decode_to_size(ByteView file, const DecodeOptions& options, FileMetadata& metadata) {
  std::vector<uint8_t> plane;
  Result<RgbImage> image = with_alpha_beside(file, options, metadata, true, plane, [&] {
    Result<RgbImage> colour = decode_image({file.data, file.size}, options, kernels());
    if (colour.ok() && metadata.true_size) crop_image(colour.value(), metadata.width, metadata.height);
    return colour;
  });
  if (image.ok()) image.value().alpha = std::move(plane);
  return image;
}

// Writes an alpha plane into the fourth byte of an rgba or bgra buffer.
void put_alpha(const std::vector<uint8_t>& plane, const PixelBuffer& out) {
  if (plane.empty() || (out.layout != PixelLayout::rgba && out.layout != PixelLayout::bgra)) return;
  for (int32_t y = 0; y < out.height; ++y) {
    uint8_t* row = out.pixels + static_cast<ptrdiff_t>(y) * out.stride;
    const uint8_t* a = plane.data() + static_cast<size_t>(y) * static_cast<size_t>(out.width);
    for (int32_t x = 0; x < out.width; ++x) row[4 * x + 3] = a[x];
  }
}

}  // namespace

Result<RgbImage> decode(ByteView file, const DecodeOptions& options) {
  TOLM_RETURN_IF_ERROR(check_decode_options(options));
  TOLM_RETURN_IF_ERROR(check_file_pixels(file, options.max_pixels));
  Result<FileMetadata> metadata = metadata_of(file);
  if (!metadata.ok()) return metadata.status();
  return decode_to_size(file, options, metadata.value());
}

Result<FileMetadata> read_metadata(ByteView file) {
  Result<FileLayout> layout = read_layout({file.data, file.size});
  if (!layout.ok()) return layout.status();
  try {
    return file_metadata({file.data, file.size}, layout.value());
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
}

Result<DecodedImage> decode_with_metadata(ByteView file, const DecodeOptions& options) {
  TOLM_RETURN_IF_ERROR(check_decode_options(options));
  TOLM_RETURN_IF_ERROR(check_file_pixels(file, options.max_pixels));
  Result<FileMetadata> metadata = metadata_of(file);
  if (!metadata.ok()) return metadata.status();
  Result<RgbImage> image = decode_to_size(file, options, metadata.value());
  if (!image.ok()) return image.status();
  return DecodedImage{std::move(image).value(), std::move(metadata).value()};
}

namespace {

// Decodes into the buffer `allocate` gives; the memory check counts
// `output_bytes_per_pixel` for it.
Status decode_into_buffer(ByteView file, const BufferAllocator& allocate, const DecodeOptions& options,
                          int output_bytes_per_pixel) {
  TOLM_RETURN_IF_ERROR(check_decode_options(options));
  TOLM_RETURN_IF_ERROR(check_file_pixels(file, options.max_pixels));
  return decode_into(
      {file.data, file.size}, options, kernels(),
      [&allocate](int32_t width, int32_t height) -> Result<PixelTarget> {
        // Called by the decoder with the image's size. What it returns is checked before any pixel
        // is written through it, and a failure becomes the result of the decode.
        Result<PixelBuffer> buffer = allocate(width, height);
        if (!buffer.ok()) return buffer.status();
        const PixelBuffer& b = buffer.value();
        TOLM_RETURN_IF_ERROR(check_view(b.pixels, b.width, b.height, b.stride, b.layout));
        // The match must be exact: a larger buffer is refused as well, rather than filled in part.
        if (b.width != width || b.height != height) {
          return invalid("the buffer of " + std::to_string(b.width) + " x " + std::to_string(b.height) +
                         " pixels does not match the image of " + std::to_string(width) + " x " +
                         std::to_string(height));
        }
        return PixelTarget{b.pixels, b.stride, b.layout};
      },
      0, output_bytes_per_pixel);
}

// Decodes a file that records its true size into the buffer `allocate`
// gives for that size: the coded rows come in bands, and each is cut to it.
Status decode_into_true_size(ByteView file, const BufferAllocator& allocate, const DecodeOptions& options,
                             const FileMetadata& metadata) {
  TOLM_RETURN_IF_ERROR(check_decode_options(options));
  TOLM_RETURN_IF_ERROR(check_file_pixels(file, options.max_pixels));
  PixelBuffer out;
  return decode_into_bands(
      {file.data, file.size}, options, kernels(), [&](int32_t width, int32_t, RowBands& bands) -> Status {
        Result<PixelBuffer> buffer = allocate(metadata.width, metadata.height);
        if (!buffer.ok()) return buffer.status();
        out = buffer.value();
        TOLM_RETURN_IF_ERROR(check_view(out.pixels, out.width, out.height, out.stride, out.layout));
        if (out.width != metadata.width || out.height != metadata.height) {
          return invalid("the buffer of " + std::to_string(out.width) + " x " + std::to_string(out.height) +
                         " pixels does not match the image of " + std::to_string(metadata.width) + " x " +
                         std::to_string(metadata.height));
        }
        const auto bpp = static_cast<size_t>(bytes_per_pixel(out.layout));
        bands.layout = out.layout;
        bands.row_bytes = static_cast<size_t>(width) * bpp;
        bands.band = [&out, bpp, row_bytes = bands.row_bytes](int32_t first, int32_t rows, const uint8_t* pixels) {
          for (int32_t r = 0; r < rows && first + r < out.height; ++r) {
            std::memcpy(out.pixels + static_cast<ptrdiff_t>(first + r) * out.stride,
                        pixels + static_cast<size_t>(r) * row_bytes, static_cast<size_t>(out.width) * bpp);
          }
          return Status();
        };
        return Status();
      });
}

}  // namespace

Status decode_into(ByteView file, const BufferAllocator& allocate, const DecodeOptions& options) {
  Result<FileMetadata> metadata = metadata_of(file);
  if (!metadata.ok()) return metadata.status();
  PixelBuffer given;
  const BufferAllocator remembered = [&allocate, &given](int32_t width, int32_t height) -> Result<PixelBuffer> {
    Result<PixelBuffer> b = allocate(width, height);
    if (b.ok()) given = b.value();
    return b;
  };
  // The buffer's layout is known only once it is allocated: the plane is
  // decoded in any case.
  std::vector<uint8_t> plane;
  TOLM_RETURN_IF_ERROR(with_alpha_beside(file, options, metadata.value(), true, plane, [&] {
    return metadata.value().true_size ? decode_into_true_size(file, remembered, options, metadata.value())
                                      : decode_into_buffer(file, remembered, options, 3);
  }));
  put_alpha(plane, given);
  return Status();
}

Status decode_into(ByteView file, const PixelBuffer& out, const DecodeOptions& options) {
  TOLM_RETURN_IF_ERROR(check_view(out.pixels, out.width, out.height, out.stride, out.layout));
  const BufferAllocator given = [&out](int32_t, int32_t) -> Result<PixelBuffer> { return out; };
  Result<FileMetadata> metadata = metadata_of(file);
  if (!metadata.ok()) return metadata.status();
  std::vector<uint8_t> plane;
  const bool holds_alpha = out.layout == PixelLayout::rgba || out.layout == PixelLayout::bgra;
  TOLM_RETURN_IF_ERROR(with_alpha_beside(file, options, metadata.value(), holds_alpha, plane, [&] {
    // The caller holds the buffer already: the memory check leaves it out.
    return metadata.value().true_size ? decode_into_true_size(file, given, options, metadata.value())
                                      : decode_into_buffer(file, given, options, 0);
  }));
  put_alpha(plane, out);
  return Status();
}

Status decode_rows(ByteView file, const RowSink& sink, const DecodeOptions& options) {
  TOLM_RETURN_IF_ERROR(check_decode_options(options));
  TOLM_RETURN_IF_ERROR(check_file_pixels(file, options.max_pixels));
  if (sink.row_alignment < 1 || sink.row_alignment > 64) {
    return invalid("row alignment " + std::to_string(sink.row_alignment) + " is not one of 1 to 64");
  }
  if (!sink.band) return invalid("the row sink has no band function");
  if (sink.layout != PixelLayout::rgb && sink.layout != PixelLayout::bgr && sink.layout != PixelLayout::rgba &&
      sink.layout != PixelLayout::bgra && sink.layout != PixelLayout::grey) {
    return invalid("unknown pixel layout " + std::to_string(static_cast<int>(sink.layout)));
  }
  const auto bpp = static_cast<size_t>(bytes_per_pixel(sink.layout));
  const auto alignment = static_cast<size_t>(sink.row_alignment);
  const auto aligned = [alignment](size_t bytes) { return (bytes + alignment - 1) / alignment * alignment; };
  Result<FileMetadata> metadata = metadata_of(file);
  if (!metadata.ok()) return metadata.status();
  const FileMetadata& m = metadata.value();
  return decode_into_bands(
      {file.data, file.size}, options, kernels(), [&](int32_t width, int32_t height, RowBands& bands) -> Status {
        if (sink.start)
          TOLM_RETURN_IF_ERROR(sink.start(m.true_size ? m.width : width, m.true_size ? m.height : height));
        bands.layout = sink.layout;
        bands.row_bytes = aligned(static_cast<size_t>(width) * bpp);
        bands.bottom_up = sink.bottom_up;
        if (!m.true_size) {
          bands.band = [&sink, stride = bands.row_bytes](int32_t first, int32_t rows, const uint8_t* pixels) {
            return sink.band(first, rows, pixels, stride);
          };
          return Status();
        }
        // Each band is cut to the true size into rows of the true width;
        // the rows below the true height are left out.
        bands.band = [&sink, &m, bpp, aligned, from = bands.row_bytes](int32_t first, int32_t rows,
                                                                       const uint8_t* pixels) -> Status {
          const int32_t kept = std::min(rows, m.height - first);
          if (kept <= 0) return Status();
          const size_t to = aligned(static_cast<size_t>(m.width) * bpp);
          std::vector<uint8_t> cut;
          try {
            cut.resize(to * static_cast<size_t>(kept));
          } catch (const std::bad_alloc&) {
            return Status::error(StatusCode::out_of_memory, "not enough memory");
          }
          for (int32_t i = 0; i < kept; ++i) {
            // Bottom-up bands hold their last row first.
            const int32_t y = sink.bottom_up ? first + kept - 1 - i : first + i;
            const int32_t source = sink.bottom_up ? first + rows - 1 - y : y - first;
            std::memcpy(&cut[static_cast<size_t>(i) * to], pixels + static_cast<size_t>(source) * from,
                        static_cast<size_t>(m.width) * bpp);
          }
          return sink.band(first, kept, cut.data(), to);
        };
        return Status();
      });
}

int resolved_threads(int threads) { return thread_count(threads); }

int default_thread_count() { return default_threads(); }

const char* version() { return TOLM_VERSION_STRING; }

}  // namespace tolm
