// SPDX-License-Identifier: BSD-3-Clause
// Reads arbitrary bytes as a BMP file of any header, depth and compression,
// from memory (as standard input is read) and from a file, in bands on two
// threads (as a named input, one of a batch's among them, is read): both
// must give the same outcome. The rows an encode of the named file reads as
// it goes must be those pixels too.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "imageio/bmp.h"
#include "row_source_check.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm::ReadOptions options;
  // A run-length file may claim any size: an end of bitmap right away fills
  // it with one colour. The limit keeps such inputs small.
  options.memory_limit = 1u << 20;
  tolm::Result<tolm::RgbImage> image = tolm::read_bmp({data, size}, options);
  if (image.ok()) {
    const tolm::RgbImage& i = image.value();
    if (i.width <= 0 || i.height <= 0 || i.pixels.size() != size_t(i.width) * i.height * 3) __builtin_trap();
  }
  const int fd = ::memfd_create("bmp", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::FILE* file = ::fdopen(fd, "w+b");
  if (!file) {
    ::close(fd);
    return 0;
  }
  if (std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0 && std::fseek(file, 0, SEEK_SET) == 0) {
    tolm::ChunkReader in(file, size);
    const tolm::Result<tolm::RgbImage> from_file = tolm::read_bmp(in, options, 2);
    if (from_file.ok() != image.ok() || from_file.message() != image.message()) __builtin_trap();
    if (image.ok() && from_file.value().pixels != image.value().pixels) __builtin_trap();
    tolm::RowSource source;
    if (std::fseek(file, 0, SEEK_SET) == 0) {
      tolm::ChunkReader rows(file, size);
      if (tolm::open_bmp_rows(rows, options, nullptr, source).ok()) {
        fuzz::check_row_source(source, image, 1 + static_cast<int>(size % 8));
      }
    }
  }
  std::fclose(file);
  return 0;
}
