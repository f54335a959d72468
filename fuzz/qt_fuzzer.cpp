// SPDX-License-Identifier: BSD-3-Clause
// The Qt image plug-in's read path, as QImageReader drives it: the first
// byte selects the scaled size asked for and whether the device is a pipe
// (sequential), the rest is the file. Any outcome but a crash, a sanitizer
// report, a hang or an allocation beyond the limit is fine; a picture read
// must have the size asked for and, at the image's own size, the pixels
// tolm::decode gives; a file that decodes must read unless its stream runs
// past what the plug-in takes.
#include <QBuffer>
#include <QImage>
#include <QLoggingCategory>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image_handler.h"
#include "read_limits.h"
#include "tolm/tolm.h"

namespace {

// Bytes read as from a pipe: no seeking, no size, a little at a time.
class Pipe : public QIODevice {
 public:
  explicit Pipe(const QByteArray& bytes) : bytes_(bytes) { open(QIODevice::ReadOnly); }
  bool isSequential() const override { return true; }

 protected:
  qint64 readData(char* data, qint64 size) override {
    const qint64 n = std::min<qint64>({size, bytes_.size() - at_, 4093});
    if (n <= 0) return at_ >= bytes_.size() ? -1 : 0;
    std::memcpy(data, bytes_.constData() + at_, static_cast<size_t>(n));
    at_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray bytes_;
  qint64 at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    QLoggingCategory::setFilterRules("tolm.imageformats.warning=false");
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > (64u << 20)) return 0;
  const uint8_t selector = data[0];
  const int want = selector & 3;  // 0: the image's own size, 1: half, 2: one pixel, 3: 7 x 300
  const bool sequential = (selector >> 2) & 1;
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));

  tolm::qt::ReadLimits limits;
  limits.max_pixels = 1u << 20;
  limits.memory_limit = 16u << 20;
  tolm::qt::ImageHandler handler(limits);
  QBuffer plain;
  plain.setData(bytes);
  plain.open(QIODevice::ReadOnly);
  Pipe pipe(bytes);
  handler.setDevice(sequential ? static_cast<QIODevice*>(&pipe) : &plain);

  const bool can_read = handler.canRead();
  const QSize size_told = handler.option(QImageIOHandler::Size).toSize();
  QSize wanted = size_told;
  if (want == 1 && size_told.isValid())
    wanted = QSize(std::max(1, size_told.width() / 2), std::max(1, size_told.height() / 2));
  if (want == 2) wanted = QSize(1, 1);
  if (want == 3) wanted = QSize(7, 300);
  if (want != 0) handler.setOption(QImageIOHandler::ScaledSize, wanted);
  QImage image;
  const bool read = handler.read(&image);
  if (read != !image.isNull()) __builtin_trap();
  if (read && !can_read) __builtin_trap();  // read what it did not claim

  tolm::DecodeOptions options;
  options.max_pixels = limits.max_pixels;
  options.memory_limit = limits.memory_limit;
  const tolm::Result<tolm::RgbImage> decoded = tolm::decode({data + 1, size - 1}, options);
  if (read) {
    if (!decoded.ok()) __builtin_trap();
    const tolm::RgbImage& d = decoded.value();
    if (size_told != QSize(d.width, d.height)) __builtin_trap();
    if (image.size() != (want == 0 ? size_told : wanted)) __builtin_trap();
    if (want == 0) {
      if (image.format() != QImage::Format_RGB888) __builtin_trap();
      const size_t row = static_cast<size_t>(d.width) * 3;
      for (int y = 0; y < d.height; ++y) {
        if (std::memcmp(image.constScanLine(y), &d.pixels[static_cast<size_t>(y) * row], row) != 0) __builtin_trap();
      }
    }
  } else if (decoded.ok() && size - 1 <= tolm::hosts::file_bytes_limit(decoded.value().width, decoded.value().height)) {
    __builtin_trap();
  }
  return 0;
}
