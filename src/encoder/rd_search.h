// The block work of the rate-distortion encoder: the candidate terms of a
// block found by atom pursuit from several first picks, and the choice of a
// block's code, atoms and quantised coefficients by cost.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dsp/pursuit_kernels.h"
#include "encoder/rd_model.h"
#include "format/window.h"
#include "selfsim/block_record.h"
#include "selfsim/codebook.h"

namespace tolm {

// The codebook in integers, as the decoder cuts it: each atom's mean-free
// values and largest magnitude, with the float codebook that the pursuit
// kernels search.
struct RdCodebook {
  std::vector<int16_t> values = std::vector<int16_t>(static_cast<size_t>(atom_count) * 16);
  std::vector<int32_t> largest = std::vector<int32_t>(atom_count);
  std::vector<int32_t> norms = std::vector<int32_t>(atom_count);
  Codebook floats;

  const int16_t* atom(uint32_t index) const { return values.data() + static_cast<size_t>(index) * 16; }
};

void build_rd_codebook(const CodebookWindow& window, RdCodebook& codebook);

// The pursuit kernels as the rate-distortion search calls them.
struct RdKernels {
  const PursuitKernels* pursuit = nullptr;
  // The step-two candidate whose addition leaves the residual least energy
  // (ties to the lower index), or -1 when none lowers it.
  int select(const RdCodebook& codebook, const float* residual, double energy) const;
};

// One term of a candidate: the atom and the least-squares coefficient of its
// largest value, in sample units times 16.
struct CandidateTerm {
  uint16_t index = 0;
  int16_t y16 = 0;
};

// For each number of terms n = 1..8, the least-squares fit with the least
// residual energy among the pursuits; found[n - 1] is 0 where none was found.
struct BlockCandidates {
  std::array<uint8_t, 8> found{};
  std::array<std::array<CandidateTerm, 8>, 8> terms{};
};

struct PursuitSettings {
  int first_picks = 4;               // pursuits started from the best first atoms
  bool whole_codebook_first = true;  // the first atom from all 8192, not only the step-two group
  double stop_energy = 0;            // a pursuit stops once its residual energy is below this
  double give_up_ratio = 1.5;        // a later pursuit stops when its energy exceeds the best by this
  int later_depth = 4;               // terms a later pursuit goes to at most
};

// The candidates of a block with deviations `dev` from its mean.
void find_candidates(const int32_t* dev, const RdCodebook& codebook, const RdKernels& kernels,
                     const PursuitSettings& settings, BlockCandidates& out);

// The best coded choice for one number of terms: the terms with quantised
// coefficients, its weighted distortion and the bits of its data (term
// fields and magnitude steps, without the block code).
struct CodedChoice {
  int n = 0;
  std::array<Term, 8> terms{};
  double distortion = 0;
  double bits = 0;
};

struct BlockCostSettings {
  double lambda = 1;  // weighted squared error per bit
  double weight = 1;  // of this plane's squared errors
  int32_t coef_shift = 2;
};

// Weighted squared error of 16 reconstructed samples against the source, as
// the colour conversion sees them (limited to 0..255); samples beyond what
// the conversion takes without wrapping cost as if infinitely wrong.
double block_error(const int16_t* source, const int16_t* rebuilt);

// For each n with a candidate, the coefficients quantised and then moved
// towards cheaper values while the cost falls. Returns the number of choices.
int coded_choices(const BlockCandidates& candidates, const int16_t* source, int32_t mean, const RdCodebook& codebook,
                  const RateModel& rates, const BlockCostSettings& settings, CodedChoice* out);

// The samples of a coded block with these terms.
void rebuild_coded(const RdCodebook& codebook, int32_t mean, int32_t coef_shift, const Term* terms, int n,
                   int16_t* out);

}  // namespace tolm
