// SPDX-License-Identifier: BSD-3-Clause
// The ImageMagick 6 coder module of TLM files (tlm.so in ImageMagick's coder
// folder), over the public API of the tolm library: ImageMagick's programs
// and libraries read TLM files and write them, with `-quality N` as the
// rate-distortion encoder's quality N and, without it, the encoder of
// `TOLM e`. The file goes through ImageMagick's own blob, so it is written as
// any of its formats is written (a new file gets the mode the user's umask
// gives). The image's ICC, EXIF and XMP profiles travel in the file's
// extension block both ways, and `-define tlm:keep-size=true` keeps an
// image's true size as `--keep-size` does.
#include <magick/MagickCore.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tolm/tolm.h"

// The blob calls every coder makes. MagickCore exports them but installs
// their header only in its source tree; their declarations and the modes'
// values have stayed the same through ImageMagick 6.
extern "C" {
typedef enum {
  UndefinedBlobMode,
  ReadBlobMode,
  ReadBinaryBlobMode,
  WriteBlobMode,
  WriteBinaryBlobMode,
  AppendBlobMode,
  AppendBinaryBlobMode
} BlobMode;
MagickBooleanType CloseBlob(Image*);
MagickBooleanType OpenBlob(const ImageInfo*, Image*, const BlobMode, ExceptionInfo*);
ssize_t ReadBlob(Image*, const size_t, unsigned char*);
ssize_t WriteBlob(Image*, const size_t, const unsigned char*);
}

