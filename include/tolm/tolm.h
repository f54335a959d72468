// SPDX-License-Identifier: BSD-3-Clause
// TOLM: a lossy still-image codec. Public interface of the tolm library.
//
// The library works on memory: `encode` turns an image into the bytes of a
// compressed file, `decode` turns such bytes back into an image. Image files
// and the file front ends are in tolm/imageio.h (library tolm_imageio).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tolm/export.h"

namespace tolm {

// An image of 8-bit red, green and blue samples, top row first, each pixel
// three bytes in the order red, green, blue, and optionally its alpha.
struct RgbImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
  // One byte per pixel in the same order, 0 transparent to 255 opaque; empty
  // for an image without alpha. An encode codes it losslessly unless it is
  // 255 everywhere; a decode fills it for a file that carries alpha.
  std::vector<uint8_t> alpha{};
};

// How the pixels of a caller's buffer are laid out: 8-bit samples in the
// order the name gives; `grey` is one sample per pixel (red = green = blue
// when encoding; when decoding, the luma the codec computes from the colours).
// The alpha of rgba and bgra is coded when encoding (alpha 255 everywhere is
// an opaque image) and decoded into them when decoding (255 for a file
// without alpha).
enum class PixelLayout : uint8_t { rgb, bgr, rgba, bgra, grey };

// Bytes per pixel of a layout: 3, 3, 4, 4 or 1.
constexpr int bytes_per_pixel(PixelLayout layout) {
  return layout == PixelLayout::grey ? 1 : layout == PixelLayout::rgba || layout == PixelLayout::bgra ? 4 : 3;
}

// A caller's image, read in place. Row y starts at pixels + y * stride; the
// stride is in bytes, at least width * bytes_per_pixel in magnitude, and may
// be negative for a buffer stored bottom row first (pixels then points at the
// top row, the highest row in memory). A stride whose rows would reach past
// the address range is refused as an invalid argument.
struct ImageView {
  const uint8_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  ptrdiff_t stride = 0;
  PixelLayout layout = PixelLayout::rgb;
};

// A caller's buffer that a decode fills, with the same conventions.
struct PixelBuffer {
  uint8_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  ptrdiff_t stride = 0;
  PixelLayout layout = PixelLayout::rgb;
};

// A view of an RgbImage.
inline ImageView view_of(const RgbImage& image) {
  return {image.pixels.data(), image.width, image.height, static_cast<ptrdiff_t>(image.width) * 3, PixelLayout::rgb};
}

// A read-only run of bytes held by the caller, such as a compressed file in
// memory.
struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;

  ByteView() = default;
  ByteView(const uint8_t* bytes, size_t count) : data(bytes), size(count) {}
  ByteView(const std::vector<uint8_t>& bytes) : data(bytes.data()), size(bytes.size()) {}  // NOLINT: implicit by design
};

// What kind of failure a Status reports, for callers that branch on it.
enum class StatusCode : uint8_t {
  ok = 0,
  invalid_argument,  // the caller passed something no input could make valid
  unsupported,       // a valid input of a kind TOLM does not handle
  corrupt_data,      // an input that is damaged or not what it claims to be
  out_of_memory,
  io_error,        // a file could not be opened, read or written
  cancelled,       // the caller asked the operation to stop
  limit_exceeded,  // the input is larger than the caller's limits allow
  internal,        // a fault of TOLM itself
};

// The outcome of an operation that can fail: success, or a code and a
// message that says what went wrong in words a user can act on.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status error(StatusCode code, std::string message) {
    return Status(code == StatusCode::ok ? StatusCode::internal : code, std::move(message));
  }

  bool ok() const { return code_ == StatusCode::ok; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode code_ = StatusCode::ok;
  std::string message_;
};

