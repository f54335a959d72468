// SPDX-License-Identifier: BSD-3-Clause
#include "selfsim/pursuit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/kernels.h"
#include "format/block_codes.h"
#include "io/tasks.h"

namespace tolm {
namespace {

// Takes the chosen candidate, whose values are `v`: its projection leaves
// the residual.
void accept(const Selection& best, const float* v, SearchTarget& t, ChosenAtom& chosen) {
  std::copy_n(v, 16, chosen.values.begin());
  chosen.coefficient = best.g;
  chosen.inverse_norm = best.inverse_norm;
  t.energy = static_cast<float>(best.energy);
  for (size_t r = 0; r < 16; ++r) t.residual[r] = static_cast<float>(t.residual[r] - best.g * chosen.values[r]);
}

inline double dot16(const float* a, const float* b) {
  double s = 0;
  for (int r = 0; r < 16; ++r) s += static_cast<double>(a[r]) * static_cast<double>(b[r]);
  return s;
}

}  // namespace

const PursuitKernels& build_candidate_banks(const Codebook& codebook, const PursuitKernels& kernels, bool whole,
                                            CandidateBanks& banks, const WorkerPool* pool) {
  for (const PursuitKernels* k : {&kernels, &plain_kernels().pursuit}) {
    // A whole codebook that was not asked for counts as built, so the group alone then decides the
    // outcome.
    bool group_built = false, whole_built = !whole;
    // Cleared in each round, so a failed first layout leaves no stale whole bank behind the
    // fallback.
    banks.whole = CandidateBank{};
    auto build = [&](size_t bank) {
      if (bank == 0) {
        group_built = build_candidate_bank(k->layout, codebook.atom(step_two_group_first),
                                           codebook.norms.data() + step_two_group_first, step_two_group_size,
                                           step_two_group_first, banks.group);
      } else {
        whole_built =
            build_candidate_bank(k->layout, codebook.atoms.data(), codebook.norms.data(), atom_count, 0, banks.whole);
      }
    };
    // The two tasks write separate banks and separate flags, and the flags are read once `run` has
    // returned.
    if (whole && pool) {
      pool->run(2, build);
    } else {
      build(0);
      // One after the other, a group that fails spares the work on the whole codebook.
      if (group_built && whole) build(1);
    }
    if (group_built && whole_built) return *k;
  }
  return plain_kernels().pursuit;  // the rows layout always builds
}

uint16_t select_atom(const float* atoms, const float* norms, int count, uint16_t first_index, SearchTarget& t,
                     ChosenAtom& chosen) {
  // The kernel counts from `atoms`, not from the codebook's start: position 5 with a `first_index`
  // of 100 returns 105. When nothing is found, nothing is taken into the target or `chosen`.
  const Selection best = select_atom_plain(atoms, norms, count, t.residual.data(), t.energy);
  if (best.index < 0) return no_atom;
  accept(best, atoms + static_cast<size_t>(best.index) * 16, t, chosen);
  return static_cast<uint16_t>(first_index + best.index);
}

// `n` must be 1 to 8, the size the local arrays allow. Rows stay in place and `pivot_row`
// remembers their order. For {1, 2; 4, 2} row 1 is the first pivot, row 0 becomes {0, 1.5}, and
// back substitution gives the first column of the inverse as -1/3 and 2/3.
void invert_matrix(float* a, int n) {
  float id[64] = {};
  for (int i = 0; i < n; ++i) id[i * n + i] = 1.0f;
  int pivot_row[8];
  bool used[8] = {};
  for (int i = 0; i < n; ++i) {
    // The pivot of column i: the unused row with the largest magnitude there.
    int p = -1;
    for (int r = 0; r < n; ++r) {
      // The first unused row is taken whatever it holds, so `p` is set even in a column of zeros;
      // the division by that pivot then gives infinities or NaN.
      if (!used[r] && (p < 0 || std::fabs(a[r * n + i]) > std::fabs(a[p * n + i]))) p = r;
    }
    used[p] = true;
    pivot_row[i] = p;
    if (i == n - 1) break;
    for (int r = 0; r < n; ++r) {
      if (used[r]) continue;
      const float f = a[r * n + i] / a[p * n + i];
      for (int c = 0; c < n; ++c) {
        a[r * n + c] -= f * a[p * n + c];
        id[r * n + c] -= f * id[p * n + c];
      }
    }
  }
  float inverse[64];
  for (int k = 0; k < n; ++k) {
    float x[8];
    for (int i = n - 1; i >= 0; --i) {
      const int p = pivot_row[i];
      float v = id[p * n + k];
      for (int c = i + 1; c < n; ++c) v -= a[p * n + c] * x[c];
      x[i] = v / a[p * n + i];
    }
    for (int i = 0; i < n; ++i) inverse[i * n + k] = x[i];
  }
  std::memcpy(a, inverse, sizeof(float) * n * n);
}

int16_t quantise_coefficient(double y, int coef_shift) {
  const double z = y / static_cast<double>(1 << coef_shift);
  // Half a unit is added away from zero before rounding: with shift 2, 9 gives 2.25 and then 3,
  // and -9 gives -3. The sign is taken from the rounded `y`, so -0.3 goes the positive way.
  double f = std::nearbyint(y) < 0 ? std::nearbyint(z - 0.5) : std::nearbyint(z + 0.5);
  // This must come before the conversion: NaN fails both limit comparisons below and has no
  // defined integer value.
  if (std::isnan(f)) f = 0;  // only a singular fit gives no number at all
  // Values from -259 to -257 and from 253 to 255 pass unchanged, as truncating division by 4 still
  // gives -64 and 63.
  if (f < -259) f = -256;    // f / 4 below -64
  if (f > 255) f = 252;      // f / 4 above 63
  return static_cast<int16_t>(f);
}

uint8_t store_raw(BlockRecord& record, const SearchTarget& t) {
  record.kind = code_raw;
  // Built from `dev`, not from the residual, which the picks may have changed by now.
  for (int r = 0; r < 16; ++r) record.raw[r] = static_cast<uint8_t>(std::clamp(t.dc + t.dev[r], 0, 255));
  return code_raw;
}

uint8_t code_block(BlockRecord& record, SearchTarget& t, const Codebook& codebook, const CandidateBanks& banks,
                   CandidateSet& candidates, float quality, int coef_shift, bool whole_codebook_first,
                   const PursuitKernels& kernels) {
  // The first pick reads a bank (the group, or the whole codebook); each
  // later one deflates the candidates by the atom picked before it and
  // selects among them in the same pass, the first time reading the group's
  // bank. Tables with lazy deflation deflate only the candidates that can
  // still be chosen, with the same result.
  const CandidateBank& first = whole_codebook_first ? banks.whole : banks.group;
  const CandidateBank& group = banks.group;
  ChosenAtom chosen;
  Selection best = kernels.first_pick(first, t.dev.data(), t.residual.data(), t.energy);
  uint16_t index = no_atom;
  if (best.index >= 0) {
    // A position in the bank is not a codebook index; the bank's own table translates it.
    index = first.index[static_cast<size_t>(best.index)];
    accept(best, codebook.atom(index), t, chosen);
  }
  record.terms[0].index = index;
  int picks = 1;
  bool found = index != no_atom;
  const bool lazy = kernels.lazy_bounds != nullptr;
  if (lazy && found && !(t.energy < quality)) start_lazy_block(candidates.block, candidates.lazy(), group.count);
  // Written as `!(energy < quality)`, the test also treats a NaN energy as not yet good enough,
  // here and in the raw decision below.
  while (found && !(t.energy < quality) && picks < max_terms) {
    const bool first_deflation = picks == 1;
    if (lazy) {
      best = lazy_deflate_and_select(kernels, group, candidates.block, candidates.lazy(), chosen.values.data(),
                                     chosen.inverse_norm, t.residual.data(), t.energy);
    } else {
      // The bank stays unchanged: the first deflation reads it and writes this thread's copy,
      // which later ones update in place.
      best = kernels.deflate_and_select(chosen.values.data(), chosen.inverse_norm,
                                        first_deflation ? group.values : candidates.atoms.data(),
                                        first_deflation ? group.norms : candidates.norms.data(), group.count,
                                        candidates.atoms.data(), candidates.norms.data(), t.residual.data(), t.energy);
    }
    index = no_atom;
    if (best.index >= 0) {
      index = group.index[static_cast<size_t>(best.index)];
      float v[16];
      candidate_values(kernels.layout, candidates.atoms.data(), best.index, v);
      accept(best, v, t, chosen);
    }
    record.terms[static_cast<size_t>(picks++)].index = index;
    found = index != no_atom;
  }

  if (!found || !(t.energy < quality)) return store_raw(record, t);

  // Least-squares fit of the original atoms to the deviations.
  const int n = picks;
  float gram[64];
  float b[8];
  int32_t largest[8];
  const float* atom[8];
  // The fit returns to the original codebook atoms, because the coefficients found while picking
  // belong to the deflated ones.
  for (int j = 0; j < n; ++j) atom[j] = codebook.atom(record.terms[j].index);
  for (int j = 0; j < n; ++j) {
    float m = 0;
    double bj = 0;
    for (int r = 0; r < 16; ++r) {
      m = std::max(m, std::fabs(atom[j][r]));
      bj += static_cast<double>(atom[j][r]) * t.dev[r];
    }
    largest[j] = static_cast<int32_t>(m);
    b[j] = static_cast<float>(bj);
    for (int k = 0; k < n; ++k) gram[j * n + k] = static_cast<float>(dot16(atom[j], atom[k]));
  }
  invert_matrix(gram, n);
  for (int j = 0; j < n; ++j) {
    double c = 0;
    for (int k = 0; k < n; ++k) c += static_cast<double>(gram[j * n + k]) * b[k];
    // An atom peaking at 40 with factor 0.5 gives 20; with shift 1 that is 10, and 10.5 rounds to
    // the even 10.
    record.terms[j].coef = quantise_coefficient(c * largest[j], coef_shift);
  }
  record.kind = static_cast<uint8_t>(n);
  return static_cast<uint8_t>(n);
}

}  // namespace tolm
