// The block search: every block of a plane left smooth, coded from atoms or
// stored raw, into the plane's block records.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "colour/planes.h"
#include "dsp/pursuit_kernels.h"
#include "selfsim/block_record.h"
#include "selfsim/codebook.h"
#include "tolm/tolm.h"

namespace tolm {

// Where the plane's share of the progress run lies: the value shown for
// tile row m is m * span / blocks down + start.
struct ProgressRange {
  int32_t span = 0;
  int32_t start = 0;
};

// The progress ranges of planes 0, 1 and 2: one run from 0 to 100 percent.
inline constexpr ProgressRange plane_progress[3] = {{70, 0}, {15, 70}, {15, 85}};

// What the search of one plane works from.
struct SearchParameters {
  float quality = 0;               // the smoothness threshold and the pursuit's error budget
  int coef_shift = 2;              // the coefficients' precision
  PlaneGeometry blocks;            // the plane's block grid
  PlaneGeometry tile;              // the blocks of one coding unit in this plane
  SearchMode mode = SearchMode::standard;
  ProgressRange progress_range;    // the plane's share of the progress run
  const PursuitKernels* kernels = nullptr;
};

// Fills every record of the plane. `means` holds the plane's reconstructed
// block means (one per block, row-major). `progress` may be empty.
void search_plane(const SamplePlane& samples, const int16_t* means, const SearchParameters& parameters,
                  const Codebook& codebook, std::vector<BlockRecord>& records,
                  const std::function<void(int)>& progress);

}  // namespace tolm
