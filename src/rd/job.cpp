// SPDX-License-Identifier: BSD-3-Clause
#include "rd/job.h"

#include <algorithm>

#include "encoder/stream_assembly.h"
#include "format/block_codes.h"
#include "format/reconstruct.h"
#include "selfsim/block_record.h"

namespace tolm {

// Turns coding decisions into the samples a decoder rebuilds, their weighted squared error and the
// finished file. Each source keeps exact block sums beside a pointer to its samples, so the sample
// plane must outlive it. The error is measured on what the rebuild returns. File assembly has to
// come last, since it empties the terms and samples that the other steps read.
PlaneSource make_source(const SamplePlane& samples, PlaneGeometry blocks) {
  PlaneSource s;
  s.samples = &samples;
  s.bx = blocks.x;
  s.by = blocks.y;
  s.sums.resize(static_cast<size_t>(blocks.x) * static_cast<size_t>(blocks.y));
  for (int32_t i = 0; i < blocks.y; ++i) {
    for (int32_t j = 0; j < blocks.x; ++j) {
      int16_t v[16];
      s.block(i, j, v);
      int32_t sum = 0;
      for (int16_t x : v) sum += x;
      s.sums[static_cast<size_t>(i) * static_cast<size_t>(blocks.x) + static_cast<size_t>(j)] = sum;
    }
  }
  return s;
}

PursuitSettings pursuit_settings(const RdJob& job, double weight) {
  PursuitSettings ps;
  // The cost weighs squared error by the plane, so dividing by the weight gives the limit in plain
  // squared error: at weight 0.4 a pursuit stops at 2.5 times the energy it would at weight 1.
  ps.stop_energy = job.lambda * (extra_term_bits + 1) / weight;
  ps.first_picks = job.effort.first_picks;
  ps.later_depth = job.effort.later_depth;
  ps.whole_codebook_first = job.effort.whole_codebook_first;
  return ps;
}

std::array<RebuiltPlane, 3> rebuild_planes(const std::array<PlaneSource, 3>& sources,
                                           const std::array<RdPlane, 3>& planes, const RdCodebook& codebook,
                                           int32_t coef_shift) {
  std::array<RebuiltPlane, 3> out;
  for (size_t p = 0; p < 3; ++p) {
    const PlaneSource& src = sources[p];
    const RdPlane& plane = planes[p];
    out[p].width = src.samples->width;
    out[p].height = src.samples->height;
    out[p].samples.assign(src.samples->samples.size(), 0);
    const int16_t* means = plane.means.values.data();
    for (int32_t i = 0; i < src.by; ++i) {
      for (int32_t j = 0; j < src.bx; ++j) {
        const size_t k = at(src.bx, i, j);
        const int code = plane.codes[k];
        int16_t v[16];
        if (code == code_smooth) {
          // Interpolates from the neighbours' codes and means, not their rebuilt samples, so
          // blocks can be rebuilt in any order.
          smooth_block(means[k], smooth_neighbours(plane.codes.data(), means, src.bx, src.by, i, j), v);
        } else if (code == code_raw) {
          src.block(i, j, v);
        } else {
          rebuild_coded(codebook, means[k], coef_shift, plane.terms[k].data(), code, v);
        }
        // Block (1, 2), for example, fills rows 4 to 7 and columns 8 to 11.
        for (int32_t r = 0; r < 4; ++r) std::copy_n(v + 4 * r, 4, out[p].row(4 * i + r) + 4 * j);
      }
    }
  }
  return out;
}

double weighted_error(const std::array<PlaneSource, 3>& sources, const std::array<RebuiltPlane, 3>& rebuilt) {
  double total = 0;
  for (size_t p = 0; p < 3; ++p) {
    const SamplePlane::Samples& a = sources[p].samples->samples;
    const std::vector<int16_t>& b = rebuilt[p].samples;
    double sum = 0;
    for (size_t n = 0; n < a.size(); ++n) {
      // Rebuilt samples are unclamped: 260 against a source of 255 counts as no error.
      const int32_t e = a[n] - std::clamp<int32_t>(b[n], 0, 255);
      sum += e * e;
    }
    total += plane_weight[p] * sum;
  }
  return total;
}

Result<std::vector<uint8_t>> assemble_file(const std::array<PlaneSource, 3>& sources, std::array<RdPlane, 3>&& planes,
                                           std::array<SamplePlane, 3>& samples, const EncoderSettings& settings,
                                           WorkerPool& pool) {
  std::array<std::vector<BlockRecord>, 3> records;
  std::array<PlaneRecords, 3> inputs;
  for (size_t p = 3; p-- > 0;) {
    RdPlane& plane = planes[p];
    const PlaneSource& src = sources[p];
    records[p].resize(plane.count());
    for (int32_t i = 0; i < src.by; ++i) {
      for (int32_t j = 0; j < src.bx; ++j) {
        const size_t k = at(src.bx, i, j);
        const uint8_t code = plane.codes[k];
        // The code stays in raster order, while the kind and payload go to the block's search
        // position, so one record can hold the code of one block and the payload of another.
        records[p][k].code = code;
        BlockRecord& r = records[p][static_cast<size_t>(search_position(i, j, src.bx, plane.tile))];
        r.kind = code;
        if (code == code_raw) {
          int16_t v[16];
          src.block(i, j, v);
          for (int n = 0; n < 16; ++n)
            r.raw[static_cast<size_t>(n)] = static_cast<uint8_t>(v[n]);  // samples are 0..255
        } else if (code != code_smooth) {
          r.terms = plane.terms[k];
        }
      }
    }
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<std::array<Term, 8>>().swap(plane.terms);
    // The source points at this plane, so its blocks can't be read from here on.
    samples[p] = SamplePlane();
    sort_terms(records[p].data(), records[p].size());
    // Only pointers are passed on: the records and means must stay alive until the streams are
    // assembled.
    inputs[p] = PlaneRecords{&records[p], &plane.means};
  }
  return assemble_streams(inputs, settings, pool);
}

}  // namespace tolm
