// The candidate loops of the atom pursuit: choosing the candidate that lowers
// a block's residual energy most, and deflating the candidates by a chosen
// atom. The plain kernels here are the reference; every faster twin must make
// exactly the same choices and produce exactly the same values.
#pragma once

#include <cstdint>

namespace tolm {

// Candidates take part only while their squared norm is at least this.
inline constexpr float min_candidate_norm = 0.00001f;

// The outcome of a choice: the best candidate's position in the range (-1
// when none lowers the energy strictly), the energy it leaves, its
// coefficient g = dot / norm and its 1 / norm as a float.
struct Selection {
  int index = -1;
  double energy = 0;
  double g = 0;
  float inverse_norm = 0;
};

// Candidate values are 16 floats each, one candidate after the other.
//
// select: over `count` candidates, the one with the smallest energy
// E - dot * (dot / norm), where dot is the residual's dot product with the
// candidate in double precision and E the residual's energy; only a strict
// improvement counts and ties keep the lower position; candidates below
// min_candidate_norm are skipped.
using SelectKernel = Selection (*)(const float* atoms, const float* norms, int count, const float* residual,
                                   double energy);

// deflate: every candidate w made orthogonal to the chosen atom v:
// p = w . v, R = p / |v|^2 (with the chosen atom's float 1 / norm),
// w -= R v, norm -= float(p) * R; written to out_atoms and out_norms, which
// may be the inputs.
using DeflateKernel = void (*)(const float* chosen, float chosen_inverse_norm, const float* atoms, const float* norms,
                               int count, float* out_atoms, float* out_norms);

// deflate and select in one pass: gives exactly what deflate followed by
// select on the deflated candidates gives.
using DeflateSelectKernel = Selection (*)(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                          const float* norms, int count, float* out_atoms, float* out_norms,
                                          const float* residual, double energy);

struct PursuitKernels {
  SelectKernel select = nullptr;
  DeflateKernel deflate = nullptr;
  DeflateSelectKernel deflate_and_select = nullptr;
};

// The plain reference kernels.
Selection select_atom_plain(const float* atoms, const float* norms, int count, const float* residual, double energy);
void deflate_candidates_plain(const float* chosen, float chosen_inverse_norm, const float* atoms, const float* norms,
                              int count, float* out_atoms, float* out_norms);
Selection deflate_and_select_plain(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                   const float* norms, int count, float* out_atoms, float* out_norms,
                                   const float* residual, double energy);

}  // namespace tolm
