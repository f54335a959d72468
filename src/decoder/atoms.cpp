#include "decoder/atoms.h"

#include <algorithm>

#include "format/atom_index.h"

namespace tolm {

uint64_t atom_cache_size() { return atom_count * (sizeof(std::atomic<uint16_t>) + sizeof(CutAtom)); }

void init_atom_cache(AtomCache& cache, const CodebookWindow& window, const ReciprocalTable& reciprocal) {
  cache.window = &window;
  cache.reciprocal = &reciprocal;
  cache.slot = std::make_unique<std::atomic<uint16_t>[]>(atom_count);
  // Left unwritten: only the records in use are ever touched.
  cache.atoms.reset(new CutAtom[atom_count]);
  cache.used.store(0, std::memory_order_relaxed);
}

void cut_into(const CodebookWindow& window, const ReciprocalTable& reciprocal, uint32_t index, CutAtom& out) {
  const AtomGeometry g = atom_geometry(index, window.portrait());
  int32_t sum = 0, low = 255, high = 0;
  for (int n = 0; n < 16; ++n) {
    const uint8_t w = window.at(g.y0 + (n / 4) * g.sy, g.x0 + (n % 4) * g.sx);
    out.samples[static_cast<size_t>(n)] = w;
    sum += w;
    low = std::min<int32_t>(low, w);
    high = std::max<int32_t>(high, w);
  }
  // As cut_atom: the mean rounded down, and the largest deviation from it,
  // which one of the extremes has. Samples and mean are bytes; the
  // reciprocal is at most 4096.
  const int32_t mean = sum >> 4;
  out.mean = static_cast<uint8_t>(mean);
  out.reciprocal = static_cast<uint16_t>(reciprocal[static_cast<size_t>(std::max(high - mean, mean - low))]);
}

const CutAtom& cut_atom_once(AtomCache& cache, uint32_t index, CutAtom& scratch) {
  uint16_t expected = 0;
  if (cache.slot[index].compare_exchange_strong(expected, AtomCache::being_cut, std::memory_order_acquire)) {
    // Each index is claimed once, so at most atom_count records are used.
    const uint32_t position = cache.used.fetch_add(1, std::memory_order_relaxed);
    CutAtom& atom = cache.atoms[position];
    cut_into(*cache.window, *cache.reciprocal, index, atom);
    cache.slot[index].store(static_cast<uint16_t>(position + 1), std::memory_order_release);
    return atom;
  }
  if (expected != AtomCache::being_cut) return cache.atoms[expected - 1u];
  cut_into(*cache.window, *cache.reciprocal, index, scratch);
  return scratch;
}

}  // namespace tolm
