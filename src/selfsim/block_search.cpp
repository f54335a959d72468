// SPDX-License-Identifier: BSD-3-Clause
#include "selfsim/block_search.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "format/block_codes.h"
#include "io/tasks.h"

namespace tolm {
namespace {

// A run of whole tiles of one tile row of one plane: the unit of work of
// the threads. A wide tile row is cut into several, so that the last ones a
// search hands out are short and no thread is left with a long one while
// the others have nothing to do.
struct Band {
  const PlaneSearch* plane = nullptr;
  int32_t row = 0;                             // the tile row's first block row
  int32_t first = 0, end = 0;                  // its block columns, whole tiles
  size_t piece = 0;                            // which run of its tile row it is
  size_t row_index = 0;                        // of the tile row, among all the planes' tile rows
  std::atomic<int32_t>* bands_left = nullptr;  // of the plane

  int progress() const {
    const SearchParameters& sp = plane->parameters;
    return static_cast<int>(static_cast<int64_t>(row) * sp.progress_range.span / sp.blocks.y + sp.progress_range.start);
  }
};

// Searches the blocks of one band into their records, or packs them into
// `scratch` (room for a tile row's records) and then into `packed_out`.
// Only that last step allocates.
void search_band(const Band& band, const SearchShared& shared, CandidateSet& candidates, std::vector<uint8_t>& scratch,
                 std::vector<uint8_t>* packed_out) {
  const SearchParameters& sp = band.plane->parameters;
  const SamplePlane& samples = *band.plane->samples;
  const int16_t* means = band.plane->means;
  PackedRecords* packed = band.plane->packed;
  BlockRecord* records = packed ? nullptr : band.plane->records->data();
  uint8_t* out = scratch.data();
  BlockRecord local;
  const float q = sp.quality;
  const int32_t bx = sp.blocks.x, m = band.row;
  const int32_t tw = sp.tile.x, th = sp.tile.y;
  // Search order runs tile row by tile row, and tile by tile across it, so
  // the band's records start at the search position of its first block.
  size_t next = static_cast<size_t>(m) * static_cast<size_t>(bx) + static_cast<size_t>(band.first) * th;
  for (int32_t t = band.first; t < band.end; t += tw) {
    for (int32_t i = 0; i < th; ++i) {
      for (int32_t k = 0; k < tw; ++k, ++next) {
        const int32_t row = m + i, column = t + k;
        const size_t raster = static_cast<size_t>(row) * static_cast<size_t>(bx) + static_cast<size_t>(column);
        BlockRecord& record = packed ? local : records[next];
        SearchTarget target;
        target.dc = means[raster];
        int32_t energy = 0;
        for (int32_t r = 0; r < 4; ++r) {
          const auto* s = samples.row(4 * row + r) + 4 * column;
          for (int32_t c = 0; c < 4; ++c) {
            const int32_t d = s[c] - target.dc;
            const size_t at = static_cast<size_t>(4 * r + c);
            target.dev[at] = static_cast<int16_t>(d);
            target.residual[at] = static_cast<float>(d);
            energy += d * d;
          }
        }
        target.energy = static_cast<float>(energy);
        uint8_t code;
        if (target.energy < q) {
          record.kind = code_smooth;
          code = code_smooth;
        } else if (sp.mode == SearchMode::fast) {
          code = store_raw(record, target);
        } else {
          code = code_block(record, target, *shared.codebook, *shared.banks, candidates, q, sp.coef_shift,
                            sp.mode == SearchMode::thorough, *shared.kernels);
        }
        if (packed) {
          packed->codes[raster] = code;
          sort_terms(&record, 1);
          out = pack_record(record, out);
        } else {
          records[raster].code = code;
        }
      }
    }
  }
  if (packed) packed_out->assign(scratch.data(), out);
}

// The bands of a search and what the threads share about them.
struct BandQueue {
  std::vector<Band> bands;
  std::atomic<size_t> next{0};  // the next band to take
  const std::atomic<bool>* cancel = nullptr;
  std::mutex mutex;
  std::vector<uint8_t> done;  // under mutex
  size_t done_prefix = 0;     // under mutex: bands 0 .. done_prefix - 1 are all done
  // Per tile row cut into several bands: the bands still to search, and
  // the packed bytes of each (joined into the tile row's by its last band).
  std::vector<std::atomic<int32_t>> pieces_left;
  std::vector<std::vector<std::vector<uint8_t>>> pieces;

