// SPDX-License-Identifier: BSD-3-Clause
// The candidate banks of the kernel tables: the rows layout as the codebook
// holds the atoms, the lanes layout pruned and arranged for vectors.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "dsp/bit_cast.h"
#include "dsp/pursuit_kernels.h"

namespace tolm {
namespace {

constexpr size_t block_floats = static_cast<size_t>(lane_block) * 16;

// Whole numbers of magnitude at most 255 whose sum of squares (exact) is
// the norm given.
bool whole_byte_values(const float* atom, float norm) {
  double sum = 0;
  for (int r = 0; r < 16; ++r) {
    const float v = atom[r];
    if (!(v >= -255.0f && v <= 255.0f) || v != std::floor(v)) return false;
    sum += static_cast<double>(v) * v;
  }
  return sum == static_cast<double>(norm);
}

// The bit patterns of an atom's values and norm: atoms equal in these are
// deflated alike by every pass.
std::array<uint32_t, 17> bits_of(const float* atom, float norm) {
  std::array<uint32_t, 17> bits{};
  for (size_t r = 0; r < 16; ++r) bits[r] = bit_cast<uint32_t>(atom[r]);
  bits[16] = bit_cast<uint32_t>(norm);
  return bits;
}

}  // namespace

size_t candidate_floats(CandidateLayout layout, int count) {
  const size_t n = static_cast<size_t>(std::max(count, 0));
  if (layout == CandidateLayout::rows) return n * 16;
  // Whole pairs of blocks, for the kernels that take two at a time.
  return (n + 2 * lane_block - 1) / (2 * lane_block) * 2 * block_floats;
}

void candidate_values(CandidateLayout layout, const float* values, int position, float* out) {
  const size_t at = static_cast<size_t>(position);
  if (layout == CandidateLayout::rows) {
    std::copy_n(values + at * 16, 16, out);
    return;
  }
  const float* block = values + at / lane_block * block_floats + at % lane_block;
  for (size_t r = 0; r < 16; ++r) out[r] = block[r * lane_block];
}

void store_candidate(CandidateLayout layout, float* values, int position, const float* in) {
  const size_t at = static_cast<size_t>(position);
  if (layout == CandidateLayout::rows) {
    std::copy_n(in, 16, values + at * 16);
    return;
  }
  float* block = values + at / lane_block * block_floats + at % lane_block;
  for (size_t r = 0; r < 16; ++r) block[r * lane_block] = in[r];
}

bool build_candidate_bank(CandidateLayout layout, const float* atoms, const float* norms, int count,
                          uint16_t first_index, CandidateBank& bank) {
  bank = CandidateBank{};
  bank.layout = layout;
  if (layout == CandidateLayout::rows) {
    bank.count = count;
    bank.values = atoms;
    bank.norms = norms;
    bank.index.resize(static_cast<size_t>(count));
    std::iota(bank.index.begin(), bank.index.end(), first_index);
    return true;
  }

  // The first atom of each group of equal ones, among those that can be
  // chosen at all, in increasing order: each atom in turn is kept unless an
  // earlier one with the same patterns is in the table already (open
  // addressing, at most half full).
  for (int i = 0; i < count; ++i) {
    if (!whole_byte_values(atoms + static_cast<size_t>(i) * 16, norms[i])) return false;
  }
  std::vector<std::array<uint32_t, 17>> patterns;  // of the kept atoms
  patterns.reserve(static_cast<size_t>(count));
  size_t slots = 16;
  while (slots < 2 * static_cast<size_t>(count)) slots *= 2;
  std::vector<int> table(slots, -1);  // positions in `kept`
  std::vector<int> kept;
  kept.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (!(norms[i] >= min_candidate_norm)) continue;
    const std::array<uint32_t, 17> bits = bits_of(atoms + static_cast<size_t>(i) * 16, norms[i]);
    uint64_t hash = 0;
    for (const uint32_t b : bits) hash = (hash ^ b) * 0x9e3779b97f4a7c15u;
    size_t slot = static_cast<size_t>(hash >> 32) & (slots - 1);
    for (; table[slot] >= 0; slot = (slot + 1) & (slots - 1)) {
      if (patterns[static_cast<size_t>(table[slot])] == bits) break;
    }
    if (table[slot] < 0) {
      table[slot] = static_cast<int>(kept.size());
      kept.push_back(i);
      patterns.push_back(bits);
    }
  }

  const size_t n = kept.size();
  const size_t floats = candidate_floats(layout, static_cast<int>(n));
  const size_t padded = floats / 16;
  bank.count = static_cast<int>(n);
  bank.index.resize(n);
  bank.own_values.assign(floats, 0.0f);
  bank.own_norms.assign(padded, 0.0f);
  bank.inverse_norms.assign(padded, 0.0f);
  bank.pairs.assign(floats, 0);
  bank.root_norms.assign(padded, 0.0f);
  for (size_t j = 0; j < n; ++j) {
    const int i = kept[j];
    const float* atom = atoms + static_cast<size_t>(i) * 16;
    const size_t block = j / lane_block * block_floats, lane = j % lane_block;
    store_candidate(layout, bank.own_values.data(), static_cast<int>(j), atom);
    for (size_t r = 0; r < 16; ++r) {
      bank.pairs[block + r / 2 * 2 * lane_block + 2 * lane + r % 2] = static_cast<int16_t>(atom[r]);
    }
    bank.own_norms[j] = norms[i];
    bank.inverse_norms[j] = 1.0f / norms[i];
    const double root = std::sqrt(static_cast<double>(norms[i]));
    const float up = static_cast<float>(root);
    bank.root_norms[j] = static_cast<double>(up) >= root ? up : std::nextafter(up, INFINITY);
    bank.index[j] = static_cast<uint16_t>(first_index + i);
  }
  bank.values = bank.own_values.data();
  bank.norms = bank.own_norms.data();
  return true;
}

}  // namespace tolm