// A value, or the Status of the failure that prevented it. Asking a failed
// result for its value is a programming error and throws std::logic_error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: implicit by design

  bool ok() const { return status_.ok(); }
  StatusCode code() const { return status_.code(); }
  const Status& status() const { return status_; }
  const std::string& message() const { return status_.message(); }
  T& value() & { return checked(), value_; }
  const T& value() const& { return checked(), value_; }
  T&& value() && { return checked(), std::move(value_); }

 private:
  void checked() const {
    if (!ok()) throw std::logic_error("value() of a failed tolm::Result: " + status_.message());
  }

  T value_{};
  Status status_;
};

// How hard the encoder searches for the terms of a block.
enum class SearchMode : uint8_t {
  standard = 0,  // every atom from the group sampled with step 2 both ways
  fast = 1,      // non-smooth blocks are stored raw
  thorough = 2,  // the first atom of a block may come from the whole codebook
};

// The quality value of the -V levels 0..4 (level 2 is the default).
TOLM_API float quality_for_level(int level);

// The library's default limit on the pixels of one image, encoding or
// decoding: 2^28, some 268 megapixels.
inline constexpr uint64_t default_max_pixels = uint64_t{1} << 28;

// Which encoder writes the file; both write the same format.
enum class EncoderMode : uint8_t {
  standard = 0,         // blocks against one threshold: quality and search_mode
  rate_distortion = 1,  // every choice by its cost in bits and error, at rd_quality
};

// What a picture carries besides its colour, kept in the extension block a
// TLM file may end with (readers of the format that do not know the block
// skip it). Empty fields are not written; an encode with nothing to carry
// writes no block at all.
struct Metadata {
  std::vector<uint8_t> icc_profile;  // an ICC colour profile, as image files embed it
  std::vector<uint8_t> exif;         // EXIF from its TIFF header ("II*\0" or "MM\0*") on
  std::vector<uint8_t> xmp;          // an XMP packet
  bool grey = false;                 // the source had grey samples only

  bool empty() const { return icc_profile.empty() && exif.empty() && xmp.empty() && !grey; }
};

// A target for the rate-distortion encoder. With one, an encode searches
// its quality 0..100 in at most `most_target_encodes` encodes: the highest
// quality whose file fits a size, or the lowest that reaches a PSNR-Y.
struct EncodeTarget {
  enum class Kind : uint8_t {
    none = 0,
    bytes = 1,           // a file of at most `value` bytes (rounded down)
    bits_per_pixel = 2,  // at most `value` bits per pixel of the image given, rounded down to whole bytes
    psnr_y = 3,          // at least `value` dB of PSNR-Y, the decoded file against the image given
  };
  Kind kind = Kind::none;
  double value = 0;  // a finite number above 0
  // A target that cannot be met fails the encode ("unsupported"); otherwise
  // the nearest file is given: the smallest one, or the best in PSNR-Y.
  bool strict = false;
};

// The most encodes a search for a target makes.
inline constexpr int most_target_encodes = 8;

// How close a decoded image comes to the one that was encoded, in dB; 99 for
// equal pixels.
struct Fidelity {
  double psnr_y = 0;    // of the luma, 0.299 R + 0.587 G + 0.114 B
  double psnr_rgb = 0;  // over the three samples
};

// What the search for a target chose and reached.
struct TargetReport {
  bool met = false;       // else the file given (if any, see strict) is the nearest
  int quality = 0;        // the rate-distortion quality chosen
  int encodes = 0;        // how many encodes the search made
  double goal = 0;        // the target in its unit: bytes (for bits per pixel too), or dB
  uint64_t bytes = 0;     // the size of the chosen file
  bool measured = false;  // `fidelity` is the chosen file's (PSNR targets measure every file)
  Fidelity fidelity;
};

