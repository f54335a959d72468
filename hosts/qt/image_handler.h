// SPDX-License-Identifier: BSD-3-Clause
// The Qt image plug-in of TLM files: the handler that reads and writes one
// image, and the plug-in Qt finds in its imageformats folder.
#pragma once

#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QSize>
#include <cstdint>

#include "tolm/tolm.h"

namespace tolm::qt {

// What one read may take. The plug-in uses the library's defaults; the fuzz
// target sets smaller ones.
struct ReadLimits {
  uint64_t max_pixels = default_max_pixels;
  uint64_t memory_limit = 0;  // 0: the memory the system reports as available
};

class ImageHandler : public QImageIOHandler {
 public:
  explicit ImageHandler(const ReadLimits& limits = {}) : limits_(limits) {}

  bool canRead() const override;
  bool read(QImage* image) override;
  bool write(const QImage& image) override;
  QVariant option(ImageOption option) const override;
  void setOption(ImageOption option, const QVariant& value) override;
  bool supportsOption(ImageOption option) const override;

  // Whether the device's next bytes are the letters a TLM file starts with;
  // reads nothing from it.
  static bool canRead(QIODevice* device);

 private:
  // The image's size from the header at the device's position, read without
  // consuming it; an invalid size when the header is not one to decode.
  QSize header_size() const;

  ReadLimits limits_;
  QSize scaled_size_;
  int quality_ = -1;  // -1: as `TOLM e` encodes; 0..100: the rate-distortion quality
};

class ImagePlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "tlm.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  QImageIOHandler* create(QIODevice* device, const QByteArray& format = QByteArray()) const override;
};

}  // namespace tolm::qt
