// SPDX-License-Identifier: BSD-3-Clause
#include "decoder/atoms.h"

#include <algorithm>

#include "format/atom_index.h"

namespace tolm {

uint64_t atom_cache_size() { return atom_count * (1 + sizeof(CutAtom)); }

void init_atom_cache(AtomCache& cache, const CodebookWindow& window, const ReciprocalTable& reciprocal) {
  cache.window = &window;
  cache.reciprocal = &reciprocal;
  cache.cut = std::make_unique<uint8_t[]>(atom_count);
  // Left unwritten: only the records in use are ever touched.
  cache.atoms.reset(new CutAtom[atom_count]);
  cache.stores = true;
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

void cut_step_two_group(AtomCache& cache) {
  for (uint32_t index = step_two_group_first; index < atom_count; ++index) {
    if (!cache.cut[index]) {
      cut_into(*cache.window, *cache.reciprocal, index, cache.atoms[index]);
      cache.cut[index] = 1;
    }
  }
  cache.stores = false;
}

const CutAtom& cut_atom_once(AtomCache& cache, uint32_t index, CutAtom& scratch) {
  CutAtom& out = cache.stores ? cache.atoms[index] : scratch;
  cut_into(*cache.window, *cache.reciprocal, index, out);
  if (cache.stores) cache.cut[index] = 1;
  return out;
}

}  // namespace tolm