struct EncodeOptions {
  EncoderMode mode = EncoderMode::standard;
  // The rate-distortion encoder's operating point: 0 gives the smallest
  // files, 100 the best quality; values outside are clamped.
  int rd_quality = 75;
  // How long the rate-distortion encoder searches, 1 (fastest) to 9 (the
  // smallest files); 5, the default, is its long-standing search and its
  // bytes. Values outside are clamped. The standard encoder ignores it.
  int effort = 5;
  // The standard encoder's -V level 0..4 sets the quality when it is 0 or
  // more; -1 leaves `quality` as given. Other values are refused.
  int level = -1;
  // The standard encoder's smoothness threshold (the quality of -V2 by
  // default); it must be a finite number of at least 0.
  float quality = 777.7778f;
  SearchMode search_mode = SearchMode::standard;
  bool restrain = false;  // colour-difference planes keep full vertical resolution
  // Called with the progress in percent (0..99) as the search advances, from
  // the calling thread.
  std::function<void(int)> progress;
  // When set and it becomes true, the encode stops within one band of blocks
  // and returns a "cancelled" status. It may be set from any thread.
  const std::atomic<bool>* cancel = nullptr;
  // Upper bound on the working memory of one encode in bytes; 0 means what
  // the process may still allocate (see memory_limit of DecodeOptions).
  uint64_t memory_limit = 0;
  // Images of more pixels are refused ("limit exceeded"); 0 means no limit.
  uint64_t max_pixels = default_max_pixels;
  // Threads for the colour conversion and the block search; 0 means
  // default_thread_count(). The output bytes do not depend on it.
  int threads = 0;
  // Written in the file's extension block.
  Metadata metadata;
  // Pads the image to the block grid by repeating its last column and row,
  // in place of cropping it, and records its true size, which decodes give
  // back. A padded size past 65535 is refused.
  bool keep_size = false;
  // With a target, the rate-distortion encoder is used whatever `mode` and
  // `rd_quality` say; `progress` runs once over the whole search.
  EncodeTarget target;
  // When set, filled by an encode with a target, whether it succeeds or
  // fails for a strict target not met.
  TargetReport* target_report = nullptr;
  // Codes the image's alpha losslessly in the extension block when some
  // pixel is not fully opaque; off, the alpha is dropped and the colour is
  // coded as it is.
  bool keep_alpha = true;
  // Keeps the colour under fully transparent pixels as given. Otherwise an
  // encode that keeps the alpha replaces it by a smooth fill from the
  // visible pixels around, which codes more cheaply and still looks sensible
  // to a reader that shows the colour alone.
  bool exact = false;
};

struct DecodeOptions {
  // Upper bound on the memory a decode may allocate, in bytes; 0 means what
  // the process may still allocate: the least of what its cgroup's memory
  // limit, its RLIMIT_AS and RLIMIT_DATA, and the system's available memory
  // leave.
  uint64_t memory_limit = 0;
  // Files whose image has more pixels are refused from their header, before
  // anything is allocated ("limit exceeded"); 0 means no limit.
  uint64_t max_pixels = default_max_pixels;
  // Worker threads; 0 means default_thread_count(). The decoded pixels do
  // not depend on it.
  int threads = 0;
  // Gives the alpha of a file that carries it (RgbImage::alpha, the fourth
  // byte of rgba and bgra buffers); off, the colour image alone.
  bool keep_alpha = true;
  // Smooths the block edges of luminance after decoding, by a strength drawn
  // from the file's quantiser steps and block codes (raw blocks are left as
  // they are): fewer visible blocks and a higher fidelity at low rates, but
  // no longer the exact decode of the format. Off by default.
  bool deblock = false;
};

// Encodes an image. The image is cropped to the block grid (the right-most
// columns and bottom rows that do not fill a block are dropped), or padded to
// it with keep_size, and must be at least 16 x 16 pixels after that.
TOLM_API Result<std::vector<uint8_t>> encode(const ImageView& image, const EncodeOptions& options);
TOLM_API Result<std::vector<uint8_t>> encode(RgbImage image, const EncodeOptions& options);

// The PSNR-Y and PSNR-RGB of `decoded` against the part of `original` it
// covers (an encode crops to the block grid from the top-left, so a decoded
// image is at most the original's size). Any layouts; refuses a decoded
// image larger than the original.
TOLM_API Result<Fidelity> measure_fidelity(const ImageView& original, const ImageView& decoded);

