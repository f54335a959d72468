#include "decoder/atoms.h"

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
  int32_t deviations[16];
  const int32_t largest = cut_atom(window, index, deviations);
  const AtomGeometry g = atom_geometry(index, window.portrait());
  for (int n = 0; n < 16; ++n) out.samples[static_cast<size_t>(n)] = window.at(g.y0 + (n / 4) * g.sy, g.x0 + (n % 4) * g.sx);
  // Samples and their mean are bytes; the reciprocal is at most 4096.
  out.mean = static_cast<uint8_t>(out.samples[0] - deviations[0]);
  out.reciprocal = static_cast<uint16_t>(reciprocal[static_cast<size_t>(largest)]);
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
