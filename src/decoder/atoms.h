// The codebook atoms as the terms of coded blocks use them: the 16 window
// samples, their mean rounded down and the reciprocal of their largest
// deviation from it. Each atom is cut the first time a term of the decode
// uses it and kept for every later term.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "format/window.h"

namespace tolm {

using ReciprocalTable = std::array<int32_t, 512>;

struct CutAtom {
  std::array<uint8_t, 16> samples;  // row-major
  uint8_t mean;
  uint16_t reciprocal;              // 4096 / the largest deviation; 0 for a flat atom
};

// Atoms are stored in the order of their first use, so memory is touched
// only for the atoms a file uses (about 2000 of the 8192 in photographs).
// Several threads may share one cache: an atom is cut by the first thread to
// claim it, and a thread that finds it still being cut cuts its own copy.
struct AtomCache {
  static constexpr uint16_t being_cut = 0xFFFF;

  const CodebookWindow* window = nullptr;
  const ReciprocalTable* reciprocal = nullptr;
  std::unique_ptr<std::atomic<uint16_t>[]> slot;  // by atom index: 0 not cut, being_cut, else position + 1
  std::unique_ptr<CutAtom[]> atoms;               // room for every atom, filled from the start
  std::atomic<uint32_t> used{0};
};

// Bytes a cache may take.
uint64_t atom_cache_size();

// Sets up an empty cache over the window, which must not change while the
// cache is used.
void init_atom_cache(AtomCache& cache, const CodebookWindow& window, const ReciprocalTable& reciprocal);

void cut_into(const CodebookWindow& window, const ReciprocalTable& reciprocal, uint32_t index, CutAtom& out);

const CutAtom& cut_atom_once(AtomCache& cache, uint32_t index, CutAtom& scratch);

// The atom at `index` (below atom_count); `scratch` receives it when another
// thread is cutting it at that moment.
inline const CutAtom& cached_atom(AtomCache& cache, uint32_t index, CutAtom& scratch) {
  const uint16_t at = cache.slot[index].load(std::memory_order_acquire);
  if (at != 0 && at != AtomCache::being_cut) return cache.atoms[at - 1u];
  return cut_atom_once(cache, index, scratch);
}

}  // namespace tolm