// Fails with "not enough memory" when an image of this size and its encode
// with these options would not fit the memory limit (options.memory_limit,
// or what the process may still allocate): for a caller that reads an image
// to encode it, before the image's pixels are allocated. It counts the image
// and the standard encoder's working memory; the rate-distortion encoder
// checks its larger need again before it allocates. An image the encode
// refuses for other reasons passes here.
TOLM_API Status check_encode_memory(int32_t width, int32_t height, const EncodeOptions& options);

// Pixel rows an encode reads as it goes, for an image that need not be held
// whole first (a file read piece by piece as it is converted, say).
struct RowSource {
  int32_t width = 0;
  int32_t height = 0;
  // Bytes of `buffer` that `read` may use for each row it is asked for.
  size_t row_bytes = 0;
  // Puts rows first_row .. first_row + rows - 1 into `buffer` (rows *
  // row_bytes bytes), in any layout, order and stride it likes, and
  // describes them in `view`: its pixels those of row first_row, its width
  // at least the image's. A failed status ends the encode with it.
  std::function<Status(int32_t first_row, int32_t rows, uint8_t* buffer, ImageView& view)> read;
  // Whether `read` may be asked for any rows, from several threads at once
  // (rows at known places in a file); otherwise the rows are asked for in
  // order, one call at a time.
  bool any_order = false;
  // When set, called once after the last rows the encode reads (the encode
  // reads only what it codes: the cropped image), so that the source can
  // read and check what remains; a failed status ends the encode with it.
  std::function<Status()> finish;
};

// Encodes the image the source reads, as encode does an ImageView of it;
// the standard encoder reads the rows as it converts them, the
// rate-distortion encoder reads them all first.
TOLM_API Result<std::vector<uint8_t>> encode(const RowSource& source, const EncodeOptions& options);

// Decodes a compressed file held in memory. Every decode gives a file that
// records its true size (an encode with keep_size) at that size.
TOLM_API Result<RgbImage> decode(ByteView file, const DecodeOptions& options = {});

// Decodes into the caller's buffer, whose width and height must be the
// file's (see probe). Each pixel is written once, in its final place; the
// bytes beyond each row's pixels are left as they are.
TOLM_API Status decode_into(ByteView file, const PixelBuffer& output, const DecodeOptions& options = {});

// Gives a decode its output buffer once the file's header, block codes and
// means have been checked and the image's size is known.
using BufferAllocator = std::function<Result<PixelBuffer>(int32_t width, int32_t height)>;

// Decodes into the buffer `allocate` provides for the image's size; a failed
// allocation ends the decode with its status. The memory check counts 3
// bytes per pixel for that buffer.
TOLM_API Status decode_into(ByteView file, const BufferAllocator& allocate, const DecodeOptions& options = {});

// The decoded image in bands of rows, handed over as they are made, for an
// output that need not hold the whole image at once (a file written in
// place, say).
struct RowSink {
  PixelLayout layout = PixelLayout::rgb;
  // A band's rows are the width times the layout's bytes per pixel long,
  // rounded up to a multiple of this (1 to 64); the bytes past the pixels
  // are zero.
  int row_alignment = 1;
  // Each band holds its last row first, as files that store rows bottom-up do.
  bool bottom_up = false;
  // Called once with the image's size, after the checks decode_into makes
  // before it asks for a buffer, and before any band; may be empty. A failed
  // status ends the decode with it.
  std::function<Status(int32_t width, int32_t height)> start;
  // Called with each band: rows first_row .. first_row + rows - 1, `stride`
  // bytes apart from `pixels` (valid during the call only). Every row comes
  // in one band; the bands come in any order, and several at once from
  // several threads when the decode uses threads. A failed status ends the
  // decode with it (bands already under way may still come).
  std::function<Status(int32_t first_row, int32_t rows, const uint8_t* pixels, size_t stride)> band;
};

