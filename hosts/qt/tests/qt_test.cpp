// SPDX-License-Identifier: BSD-3-Clause
// The Qt image plug-in as Qt programs use it: installed into a test prefix
// by `cmake --install --component qt`, found by Qt through QT_PLUGIN_PATH,
// and driven only through QImage, QImageReader and QImageWriter in a
// program without a display. Every picture is compared with what `TOLM d` decodes,
// and every file written with what `TOLM e` encodes.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host_test.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm::host_test {
namespace {

const std::string tolm_binary = TOLM_BINARY;

QString qpath(const std::string& path) { return QString::fromStdString(path); }

RgbImage pixels_of(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  RgbImage out{rgb.width(), rgb.height(), {}};
  const size_t row = static_cast<size_t>(rgb.width()) * 3;
  out.pixels.resize(row * static_cast<size_t>(rgb.height()));
  for (int y = 0; y < rgb.height(); ++y)
    std::memcpy(&out.pixels[row * static_cast<size_t>(y)], rgb.constScanLine(y), row);
  return out;
}

QImage qimage_of(const RgbImage& image) {
  QImage out(image.width, image.height, QImage::Format_RGB888);
  const size_t row = static_cast<size_t>(image.width) * 3;
  for (int y = 0; y < image.height; ++y) std::memcpy(out.scanLine(y), &image.pixels[row * static_cast<size_t>(y)], row);
  return out;
}

// The files the tests read: the sample photograph as `TOLM e` encodes it
// (451 x 300, cropped to 448 x 296) and a portrait file of the conformance
// set (written by another encoder, colour at full height), each with the
// pixels `TOLM d` gives.
struct Sample {
  std::string path;
  std::vector<uint8_t> bytes;
  RgbImage pixels;
};

struct Files {
  WorkDir dir{TOLM_WORK_ROOT};
  RgbImage photo;
  Sample landscape, portrait;

  Files() {
    photo = read_image_file(TOLM_SAMPLE_BMP).value();
    landscape.path = dir / "sample.tlm";
    write_bytes(landscape.path, encoded_by_cli(tolm_binary, TOLM_SAMPLE_BMP, {}, dir));
    portrait.path = std::string(TOLM_CONFORMANCE_DIR) + "/portrait_r.tlm";
    for (Sample* s : {&landscape, &portrait}) {
      s->bytes = read_bytes(s->path);
      s->pixels = decoded_by_cli(tolm_binary, s->path, dir);
    }
  }
};

const Files& files() {
  static const Files f;
  return f;
}

TEST(QtPlugin, QtListsTheFormatForReadingAndWriting) {
  EXPECT_TRUE(QImageReader::supportedImageFormats().contains("tlm"));
  EXPECT_TRUE(QImageWriter::supportedImageFormats().contains("tlm"));
  EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-tlm"));
}

// By name and by content alone (files named .dat, a QBuffer with no format
// given), Qt picks the plug-in, tells the size and the pixel format from the
// header, and reads exactly the pixels `TOLM d` writes.
TEST(QtPlugin, ReadsTheProgramsPixelsByNameAndByContent) {
  for (const Sample* s : {&files().landscape, &files().portrait}) {
    SCOPED_TRACE(s->path);
    WorkDir dir(TOLM_WORK_ROOT);
    write_bytes(dir / "picture.dat", s->bytes);
    // The byte after the letters is ignored when read, as the decoder does.
    std::vector<uint8_t> reserved = s->bytes;
    reserved[3] = 'A';
    write_bytes(dir / "reserved.dat", reserved);
    for (const std::string& path : {s->path, dir / "picture.dat", dir / "reserved.dat"}) {
      SCOPED_TRACE(path);
      QImageReader reader(qpath(path));
      EXPECT_EQ(reader.format(), "tlm");
      EXPECT_EQ(reader.size(), QSize(s->pixels.width, s->pixels.height));
      EXPECT_EQ(reader.imageFormat(), QImage::Format_RGB888);
      const QImage image = reader.read();
      ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
      EXPECT_TRUE(same_pixels(s->pixels, pixels_of(image)));
    }
    EXPECT_TRUE(same_pixels(s->pixels, pixels_of(QImage(qpath(s->path)))));
    QByteArray bytes(reinterpret_cast<const char*>(s->bytes.data()), static_cast<int>(s->bytes.size()));
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.format(), "tlm");
    EXPECT_TRUE(same_pixels(s->pixels, pixels_of(reader.read())));
  }
}

// As KDE's image thumbnailer makes a thumbnail: the size from the header,
// a scaled size that fits the box keeping the aspect ratio, one read.
TEST(QtPlugin, ThumbnailsAsKdeMakesThemHaveTheBoxSizeAndThePicture) {
  for (const Sample* s : {&files().landscape, &files().portrait}) {
    SCOPED_TRACE(s->path);
    for (const int box : {128, 256}) {
      QImageReader reader(qpath(s->path));
      const QSize size = reader.size();
      ASSERT_TRUE(size.isValid());
      const QSize wanted = size.scaled(box, box, Qt::KeepAspectRatio);
      reader.setScaledSize(wanted);
      const QImage thumbnail = reader.read();
      ASSERT_FALSE(thumbnail.isNull()) << reader.errorString().toStdString();
      EXPECT_EQ(thumbnail.size(), wanted);
      EXPECT_EQ(std::max(thumbnail.width(), thumbnail.height()), box);
      EXPECT_GT(psnr(box_scaled(s->pixels, wanted.width(), wanted.height()), pixels_of(thumbnail)), 25.0);
    }
  }
}

