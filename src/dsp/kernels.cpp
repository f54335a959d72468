// SPDX-License-Identifier: BSD-3-Clause
#include "dsp/kernels.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp/pursuit_lazy.h"
#include "dsp/pursuit_wasm.h"

namespace tolm {
namespace {

// Base of the other tables: make_lanes starts from this one, and make_avx2 and make_wasm start
// from make_lanes, so whatever a later table does not replace is inherited. The candidate layout
// is set together with the functions that go with it.
KernelTable make_plain() {
  KernelTable t;
  t.name = "plain";
  t.pursuit = {CandidateLayout::rows, first_pick_plain, deflate_and_select_plain};
  t.pursuit.select = select_bank_plain;
  t.pursuit.top_gains = top_gains_plain;
  t.colour = plain_colour_kernels();
  t.deblock = plain_deblock_kernels();
  return t;
}

// The fastest colour conversion this processor runs.
ColourKernels fastest_colour() {
  const std::vector<ColourKernels> twins = colour_kernel_twins();
  return twins.empty() ? plain_colour_kernels() : twins.front();
}

KernelTable make_lanes() {
  KernelTable t = make_plain();
  t.name = "lanes";
  // This assigns the whole pursuit member, dropping the plain select and top_gains, so both must
  // be set after it.
  t.pursuit = {CandidateLayout::lanes, first_pick_lanes, deflate_and_select_lanes, lazy_bounds_lanes, lazy_scan_lanes};
  t.pursuit.select = select_bank_lanes;
  t.pursuit.top_gains = top_gains_lanes;
  // Colour and deblocking are picked by processor, so even the lanes table can hold AVX2 twins of
  // these two.
  t.colour = fastest_colour();
  const std::vector<DeblockKernels> deblock = deblock_kernel_twins();
  if (!deblock.empty()) t.deblock = deblock.front();
  return t;
}

bool processor_has_avx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // Both are needed: the AVX2 pursuit functions must be in the build and the processor must run
  // them.
  return avx2_kernels_built() && __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

KernelTable make_avx2() {
  KernelTable t = make_lanes();
  t.name = "avx2";
  t.pursuit = {CandidateLayout::lanes, first_pick_avx2, deflate_and_select_avx2, lazy_bounds_avx2, lazy_scan_avx2};
  t.pursuit.select = select_bank_avx2;
  t.pursuit.top_gains = top_gains_avx2;
  return t;
}

// The lanes table with the WebAssembly SIMD twins, in a build for them.
KernelTable make_wasm() {
  KernelTable t = make_lanes();
  t.name = "wasm";
  // Replaced one by one, so the lanes candidate layout stays in force.
  t.pursuit.first_pick = first_pick_wasm;
  t.pursuit.deflate_and_select = deflate_and_select_wasm;
  t.pursuit.select = select_bank_wasm;
  t.pursuit.top_gains = top_gains_wasm;
  t.pursuit.lazy_bounds = lazy_bounds_wasm;
  t.pursuit.lazy_scan = lazy_scan_wasm;
  return t;
}

}  // namespace

// A null or unrecognised setting, "avx2" included, falls through to the automatic choice; a
// setting cannot force a table the processor lacks.
KernelTable choose_kernels(const char* setting) {
  if (setting && std::strcmp(setting, "plain") == 0) return make_plain();
  if (setting && std::strcmp(setting, "lanes") == 0) return make_lanes();
  if (wasm_pursuit_kernels_built()) return make_wasm();
  if (!processor_has_avx2()) return make_lanes();
  return make_avx2();
}

std::vector<KernelTable> runnable_kernel_tables() {
  // Plain comes first and lanes second in any build; the others follow only where they can run.
  std::vector<KernelTable> tables = {make_plain(), make_lanes()};
  if (processor_has_avx2()) tables.push_back(make_avx2());
  if (wasm_pursuit_kernels_built()) tables.push_back(make_wasm());
  return tables;
}

const KernelTable& plain_kernels() {
  static const KernelTable table = make_plain();
  return table;
}

const KernelTable& kernels() {
  // The variable is read once, on the first call; later changes to it have no effect.
  // Initialisation of the static is thread-safe, and the reference stays valid until program exit.
  static const KernelTable table = choose_kernels(std::getenv("TOLM_KERNELS"));
  return table;
}

}  // namespace tolm