// Decodes into the sink's bands. The memory check counts the bands, not the
// image. An exception a callback throws ends the decode (once every thread
// has left it) and comes out of decode_rows; so with encode's RowSource.
TOLM_API Status decode_rows(ByteView file, const RowSink& sink, const DecodeOptions& options = {});

// One chunk of a file's extension block.
struct ChunkInfo {
  std::string type;     // its four letters ("ICCP", "EXIF", "XMP ", "GREY", "SIZE", or one this codec does not know)
  uint64_t offset = 0;  // of the chunk, from the start of the file
  uint32_t length = 0;  // of its data
  bool intact = false;  // whole and its CRC matching; a chunk that is not is never used
  bool known = false;   // a type this codec reads
};

// What the header of a compressed file says, read without decoding.
struct ImageInfo {
  bool valid = false;   // the header and the stream table are ones the decoder accepts
  std::string problem;  // why not, when they are not
  // The size a decode gives: the true size the extension block records, or
  // else the coded (cropped) size.
  int32_t width = 0;
  int32_t height = 0;
  int32_t coded_width = 0;  // the size in the header
  int32_t coded_height = 0;
  int32_t window_x = 0;  // the codebook window's origin, in blocks
  int32_t window_y = 0;
  bool window_portrait = false;
  int quant_shift = 0;
  int coef_shift = 0;
  int chroma_factor_x = 0;
  int chroma_factor_y = 0;
  // The chunks of the extension block, when the file has one.
  std::vector<ChunkInfo> chunks;
};

// Reads the header of a compressed file and its extension block: a fixed
// amount of work whatever the size of its streams. Fails only when the bytes are not a TLM file or are shorter
// than its header; a header with impossible values gives valid = false.
TOLM_API Result<ImageInfo> probe(ByteView file);

// What a compressed file's extension block holds, as a decode uses it.
struct FileMetadata {
  Metadata metadata;
  // The size a decode gives (the true size when the file records one) and
  // the coded size in the header.
  int32_t width = 0, height = 0;
  int32_t coded_width = 0, coded_height = 0;
  bool true_size = false;         // the file records its true size
  bool alpha = false;             // the file carries an alpha plane, which decodes give
  uint64_t extension_offset = 0;  // where the block starts; 0 when there is none
  uint64_t extension_size = 0;
  std::vector<ChunkInfo> chunks;
  // The damage found in the block, one line each; the chunks it touched
  // are left out of `metadata`. The image decodes all the same.
  std::vector<std::string> damage;
};

// Reads a compressed file's header, stream table and extension block, not
// its pixels. Fails as probe does, and for a stream table a decode refuses.
TOLM_API Result<FileMetadata> read_metadata(ByteView file);

// A decoded image and what the file carries beside it.
struct DecodedImage {
  RgbImage image;
  FileMetadata metadata;
};

// Decodes a compressed file held in memory, as decode does, and reads its
// extension block.
TOLM_API Result<DecodedImage> decode_with_metadata(ByteView file, const DecodeOptions& options = {});

// The threads that a `threads` of 0 stands for: one per CPU this process may
// run on (its affinity mask, as taskset sets it), and no more than its
// cgroups' CPU quota allows (a container's CPU limit), rounded up; at least
// 1. Worked out when first asked and kept for the process.
TOLM_API int default_thread_count();

// The threads a thread count of the options means: `threads`, or
// default_thread_count() for 0.
TOLM_API int resolved_threads(int threads);

// The library's version, "major.minor.patch".
TOLM_API const char* version();

}  // namespace tolm

// Returns from the enclosing function when `expr` yields a failed Status.
#define TOLM_RETURN_IF_ERROR(expr)               \
  do {                                           \
    ::tolm::Status tolm_status_ = (expr);        \
    if (!tolm_status_.ok()) return tolm_status_; \
  } while (0)
