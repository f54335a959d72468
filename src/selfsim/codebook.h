// SPDX-License-Identifier: BSD-3-Clause
// The encoder's codebook: the 8192 mean-free atoms cut from the codebook
// window, as float values with their squared norms.
#pragma once

#include <cstdint>
#include <vector>

#include "format/atom_index.h"
#include "format/window.h"
#include "io/tasks.h"

namespace tolm {

struct Codebook {
  std::vector<float> atoms = std::vector<float>(static_cast<size_t>(atom_count) * 16);
  std::vector<float> norms = std::vector<float>(atom_count);

  const float* atom(uint32_t index) const { return atoms.data() + static_cast<size_t>(index) * 16; }
};

// The activity of a window origin: the sum of squared differences between
// vertically and horizontally adjacent means inside the window's copied part.
int64_t window_activity(const int16_t* means, int32_t plane_width, int32_t plane_height, int32_t x0, int32_t y0,
                        WindowSize window);

struct WindowOrigin {
  int32_t x = 0;
  int32_t y = 0;
};

// The most active origin for a window of the given size over plane 0's
// reconstructed means; ties go to the first origin in scan order (rows, then
// columns), a plane without detail keeps (0, 0).
WindowOrigin choose_window_origin(const int16_t* means, int32_t plane_width, int32_t plane_height, WindowSize window);
// The same origin, the rows of origins shared out over the pool's threads.
WindowOrigin choose_window_origin(const int16_t* means, int32_t plane_width, int32_t plane_height, WindowSize window,
                                  const WorkerPool& pool, int threads);

// Cuts the 8192 atoms from the window, with their squared norms.
void build_codebook(const CodebookWindow& window, Codebook& codebook);
// The same, the atoms shared out over the pool's threads.
void build_codebook(const CodebookWindow& window, Codebook& codebook, const WorkerPool& pool, int threads);

}  // namespace tolm
