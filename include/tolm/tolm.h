// TOLM: a lossy still-image codec. Public interface of the tolm library.
//
// The library works on memory: `encode` turns an image into the bytes of a
// compressed file, `decode` turns such bytes back into an image. Image files
// and the file front ends are in tolm/imageio.h (library tolm_imageio).
#pragma once

#include <cstdint>
#include <functional>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolm {

// An image of 8-bit red, green and blue samples, top row first, each pixel
// three bytes in the order red, green, blue.
struct RgbImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
};

// A read-only run of bytes held by the caller, such as a compressed file in
// memory.
struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;

  ByteView() = default;
  ByteView(const uint8_t* bytes, size_t count) : data(bytes), size(count) {}
  ByteView(const std::vector<uint8_t>& bytes) : data(bytes.data()), size(bytes.size()) {}  // NOLINT: implicit by design
};

// The outcome of an operation that can fail: success, or a message that says
// what went wrong in words a user can act on.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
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
float quality_for_level(int level);

struct EncodeOptions {
  float quality = 777.7778f;
  SearchMode search_mode = SearchMode::standard;
  bool restrain = false;  // colour-difference planes keep full vertical resolution
  // Called with the progress in percent (0..99) as the search advances.
  std::function<void(int)> progress;
  // Upper bound on the working memory of one encode in bytes; 0 means the
  // physical memory the system reports as available.
  uint64_t memory_limit = 0;
  // Threads for the colour conversion and the block search; 0 (or less)
  // means one per hardware thread. The output bytes do not depend on it.
  int threads = 0;
};

struct DecodeOptions {
  // Upper bound on the memory a decode may allocate, in bytes; 0 means the
  // physical memory the system reports as available.
  uint64_t memory_limit = 0;
  // Worker threads; 0 means one per hardware thread. The decoded pixels do
  // not depend on it.
  int threads = 0;
};

// Encodes an image. The image is cropped to the block grid (the right-most
// columns and bottom rows that do not fill a block are dropped) and must be at
// least 16 x 16 pixels after cropping.
Result<std::vector<uint8_t>> encode(RgbImage image, const EncodeOptions& options);

// Decodes a compressed file held in memory.
Result<RgbImage> decode(ByteView file, const DecodeOptions& options = {});

// The library's version, "major.minor.patch".
const char* version();

}  // namespace tolm

// Returns from the enclosing function when `expr` yields a failed Status.
#define TOLM_RETURN_IF_ERROR(expr)               \
  do {                                           \
    ::tolm::Status tolm_status_ = (expr);        \
    if (!tolm_status_.ok()) return tolm_status_; \
  } while (0)