  void finish(size_t k) {
    std::lock_guard<std::mutex> lock(mutex);
    done[k] = 1;
    while (done_prefix < done.size() && done[done_prefix]) ++done_prefix;
  }
};

// Searches band k; the thread that finishes a plane's last band releases
// its samples when asked to, as no band reads them any more.
void take_band(BandQueue& queue, size_t k, const SearchShared& shared, CandidateSet& candidates,
               std::vector<uint8_t>& scratch) {
  const Band& band = queue.bands[k];
  PackedRecords* packed = band.plane->packed;
  std::vector<std::vector<uint8_t>>& pieces = queue.pieces[band.row_index];
  const size_t tile_row = static_cast<size_t>(band.row / band.plane->parameters.tile.y);
  search_band(band, shared, candidates, scratch,
              !packed          ? nullptr
              : pieces.empty() ? &packed->bands[tile_row]
                               : &pieces[band.piece]);
  // The tile row's last band to finish joins the packed bytes of them all, in order.
  if (!pieces.empty() && queue.pieces_left[band.row_index].fetch_sub(1, std::memory_order_acq_rel) == 1 && packed) {
    size_t bytes = 0;
    for (const std::vector<uint8_t>& piece : pieces) bytes += piece.size();
    std::vector<uint8_t>& whole = packed->bands[tile_row];
    whole.clear();
    whole.reserve(bytes);
    for (std::vector<uint8_t>& piece : pieces) {
      whole.insert(whole.end(), piece.begin(), piece.end());
      piece = std::vector<uint8_t>();
    }
  }
  if (band.bands_left->fetch_sub(1, std::memory_order_acq_rel) == 1 && band.plane->release) {
    band.plane->release->samples = SamplePlane::Samples();
  }
  queue.finish(k);
}

bool cancelled(const BandQueue& queue) { return queue.cancel && queue.cancel->load(std::memory_order_relaxed); }

}  // namespace

int search_threads(int threads) { return thread_count(threads); }

bool search_planes(const std::vector<PlaneSearch>& planes, const SearchShared& shared, int threads,
                   const std::function<void(int)>& progress, const std::atomic<bool>* cancel) {
  BandQueue queue;
  queue.cancel = cancel;
  std::vector<std::atomic<int32_t>> bands_left(planes.size());
  size_t tile_rows = 0;
  for (const PlaneSearch& plane : planes) {
    const SearchParameters& sp = plane.parameters;
    if (sp.tile.y > 0) tile_rows += static_cast<size_t>((sp.blocks.y + sp.tile.y - 1) / sp.tile.y);
  }
  queue.pieces_left = std::vector<std::atomic<int32_t>>(tile_rows);
  queue.pieces.resize(tile_rows);
  size_t row_index = 0;
  for (size_t p = 0; p < planes.size(); ++p) {
    const SearchParameters& sp = planes[p].parameters;
    // The tile row's bands: as many runs of whole tiles as it has some
    // band_blocks blocks, none longer than the others by more than a tile.
    const int32_t tiles = sp.tile.x > 0 ? sp.blocks.x / sp.tile.x : 0;
    const int64_t row_blocks = int64_t{sp.blocks.x} * sp.tile.y;
    const int32_t runs = shared.band_blocks <= 0 || tiles <= 1
                             ? 1
                             : static_cast<int32_t>(std::clamp<int64_t>(row_blocks / shared.band_blocks, 1, tiles));
    int32_t count = 0;
    for (int32_t m = 0; m < sp.blocks.y; m += sp.tile.y, ++row_index) {
      for (int32_t r = 0; r < runs; ++r, ++count) {
        const int32_t first = runs == 1 ? 0 : static_cast<int32_t>(int64_t{tiles} * r / runs) * sp.tile.x;
        const int32_t end = runs == 1 ? sp.blocks.x : static_cast<int32_t>(int64_t{tiles} * (r + 1) / runs) * sp.tile.x;
        queue.bands.push_back({&planes[p], m, first, end, static_cast<size_t>(r), row_index, &bands_left[p]});
      }
      if (runs > 1) {
        queue.pieces_left[row_index].store(runs);
        queue.pieces[row_index].resize(static_cast<size_t>(runs));
      }
    }
    bands_left[p].store(count);
  }
  if (queue.bands.empty()) return !cancelled(queue);
  queue.done.assign(queue.bands.size(), 0);
  // A thread is worth starting for a share of at least this many blocks.
  constexpr int64_t blocks_per_thread = 1024;
  int64_t blocks = 0;
  for (const PlaneSearch& plane : planes) blocks += int64_t{plane.parameters.blocks.x} * plane.parameters.blocks.y;
  const size_t most =
      std::min(queue.bands.size(), static_cast<size_t>(std::max<int64_t>(1, blocks / blocks_per_thread)));
  const size_t n = std::clamp<size_t>(static_cast<size_t>(search_threads(threads)), 1,
                                      shared.exact_threads ? queue.bands.size() : most);
  // Each thread's candidate scratch, some hundred kilobytes.
  std::vector<std::unique_ptr<CandidateSet>> candidates(n);
  // Each thread's room for the packed records of one band.
  size_t band_bytes = 0;
  for (const PlaneSearch& plane : planes) {
    if (plane.packed) {
      band_bytes = std::max(band_bytes, static_cast<size_t>(plane.parameters.blocks.x) *
                                            static_cast<size_t>(plane.parameters.tile.y) * max_packed_record);
    }
  }
  // Made by each thread as it starts, as is its candidate scratch, so that
  // the pages are faulted in on every thread at once rather than one after
  // another here.
  std::vector<std::vector<uint8_t>> scratch(n);

  // The value of a tile row is shown, once, when every band before its
  // first is done.
  size_t shown = 0;
  auto show = [&](size_t done_prefix) {
    for (; shown <= done_prefix && shown < queue.bands.size() && !cancelled(queue); ++shown) {
      if (progress && queue.bands[shown].piece == 0) progress(queue.bands[shown].progress());
    }
  };
  auto done_prefix = [&] {
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.done_prefix;
  };

  // Task 0, the calling thread's, shows the progress between its bands;
  // the others take bands until none are left.
  std::exception_ptr failure;
  WorkerPool(static_cast<int>(n)).run(n, [&](size_t t) {
    candidates[t] = std::make_unique<CandidateSet>(shared.banks ? shared.banks->group.count : step_two_group_size,
                                                   shared.kernels ? shared.kernels->layout : CandidateLayout::lanes);
    scratch[t].resize(band_bytes);
    if (t != 0) {
      while (!cancelled(queue)) {
        const size_t k = queue.next.fetch_add(1);
        if (k >= queue.bands.size()) break;
        take_band(queue, k, shared, *candidates[t], scratch[t]);
      }
      return;
    }
    try {
      for (;;) {
        show(done_prefix());
        if (cancelled(queue)) return;
        const size_t k = queue.next.fetch_add(1);
        if (k >= queue.bands.size()) return;
        take_band(queue, k, shared, *candidates[0], scratch[0]);
      }
    } catch (...) {
      // From the progress callback: no band is started after it.
      failure = std::current_exception();
      queue.next.store(queue.bands.size());
    }
  });
  if (failure) std::rethrow_exception(failure);
  show(queue.bands.size() - 1);
  // The last progress value shown may have asked to stop too.
  return !cancelled(queue);
}

void search_plane(const SamplePlane& samples, const int16_t* means, const SearchParameters& parameters,
                  const Codebook& codebook, std::vector<BlockRecord>& records,
                  const std::function<void(int)>& progress) {
  CandidateBanks banks;
  const PursuitKernels& kernels =
      build_candidate_banks(codebook, *parameters.kernels, parameters.mode == SearchMode::thorough, banks);
  const SearchShared shared{&codebook, &kernels, &banks};
  (void)search_planes({PlaneSearch{&samples, means, parameters, &records, nullptr}}, shared, 1, progress);
}

}  // namespace tolm