QByteArray written(const QImage& image, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "tlm");
  writer.setQuality(quality);
  if (!writer.write(image)) ADD_FAILURE() << writer.errorString().toStdString();
  return bytes;
}

std::vector<uint8_t> bytes_of(const QByteArray& bytes) { return {bytes.begin(), bytes.end()}; }

// Whatever the QImage's pixel format, a save without a quality writes what
// `TOLM e` writes, and one with quality n what `TOLM e -Qn` writes.
TEST(QtPlugin, WritesTheProgramsBytesFromEveryPixelFormat) {
  WorkDir dir(TOLM_WORK_ROOT);
  const QImage photo = qimage_of(files().photo);
  const std::vector<uint8_t> standard = encoded_by_cli(tolm_binary, TOLM_SAMPLE_BMP, {}, dir);
  const std::vector<uint8_t> q60 = encoded_by_cli(tolm_binary, TOLM_SAMPLE_BMP, {"-Q60"}, dir);
  for (const QImage::Format format :
       {QImage::Format_RGB888, QImage::Format_BGR888, QImage::Format_RGB32, QImage::Format_ARGB32,
        QImage::Format_ARGB32_Premultiplied, QImage::Format_RGBX8888, QImage::Format_RGBA8888, QImage::Format_RGB16,
        QImage::Format_RGBA64}) {
    SCOPED_TRACE(format);
    QImage image = photo.convertToFormat(format);
    if (format == QImage::Format_RGB16) {
      // Five and six bits a sample: the encode is the program's of those pixels.
      const std::string bmp = dir / "rgb16.bmp";
      ASSERT_TRUE(write_bmp_file(bmp, pixels_of(image)).ok());
      EXPECT_EQ(bytes_of(written(image, -1)), encoded_by_cli(tolm_binary, bmp, {}, dir));
      continue;
    }
    EXPECT_EQ(bytes_of(written(image, -1)), standard);
    EXPECT_EQ(bytes_of(written(image, 60)), q60);
  }
  // Grey pixels are encoded as colour of equal samples.
  const QImage grey = photo.convertToFormat(QImage::Format_Grayscale8);
  const std::string bmp = dir / "grey.bmp";
  ASSERT_TRUE(write_bmp_file(bmp, pixels_of(grey)).ok());
  EXPECT_EQ(bytes_of(written(grey, 30)), encoded_by_cli(tolm_binary, bmp, {"-Q30"}, dir));
  // QImage::save by the name's suffix, and a quality above 100 as 100.
  ASSERT_TRUE(photo.save(qpath(dir / "saved.tlm"), nullptr, 150));
  EXPECT_EQ(read_bytes(dir / "saved.tlm"), encoded_by_cli(tolm_binary, TOLM_SAMPLE_BMP, {"-Q100"}, dir));
}

TEST(QtPlugin, AWriteTheLibraryRefusesIsAWriterError) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "tlm");
  QImage tiny(8, 8, QImage::Format_RGB888);
  tiny.fill(Qt::gray);
  EXPECT_FALSE(writer.write(tiny));  // below the 16 x 16 pixels of the smallest image
  EXPECT_TRUE(bytes.isEmpty());
}

// A damaged file is a failed read of Qt's kind (InvalidDataError), never a
// crash and never a picture; when its header is whole the size was told
// before the damage was found.
TEST(QtPlugin, DamagedFilesAreInvalidDataErrors) {
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    WorkDir dir(TOLM_WORK_ROOT);
    const std::vector<uint8_t> bytes = d.make(files().landscape.bytes);
    write_bytes(dir / "damaged.tlm", bytes);
    QImageReader reader(qpath(dir / "damaged.tlm"));
    EXPECT_EQ(reader.size().isValid(), d.header_whole);
    QImage image;
    EXPECT_FALSE(reader.read(&image));
    EXPECT_TRUE(image.isNull());
    EXPECT_EQ(reader.error(), QImageReader::InvalidDataError) << reader.errorString().toStdString();
  }
}

// A device that counts the bytes read from it.
class CountingBuffer : public QBuffer {
 public:
  using QBuffer::QBuffer;
  qint64 bytes_read = 0;

 protected:
  qint64 readData(char* data, qint64 size) override {
    const qint64 n = QBuffer::readData(data, size);
    if (n > 0) bytes_read += n;
    return n;
  }
};

// A header of 65528 x 65528 pixels, above the library's limit, followed by
// 64 MiB: the read fails having read no more than the header.
TEST(QtPlugin, ASizeBombIsRefusedFromItsHeader) {
  const std::vector<uint8_t> bomb = size_bomb(files().landscape.bytes, 64u << 20);
  QByteArray bytes(reinterpret_cast<const char*>(bomb.data()), static_cast<int>(bomb.size()));
  CountingBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "tlm");
  EXPECT_EQ(reader.size(), QSize(65528, 65528));
  QImage image;
  EXPECT_FALSE(reader.read(&image));
  EXPECT_TRUE(image.isNull());
  EXPECT_LE(buffer.bytes_read, 4096);
}

}  // namespace
}  // namespace tolm::host_test

int main(int argc, char** argv) {
  // Image plug-ins need no display: a core application finds them.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
