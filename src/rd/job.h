// SPDX-License-Identifier: BSD-3-Clause
// What the stages of the rate-distortion encoder share: the planes it codes
// from, the threads and the stop of one encode, and the file and rebuilt
// samples that a set of decisions gives.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "colour/planes.h"
#include "encoder/settings.h"
#include "io/tasks.h"
#include "rd/effort.h"
#include "rd/encode.h"
#include "rd/model.h"
#include "rd/search.h"
#include "tolm/tolm.h"

namespace tolm {

// Squared errors of the colour-difference planes count at this weight
// against those of luminance (one of their samples covers four pixels, but
// the eye and PSNR-Y care far less about them).
inline constexpr double plane_weight[3] = {1.0, 0.4, 0.4};

// Bits below which no coded block can pay: a block code, the 16-bit term
// descriptor and one magnitude step.
inline constexpr double least_coded_bits = first_term_bits + 1;

// What the planes are coded from: samples, exact block sums.
struct PlaneSource {
  const SamplePlane* samples = nullptr;
  int32_t bx = 0, by = 0;
  std::vector<int32_t> sums;  // of the 16 samples of each block

  int32_t rounded_mean(size_t k) const { return (sums[k] + 8) / 16; }
  void block(int32_t i, int32_t j, int16_t* out) const {
    for (int32_t r = 0; r < 4; ++r) {
      const SamplePlane::Sample* row = samples->row(4 * i + r) + 4 * j;
      for (int32_t c = 0; c < 4; ++c) out[4 * r + c] = row[c];
    }
  }
  // Block (i, j)'s samples in `x` and their deviations from `mean` in
  // `dev`; gives the deviations' energy, their sum of squares.
  int32_t deviations(int32_t i, int32_t j, int32_t mean, int16_t* x, int32_t* dev) const {
    block(i, j, x);
    int32_t energy = 0;
    for (int n = 0; n < 16; ++n) {
      dev[n] = x[n] - mean;
      energy += dev[n] * dev[n];
    }
    return energy;
  }
};

PlaneSource make_source(const SamplePlane& samples, PlaneGeometry blocks);

inline size_t at(int32_t bx, int32_t i, int32_t j) {
  return static_cast<size_t>(i) * static_cast<size_t>(bx) + static_cast<size_t>(j);
}

// The four neighbours of a block inside the plane.
template <class F>
void for_each_neighbour(const PlaneSource& src, int32_t i, int32_t j, F&& f) {
  if (i > 0) f(i - 1, j);
  if (i + 1 < src.by) f(i + 1, j);
  if (j > 0) f(i, j - 1);
  if (j + 1 < src.bx) f(i, j + 1);
}

// What every stage of one encode works with.
struct RdJob {
  const std::array<PlaneSource, 3>* sources = nullptr;
  double lambda = 1;
  RdEffort effort;             // how much each costly step searches
  WorkerPool* pool = nullptr;  // for every parallel step
  int threads = 0;             // as asked for: parallel_for cuts its shares by it
  const std::atomic<bool>* cancel = nullptr;

  // Whether the caller has asked the encode to stop: no further pass, and no
  // further row of blocks in a pass, is started once it has.
  bool stop_asked() const { return cancel && cancel->load(std::memory_order_relaxed); }

  template <class F>
  void parallel_for(int64_t count, const F& f) const {
    tolm::parallel_for(*pool, count, threads, f);
  }
};

inline Status encode_cancelled() { return Status::error(StatusCode::cancelled, "the encode was cancelled"); }

inline std::array<const RdPlane*, 3> plane_pointers(const std::array<RdPlane, 3>& planes) {
  return {&planes[0], &planes[1], &planes[2]};
}

// How far the pursuits go for a plane of this weight: no term is worth
// finding once the residual is below what one more term costs; how many
// start, and how deep the later ones go, is the effort's.
PursuitSettings pursuit_settings(const RdJob& job, double weight);

// Every block of the planes as a decoder rebuilds it.
std::array<RebuiltPlane, 3> rebuild_planes(const std::array<PlaneSource, 3>& sources,
                                           const std::array<RdPlane, 3>& planes, const RdCodebook& codebook,
                                           int32_t coef_shift);

// The squared error of rebuilt planes against their sources, each plane at
// its weight.
double weighted_error(const std::array<PlaneSource, 3>& sources, const std::array<RebuiltPlane, 3>& rebuilt);

// The file of the decisions, assembled on the pool's threads. Each plane's
// terms, and its samples in `samples` (those of `sources`), are released
// once copied into the file's records, the colour differences' first: the
// records, terms and samples of luminance are then the most memory the
// encode ever holds at once.
Result<std::vector<uint8_t>> assemble_file(const std::array<PlaneSource, 3>& sources, std::array<RdPlane, 3>&& planes,
                                           std::array<SamplePlane, 3>& samples, const EncoderSettings& settings,
                                           WorkerPool& pool);

}  // namespace tolm
