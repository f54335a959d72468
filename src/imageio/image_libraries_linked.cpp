// SPDX-License-Identifier: BSD-3-Clause
// The tables of the image-file libraries: the functions they are linked with.
#define TOLM_FILLS_IMAGE_LIBRARY_TABLES
#include "imageio/image_libraries.h"

namespace tolm {

#ifdef TOLM_HAVE_PNG
const PngCalls* png_calls() {
#define TOLM_PNG_ADDRESS(name) &::png_##name,
  static const PngCalls calls{TOLM_PNG_FUNCTIONS(TOLM_PNG_ADDRESS)};
#undef TOLM_PNG_ADDRESS
  return &calls;
}

std::string png_load_failure() { return std::string(); }
#endif

#ifdef TOLM_HAVE_JPEG
const JpegCalls* jpeg_calls() {
#define TOLM_JPEG_ADDRESS(name) &::jpeg_##name,
  static const JpegCalls calls{TOLM_JPEG_FUNCTIONS(TOLM_JPEG_ADDRESS)};
#undef TOLM_JPEG_ADDRESS
  return &calls;
}

std::string jpeg_load_failure() { return std::string(); }
#endif

}  // namespace tolm