namespace {

// ImageInfo's quality when none was given.
constexpr size_t kUndefinedQuality = 0;

// ImageMagick reads a whole file before it is decoded; no TLM file the
// codec accepts is larger than this.
constexpr size_t kMaxFileBytes = size_t{1} << 31;

ExceptionType exception_type(tolm::StatusCode code) {
  switch (code) {
    case tolm::StatusCode::out_of_memory: return ResourceLimitError;
    case tolm::StatusCode::limit_exceeded: return ResourceLimitError;
    case tolm::StatusCode::corrupt_data:
    case tolm::StatusCode::unsupported: return CorruptImageError;
    default: return CoderError;
  }
}

void report(ExceptionInfo* exception, ExceptionType type, const std::string& message, const char* filename) {
  (void)ThrowMagickException(exception, GetMagickModule(), type, message.c_str(), "`%s'", filename);
}

bool read_blob(Image* image, std::vector<uint8_t>& bytes, ExceptionInfo* exception) {
  const MagickSizeType known = GetBlobSize(image);
  if (known > kMaxFileBytes) {
    report(exception, CorruptImageError, "the file is larger than any TLM file", image->filename);
    return false;
  }
  constexpr size_t kChunk = 1 << 16;
  for (;;) {
    if (bytes.size() >= kMaxFileBytes) {
      report(exception, CorruptImageError, "the file is larger than any TLM file", image->filename);
      return false;
    }
    const size_t at = bytes.size();
    bytes.resize(at + kChunk);
    const ssize_t got = ReadBlob(image, kChunk, bytes.data() + at);
    bytes.resize(at + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got <= 0) return true;
  }
}

// ImageMagick keeps EXIF as the JPEG segment holds it, after "Exif\0\0";
// the TLM file keeps it from its TIFF header on.
constexpr char kExifPrefix[] = "Exif\0\0";
constexpr size_t kExifPrefixSize = 6;

void set_profile(Image* image, const char* name, const std::vector<uint8_t>& data, bool exif = false) {
  if (data.empty()) return;
  std::vector<uint8_t> bytes;
  if (exif) bytes.assign(kExifPrefix, kExifPrefix + kExifPrefixSize);
  bytes.insert(bytes.end(), data.begin(), data.end());
  StringInfo* profile = BlobToStringInfo(bytes.data(), bytes.size());
  if (!profile) return;
  (void)SetImageProfile(image, name, profile);
  profile = DestroyStringInfo(profile);
}

void set_profiles(Image* image, const tolm::Metadata& m) {
  set_profile(image, "icc", m.icc_profile);
  set_profile(image, "exif", m.exif, true);
  set_profile(image, "xmp", m.xmp);
}

std::vector<uint8_t> profile_of(const Image* image, const char* name, bool exif = false) {
  const StringInfo* profile = GetImageProfile(image, name);
  if (!profile) return {};
  const uint8_t* data = GetStringInfoDatum(profile);
  size_t size = GetStringInfoLength(profile);
  if (exif && size >= kExifPrefixSize && std::memcmp(data, kExifPrefix, kExifPrefixSize) == 0) {
    data += kExifPrefixSize;
    size -= kExifPrefixSize;
  }
  return std::vector<uint8_t>(data, data + size);
}

Image* fail_read(Image* image, ExceptionInfo* exception, ExceptionType type, const std::string& message,
                 const ImageInfo* image_info) {
  report(exception, type, message, image_info->filename);
  (void)CloseBlob(image);
  (void)DestroyImageList(image);
  return nullptr;
}

Image* ReadTLMImage(const ImageInfo* image_info, ExceptionInfo* exception) {
  Image* image = AcquireImage(image_info);
  if (OpenBlob(image_info, image, ReadBinaryBlobMode, exception) == MagickFalse) {
    (void)DestroyImageList(image);
    return nullptr;
  }
  try {
    std::vector<uint8_t> bytes;
    if (!read_blob(image, bytes, exception)) {
      (void)CloseBlob(image);
      (void)DestroyImageList(image);
      return nullptr;
    }
    // The size from the header, before any pixel: ImageMagick's resource
    // policy refuses an image too large for it here.
    const tolm::Result<tolm::ImageInfo> info = tolm::probe(bytes);
    if (!info.ok()) return fail_read(image, exception, exception_type(info.code()), info.message(), image_info);
    if (!info.value().valid) {
      return fail_read(image, exception, CorruptImageError, info.value().problem, image_info);
    }
    image->columns = static_cast<size_t>(info.value().width);
    image->rows = static_cast<size_t>(info.value().height);
    image->depth = 8;
    if (SetImageExtent(image, image->columns, image->rows) == MagickFalse) {
      InheritException(exception, &image->exception);
      (void)CloseBlob(image);
      (void)DestroyImageList(image);
      return nullptr;
    }
    if (image_info->ping != MagickFalse) {
      (void)CloseBlob(image);
      return GetFirstImageInList(image);
    }
    tolm::DecodeOptions options;
    const tolm::Result<tolm::DecodedImage> decoded = tolm::decode_with_metadata(bytes, options);
    if (!decoded.ok()) {
      return fail_read(image, exception, exception_type(decoded.code()), decoded.message(), image_info);
    }
    const tolm::RgbImage& pixels = decoded.value().image;
    set_profiles(image, decoded.value().metadata.metadata);
    // A file with alpha gives an image with an alpha channel.
    std::vector<uint8_t> rgba;
    if (!pixels.alpha.empty()) {
      rgba.resize(pixels.alpha.size() * 4);
      for (size_t i = 0; i < pixels.alpha.size(); ++i) {
        std::copy_n(&pixels.pixels[3 * i], 3, &rgba[4 * i]);
        rgba[4 * i + 3] = pixels.alpha[i];
      }
      image->matte = MagickTrue;
    }
    if (ImportImagePixels(image, 0, 0, image->columns, image->rows, rgba.empty() ? "RGB" : "RGBA", CharPixel,
                          rgba.empty() ? pixels.pixels.data() : rgba.data()) == MagickFalse) {
      InheritException(exception, &image->exception);
      (void)CloseBlob(image);
      (void)DestroyImageList(image);
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return fail_read(image, exception, ResourceLimitError, "not enough memory", image_info);
  }
  (void)CloseBlob(image);
  return GetFirstImageInList(image);
}

// The quality the user gave (`-quality N`, or an ImageInfo's quality set by
// a program), 0..100; -1 when none was given. ImageMagick keeps the option
// as given, so that -quality 0 is told from no option at all.
int requested_quality(const ImageInfo* image_info) {
  if (const char* option = GetImageOption(image_info, "quality")) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(option, &end, 10);
    if (end != option && errno == 0) return value < 0 ? 0 : value > 100 ? 100 : static_cast<int>(value);
  }
  if (image_info->quality != kUndefinedQuality) {
    return image_info->quality > 100 ? 100 : static_cast<int>(image_info->quality);
  }
  return -1;
}

MagickBooleanType fail_write(Image* image, ExceptionType type, const std::string& message) {
  report(&image->exception, type, message, image->filename);
  return MagickFalse;
}

// The file is made whole before the output is opened, so that an image the
// codec refuses leaves no file behind.
MagickBooleanType WriteTLMImage(const ImageInfo* image_info, Image* image) {
  std::vector<uint8_t> bytes;
  try {
    (void)TransformImageColorspace(image, sRGBColorspace);
    if (image->columns > 65535 || image->rows > 65535) {
      return fail_write(image, ImageError, "a TLM file holds at most 65535 pixels each way");
    }
    const size_t width = image->columns, height = image->rows;
    // An image with an alpha channel is coded with it.
    const bool alpha = image->matte != MagickFalse;
    const size_t channels = alpha ? 4 : 3;
    std::vector<uint8_t> rgb(width * height * channels);
    if (ExportImagePixels(image, 0, 0, width, height, alpha ? "RGBA" : "RGB", CharPixel, rgb.data(),
                          &image->exception) == MagickFalse) {
      return MagickFalse;
    }
    tolm::EncodeOptions options;
    options.metadata.icc_profile = profile_of(image, "icc");
    options.metadata.exif = profile_of(image, "exif", true);
    options.metadata.xmp = profile_of(image, "xmp");
    if (const char* keep = GetImageOption(image_info, "tlm:keep-size")) {
      options.keep_size = IsMagickTrue(keep) != MagickFalse;
    }
    const int quality = requested_quality(image_info);
    if (quality >= 0) {
      options.mode = tolm::EncoderMode::rate_distortion;
      options.rd_quality = quality;
    }
    const tolm::ImageView view{rgb.data(), static_cast<int32_t>(width), static_cast<int32_t>(height),
                               static_cast<ptrdiff_t>(width * channels),
                               alpha ? tolm::PixelLayout::rgba : tolm::PixelLayout::rgb};
    tolm::Result<std::vector<uint8_t>> file = tolm::encode(view, options);
    if (!file.ok()) return fail_write(image, exception_type(file.code()), file.message());
    bytes = std::move(file).value();
  } catch (const std::bad_alloc&) {
    return fail_write(image, ResourceLimitError, "not enough memory");
  }
  if (OpenBlob(image_info, image, WriteBinaryBlobMode, &image->exception) == MagickFalse) return MagickFalse;
  const bool written = WriteBlob(image, bytes.size(), bytes.data()) == static_cast<ssize_t>(bytes.size());
  // What CloseBlob returns differs between releases of ImageMagick 6; the
  // bytes are checked as they are written.
  (void)CloseBlob(image);
  if (!written) return fail_write(image, FileOpenError, "the file could not be written");
  return MagickTrue;
}

MagickBooleanType IsTLM(const unsigned char* magick, const size_t length) {
  return length >= 3 && std::memcmp(magick, "TLM", 3) == 0 ? MagickTrue : MagickFalse;
}

}  // namespace

extern "C" {

ModuleExport size_t RegisterTLMImage(void) {
  MagickInfo* entry = SetMagickInfo("TLM");
  entry->decoder = ReadTLMImage;
  entry->encoder = WriteTLMImage;
  entry->magick = IsTLM;
  entry->adjoin = MagickFalse;
  entry->seekable_stream = MagickFalse;
  entry->thread_support = DecoderThreadSupport | EncoderThreadSupport;
  entry->description = ConstantString("TOLM compressed image");
  entry->mime_type = ConstantString("image/x-tlm");
  entry->version = ConstantString(tolm::version());
  entry->magick_module = ConstantString("TLM");
  (void)RegisterMagickInfo(entry);
  return MagickImageCoderSignature;
}

ModuleExport void UnregisterTLMImage(void) { (void)UnregisterMagickInfo("TLM"); }

}  // extern "C"
