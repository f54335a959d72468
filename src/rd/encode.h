// SPDX-License-Identifier: BSD-3-Clause
// The rate-distortion encoder: the same format as the standard encoder,
// every choice (block codes, atoms, coefficients, mean residuals, the
// header's shifts) made by the cost J = D + lambda x R, with R from the code
// lengths of the previous pass.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "colour/planes.h"
#include "dsp/kernels.h"
#include "encoder/settings.h"
#include "tolm/tolm.h"

namespace tolm {

// Lambda, in squared sample errors per bit, for a quality of 0..100 (clamped).
double rd_lambda(int quality);

// A plane of samples as a decoder rebuilds them: 16-bit, unclamped.
struct RebuiltPlane {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<int16_t> samples;

  const int16_t* row(int32_t y) const { return samples.data() + static_cast<size_t>(y) * static_cast<size_t>(width); }
  int16_t* row(int32_t y) { return samples.data() + static_cast<size_t>(y) * static_cast<size_t>(width); }
};

// What the encoder decided, for inspection: the settings written to the
// header and the samples of every plane as a decoder rebuilds them (before
// the colour conversion, unclamped).
struct RdOutcome {
  EncoderSettings settings;
  std::array<RebuiltPlane, 3> rebuilt;
};

// Encodes the image with the rate-distortion encoder at options.rd_quality;
// the chroma factors follow options.restrain. Fills `outcome` when given.
Result<std::vector<uint8_t>> encode_rate_distortion(RgbImage image, const EncodeOptions& options,
                                                    const KernelTable& kernels, RdOutcome* outcome = nullptr);

}  // namespace tolm
