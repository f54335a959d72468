// SPDX-License-Identifier: BSD-3-Clause
// Sample planes and the forward colour conversion.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "tolm/tolm.h"

namespace tolm {

// A pair of values for one plane: sub-sampling factors, a coding-unit size or
// a block grid.
struct PlaneGeometry {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PlaneGeometry&) const = default;
};

// An allocator whose containers leave new elements uninitialised (resize
// writes nothing), for storage that is filled right after, possibly by
// several threads, each touching its own part first.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}  // NOLINT: converting by design
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A plane of samples, row-major. Every sample lies in 0..255, so a byte
// holds it: the encoder keeps three planes of the image's size at once.
struct SamplePlane {
  using Sample = uint8_t;
  using Samples = std::vector<Sample, UninitialisedAllocator<Sample>>;
  int32_t width = 0;
  int32_t height = 0;
  Samples samples;

  const Sample* row(int32_t y) const { return samples.data() + static_cast<size_t>(y) * static_cast<size_t>(width); }
  Sample* row(int32_t y) { return samples.data() + static_cast<size_t>(y) * static_cast<size_t>(width); }
};

// Converts an image, read in place in its own layout and stride, into luma
// and the two colour differences, each averaged over boxes of its plane's
// sub-sampling factors; the image's size is a multiple of the factors (the
// view of a cropped image is its top-left part). Every sample lies in 0..255.
void convert_to_planes(const ImageView& image, const std::array<PlaneGeometry, 3>& factors,
                       std::array<SamplePlane, 3>& planes);

// The same in parts, which may run on several threads at once: size_planes
// sizes the planes for the image, then convert_rows fills the samples that
// come from pixel rows first_row .. end_row - 1 (both multiples of every
// plane's vertical factor, or end_row the image's height). The view holds
// the image's rows from row `base` on: those rows only, for an image read
// piece by piece.
void size_planes(const ImageView& image, const std::array<PlaneGeometry, 3>& factors,
                 std::array<SamplePlane, 3>& planes);
void convert_rows(const ImageView& image, const std::array<PlaneGeometry, 3>& factors,
                  std::array<SamplePlane, 3>& planes, int32_t first_row, int32_t end_row, int32_t base = 0);

}  // namespace tolm
