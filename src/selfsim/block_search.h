// SPDX-License-Identifier: BSD-3-Clause
// The block search: every block of a plane left smooth, coded from atoms or
// stored raw, into the plane's block records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "colour/planes.h"
#include "dsp/pursuit_kernels.h"
#include "selfsim/block_record.h"
#include "selfsim/codebook.h"
#include "selfsim/pursuit.h"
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
  float quality = 0;     // the smoothness threshold and the pursuit's error budget
  int coef_shift = 2;    // the coefficients' precision
  PlaneGeometry blocks;  // the plane's block grid
  PlaneGeometry tile;    // the blocks of one coding unit in this plane
  SearchMode mode = SearchMode::standard;
  ProgressRange progress_range;  // the plane's share of the progress run
  const PursuitKernels* kernels = nullptr;
};

// One plane to search: `means` holds its reconstructed block means (one per
// block, row-major); every record is filled, into `records` or, when
// `packed` is set (sized with size_packed), packed band by band there. When
// `release` is set (to the plane of `samples`), its samples are released
// once the plane's last band has been searched.
struct PlaneSearch {
  const SamplePlane* samples = nullptr;
  const int16_t* means = nullptr;
  SearchParameters parameters;
  std::vector<BlockRecord>* records = nullptr;
  PackedRecords* packed = nullptr;
  SamplePlane* release = nullptr;
};

// What the searches of one image share, only read while they run: the
// codebook and the candidate banks built for the kernels.
struct SearchShared {
  const Codebook* codebook = nullptr;
  const PursuitKernels* kernels = nullptr;
  const CandidateBanks* banks = nullptr;
  // Starts the threads asked for even for a small image (for tests and the
  // differential fuzzer, which must see threads at work on small images).
  bool exact_threads = false;
  // The blocks of work a band is cut to: a tile row of more is searched in
  // runs of whole tiles of about this many blocks (0: each tile row whole).
  // The records and their bytes are the same either way.
  int32_t band_blocks = 256;
};

// The worker threads for a thread count: `threads`, or every hardware
// thread for 0 (or less); at least 1.
int search_threads(int threads);

// Searches the planes on `threads` threads (as search_threads; fewer for
// small images, one per 1024 blocks at most). Each tile row
// of a plane, or each run of whole tiles of a wide one (band_blocks), is one
// band of work; the bands of all planes, in plane order, form one queue, and
// every band writes its own records, from the search position of its first
// block, so the records do not depend on the thread count. `progress`, which may be empty, is called from the calling
// thread only, once per tile row and in order, with the value of that row, once every row before it has been searched:
// the values of a search on one thread.
//
// When `cancel` is given and becomes true, no band is started after it is
// seen (each thread finishes the band it is on) and the search returns false;
// the records are then incomplete. Otherwise it returns true.
[[nodiscard]] bool search_planes(const std::vector<PlaneSearch>& planes, const SearchShared& shared, int threads,
                                 const std::function<void(int)>& progress, const std::atomic<bool>* cancel = nullptr);

// Fills every record of one plane on the calling thread, with the kernels of
// the parameters.
void search_plane(const SamplePlane& samples, const int16_t* means, const SearchParameters& parameters,
                  const Codebook& codebook, std::vector<BlockRecord>& records,
                  const std::function<void(int)>& progress);

}  // namespace tolm
