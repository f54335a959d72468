// SPDX-License-Identifier: BSD-3-Clause
// The Qt image plug-in of TLM files, over the public API of the tolm library.
//
// A read takes the image's size from the 96-byte header before anything
// else, so that QImageReader::size() costs a peek at the header and an image
// above the pixel limit is refused before its streams are read; then it reads
// the file, decodes it into a QImage and, when the caller asked for a scaled
// size, scales the picture (smoothly, as Qt's own readers do).
#include "image_handler.h"

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QLoggingCategory>
#include <QVariant>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "read_limits.h"

namespace tolm::qt {
namespace {

Q_LOGGING_CATEGORY(log_tlm, "tolm.imageformats", QtWarningMsg)

bool refuse(const std::string& message) {
  qCWarning(log_tlm, "TLM image: %s", message.c_str());
  return false;
}

bool refuse(const Status& status) { return refuse(status.message()); }

// The library's probe of the header at the device's position.
Result<ImageInfo> probe_device(QIODevice* device) {
  const QByteArray head = device->peek(hosts::header_bytes);
  return probe({reinterpret_cast<const uint8_t*>(head.constData()), static_cast<size_t>(head.size())});
}

// Reads the rest of the device, at most `limit` bytes; false when there is
// more. A device that fails ends the bytes where it failed (a pipe or a
// socket that is closed reports its end so): the decode tells a file cut
// short.
bool read_all(QIODevice* device, uint64_t limit, std::vector<uint8_t>& bytes) {
  constexpr size_t chunk = 64 * 1024;
  for (;;) {
    if (bytes.size() > limit) return false;
    const size_t at = bytes.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, limit + 1 - at));
    bytes.resize(at + want);
    const qint64 n = device->read(reinterpret_cast<char*>(bytes.data() + at), static_cast<qint64>(want));
    bytes.resize(at + static_cast<size_t>(std::max<qint64>(n, 0)));
    if (n < 0) return true;
    // A pipe or a socket may have more to come.
    if (n == 0 && !(device->isSequential() && device->waitForReadyRead(30000))) return true;
  }
}

}  // namespace

bool ImageHandler::canRead(QIODevice* device) {
  // The decoder looks at the letters only; the byte after them is written
  // zero and ignored when read.
  if (!device) return false;
  return device->peek(3) == QByteArray("TLM", 3);
}

bool ImageHandler::canRead() const {
  if (!canRead(device())) return false;
  setFormat("tlm");
  return true;
}

QSize ImageHandler::header_size() const {
  if (!device()) return {};
  // The header alone: the probe finds the streams it lists beyond the bytes
  // it was given, but the size fields are read all the same.
  const Result<ImageInfo> info = probe_device(device());
  if (!info.ok() || info.value().width <= 0 || info.value().height <= 0) return {};
  return {info.value().width, info.value().height};
}

