// SPDX-License-Identifier: BSD-3-Clause
// The codebook atoms as the terms of coded blocks use them: the 16 window
// samples, their mean rounded down and the reciprocal of their largest
// deviation from it, cut once per decode and kept for every later term.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "format/reconstruct.h"
#include "format/window.h"

namespace tolm {

using ReciprocalTable = AtomReciprocals;  // 4096 / i, as the format defines it

struct CutAtom {
  std::array<uint8_t, 16> samples;  // row-major
  uint8_t mean;
  uint16_t reciprocal;  // 4096 / the largest deviation; 0 for a flat atom
};

// Atoms by index, cut when first used: memory is touched only for the atoms
// a file uses (the step-two group of 2048, which every extra term and most
// first terms take, in files of the standard search). One thread cuts and
// stores; when several threads rebuild blocks, the step-two group is cut
// before they start and any other atom is cut into the thread's own scratch.
struct AtomCache {
  const CodebookWindow* window = nullptr;
  const ReciprocalTable* reciprocal = nullptr;
  std::unique_ptr<uint8_t[]> cut;    // by index: 1 once the record holds the atom
  std::unique_ptr<CutAtom[]> atoms;  // by index, written when cut
  bool stores = true;                // whether new atoms are kept
};

// Bytes a cache may take.
uint64_t atom_cache_size();

// Sets up an empty cache over the window, which must not change while the
// cache is used.
void init_atom_cache(AtomCache& cache, const CodebookWindow& window, const ReciprocalTable& reciprocal);

void cut_into(const CodebookWindow& window, const ReciprocalTable& reciprocal, uint32_t index, CutAtom& out);

// Cuts the whole step-two group and stops keeping new atoms: from then on
// the cache is only read, and several threads may share it.
void cut_step_two_group(AtomCache& cache);

const CutAtom& cut_atom_once(AtomCache& cache, uint32_t index, CutAtom& scratch);

// The atom at `index` (below atom_count), from the cache or else cut into
// `scratch`.
inline const CutAtom& cached_atom(AtomCache& cache, uint32_t index, CutAtom& scratch) {
  if (cache.cut[index]) return cache.atoms[index];
  return cut_atom_once(cache, index, scratch);
}

}  // namespace tolm
