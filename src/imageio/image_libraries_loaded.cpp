// SPDX-License-Identifier: BSD-3-Clause
// The tables of the image-file libraries, loaded by their fixed sonames the
// first time a file of their kind is read or written: the TOLM program's
// way, so that a run that needs neither library neither loads nor relocates
// them (nor zlib). They come from the system, with its updates.
#define TOLM_FILLS_IMAGE_LIBRARY_TABLES
#include <dlfcn.h>

#include <cstring>

#include "imageio/image_libraries.h"

namespace tolm {
namespace {

// A loaded library's table, or the reason there is none.
template <class Calls>
struct Loaded {
  Calls calls{};
  bool ok = false;
  std::string failure;
};

// Opens `soname` and looks up every name; a library without one of them is
// not used.
template <class Calls, size_t N>
Loaded<Calls> load(const char* soname, const char* what, const char* const (&names)[N]) {
  static_assert(sizeof(Calls) == N * sizeof(void*), "one entry per name");
  Loaded<Calls> loaded;
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* error = ::dlerror();
    loaded.failure = std::string(what) + " files need " + soname + ", which cannot be loaded" +
                     (error ? std::string(": ") + error : std::string());
    return loaded;
  }
  void* entries[N];
  for (size_t i = 0; i < N; ++i) {
    entries[i] = ::dlsym(library, names[i]);
    if (!entries[i]) {
      loaded.failure = std::string(what) + " files need " + soname + ", which lacks " + names[i];
      return loaded;  // the library stays loaded: unloading it buys nothing
    }
  }
  // Each entry is a function pointer of the size of a data pointer, as
  // dlsym hands them out on every system with dlopen.
  static_assert(sizeof(void (*)()) == sizeof(void*));
  std::memcpy(&loaded.calls, entries, sizeof entries);
  loaded.ok = true;
  return loaded;
}

}  // namespace

#ifdef TOLM_HAVE_PNG
namespace {
const Loaded<PngCalls>& png_library() {
#define TOLM_PNG_NAME(name) "png_" #name,
  static const char* const names[] = {TOLM_PNG_FUNCTIONS(TOLM_PNG_NAME)};
#undef TOLM_PNG_NAME
  static const Loaded<PngCalls> loaded = load<PngCalls>(TOLM_PNG_SONAME, "PNG", names);
  return loaded;
}
}  // namespace

const PngCalls* png_calls() { return png_library().ok ? &png_library().calls : nullptr; }
std::string png_load_failure() { return png_library().failure; }
#endif

#ifdef TOLM_HAVE_JPEG
namespace {
const Loaded<JpegCalls>& jpeg_library() {
#define TOLM_JPEG_NAME(name) "jpeg_" #name,
  static const char* const names[] = {TOLM_JPEG_FUNCTIONS(TOLM_JPEG_NAME)};
#undef TOLM_JPEG_NAME
  static const Loaded<JpegCalls> loaded = load<JpegCalls>(TOLM_JPEG_SONAME, "JPEG", names);
  return loaded;
}
}  // namespace

const JpegCalls* jpeg_calls() { return jpeg_library().ok ? &jpeg_library().calls : nullptr; }
std::string jpeg_load_failure() { return jpeg_library().failure; }
#endif

}  // namespace tolm