bool ImageHandler::read(QImage* image) {
  QIODevice* in = device();
  if (!in || !image) return false;
  try {
    // What the header says of the size; the decode checks the rest.
    const Result<ImageInfo> info = probe_device(in);
    if (!info.ok()) return refuse(info.status());
    const int32_t width = info.value().width, height = info.value().height;
    DecodeOptions options;
    options.max_pixels = limits_.max_pixels;
    options.memory_limit = limits_.memory_limit;
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (options.max_pixels != 0 && pixels > options.max_pixels) {
      // The library refuses such a header in its own words before it asks
      // for a buffer; the rest of the file is not read.
      const QByteArray head = in->peek(hosts::header_bytes);
      const auto no_buffer = [](int32_t, int32_t) -> Result<PixelBuffer> {
        return Status::error(StatusCode::limit_exceeded, "image above the pixel limit");
      };
      return refuse(decode_into({reinterpret_cast<const uint8_t*>(head.constData()), static_cast<size_t>(head.size())},
                                no_buffer, options));
    }
    if (scaled_size_.isValid() && scaled_size_.isEmpty()) return refuse("asked for a picture of no pixels");

    std::vector<uint8_t> bytes;
    const uint64_t limit = hosts::file_bytes_limit(width, height);
    if (!read_all(in, limit, bytes)) {
      return refuse("the stream runs past " + std::to_string(limit) + " bytes, more than a TLM image of " +
                    std::to_string(width) + " x " + std::to_string(height) + " pixels can hold");
    }
    QImage decoded;
    const Status status = decode_into(
        bytes,
        [&decoded](int32_t w, int32_t h) -> Result<PixelBuffer> {
          decoded = QImage(w, h, QImage::Format_RGB888);
          if (decoded.isNull()) {
            return Status::error(StatusCode::out_of_memory, "not enough memory for an image of " + std::to_string(w) +
                                                                " x " + std::to_string(h) + " pixels");
          }
          return PixelBuffer{decoded.bits(), w, h, decoded.bytesPerLine(), PixelLayout::rgb};
        },
        options);
    if (!status.ok()) return refuse(status);
    if (scaled_size_.isValid() && scaled_size_ != decoded.size()) {
      decoded = decoded.scaled(scaled_size_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      if (decoded.isNull()) return refuse("not enough memory to scale the picture");
    }
    *image = std::move(decoded);
    return true;
  } catch (const std::bad_alloc&) {
    return refuse("not enough memory");
  }
}

bool ImageHandler::write(const QImage& image) {
  QIODevice* out = device();
  if (!out || image.isNull()) return false;
  try {
    // The layouts the encoder takes as they are; any other is converted
    // (premultiplied colours are divided out, so what is encoded is the
    // colour of each pixel; alpha is not kept).
    QImage source = image;
    PixelLayout layout = PixelLayout::rgb;
    switch (source.format()) {
      case QImage::Format_RGB888: layout = PixelLayout::rgb; break;
      case QImage::Format_BGR888: layout = PixelLayout::bgr; break;
      case QImage::Format_RGBX8888:
      case QImage::Format_RGBA8888: layout = PixelLayout::rgba; break;
      case QImage::Format_Grayscale8: layout = PixelLayout::grey; break;
      case QImage::Format_RGB32:
      case QImage::Format_ARGB32:
        // 0xAARRGGBB words: blue first in memory on a little-endian machine.
        if (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
          layout = PixelLayout::bgra;
          break;
        }
        [[fallthrough]];
      default:
        source = source.convertToFormat(source.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
        if (source.isNull()) return refuse("not enough memory to convert the picture");
        layout = source.hasAlphaChannel() ? PixelLayout::rgba : PixelLayout::rgb;
    }
    EncodeOptions options;
    if (quality_ >= 0) {
      options.mode = EncoderMode::rate_distortion;
      options.rd_quality = std::min(quality_, 100);
    }
    const ImageView view{source.constBits(), source.width(), source.height(), source.bytesPerLine(), layout};
    const Result<std::vector<uint8_t>> file = encode(view, options);
    if (!file.ok()) return refuse(file.status());
    const qint64 size = static_cast<qint64>(file.value().size());
    if (out->write(reinterpret_cast<const char*>(file.value().data()), size) != size) {
      return refuse("could not write the file: " + out->errorString().toStdString());
    }
    return true;
  } catch (const std::bad_alloc&) {
    return refuse("not enough memory");
  }
}

QVariant ImageHandler::option(ImageOption option) const {
  switch (option) {
    case Size: {
      const QSize size = header_size();
      return size.isValid() ? QVariant(size) : QVariant();
    }
    case ScaledSize: return scaled_size_;
    case ImageFormat: return QImage::Format_RGB888;
    case Quality: return quality_;
    default: return {};
  }
}

void ImageHandler::setOption(ImageOption option, const QVariant& value) {
  if (option == ScaledSize) scaled_size_ = value.toSize();
  if (option == Quality) {
    bool ok = false;
    const int quality = value.toInt(&ok);
    quality_ = ok && quality >= 0 ? quality : -1;
  }
}

bool ImageHandler::supportsOption(ImageOption option) const {
  return option == Size || option == ScaledSize || option == ImageFormat || option == Quality;
}

QImageIOPlugin::Capabilities ImagePlugin::capabilities(QIODevice* device, const QByteArray& format) const {
  if (format == "tlm") return CanRead | CanWrite;
  if (!format.isEmpty() || !device || !device->isOpen()) return {};
  Capabilities capabilities;
  if (device->isReadable() && ImageHandler::canRead(device)) capabilities |= CanRead;
  if (device->isWritable()) capabilities |= CanWrite;
  return capabilities;
}

QImageIOHandler* ImagePlugin::create(QIODevice* device, const QByteArray& format) const {
  auto* handler = new ImageHandler;
  handler->setDevice(device);
  handler->setFormat(format.isEmpty() ? QByteArray("tlm") : format);
  return handler;
}

}  // namespace tolm::qt
