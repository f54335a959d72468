// SPDX-License-Identifier: BSD-3-Clause
// The pursuit kernels of every table this processor runs, on the codebook of
// a corpus image: a first pick and a deflation pass per iteration.
//
//   build/release/bench/kernel_bench [--benchmark_filter=Deflate/...]
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "colour/planes.h"
#include "dsp/kernels.h"
#include "dsp/pursuit_lazy.h"
#include "selfsim/codebook.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

// The codebook cut from the corpus image's luma means, as the encoder cuts it.
const Codebook& corpus_codebook() {
  // Built on the first call and shared by later ones, so registering the benchmarks does not pay
  // for it. Each step feeds the next: block means, window origin, window, codebook.
  static const std::unique_ptr<Codebook> codebook = [] {
    Result<RgbImage> image = read_bmp_file(std::string(TOLM_CORPUS_DIR) + "/astronaut.bmp");
    if (!image.ok()) std::abort();
    std::array<SamplePlane, 3> planes;
    convert_to_planes(view_of(image.value()), {{{1, 1}, {2, 2}, {2, 2}}}, planes);
    // The integer division leaves out partial 4 x 4 blocks at the right and bottom edges.
    const int32_t bx = planes[0].width / 4, by = planes[0].height / 4;
    std::vector<int16_t> means(static_cast<size_t>(bx) * by);
    for (int32_t i = 0; i < by; ++i) {
      for (int32_t j = 0; j < bx; ++j) {
        int32_t sum = 0;
        // r walks the block row by row, so r = 6 reads row 1, column 2. The 8 added to the sum
        // below rounds to nearest: 40 gives 3, not 2.
        for (int32_t r = 0; r < 16; ++r) sum += planes[0].row(4 * i + r / 4)[4 * j + r % 4];
        means[static_cast<size_t>(i * bx + j)] = static_cast<int16_t>((sum + 8) / 16);
      }
    }
    const WindowOrigin origin = choose_window_origin(means.data(), bx, by, window_size(false));
    CodebookWindow window;
    fill_window(means.data(), bx, by, origin.x, origin.y, false, window);
    auto cb = std::make_unique<Codebook>();
    build_codebook(window, *cb);
    return cb;
  }();
  return *codebook;
}

// Inputs and output buffers for one benchmark run. dev and residual hold the same 16 numbers, as
// integers and as floats, and chosen is the atom that the deflation pass works with.
struct Setup {
  CandidateBank bank;
  std::vector<float> values, norms;
  std::array<int16_t, 16> dev{};
  std::array<float, 16> residual{}, chosen{};
  float chosen_inverse_norm = 0;
};

// The bank and the buffer sizes follow the layout of k, so a Setup belongs with the kernels it was
// made for.
Setup make_setup(const PursuitKernels& k) {
  const Codebook& cb = corpus_codebook();
  Setup s;
  build_candidate_bank(k.layout, cb.atom(step_two_group_first), cb.norms.data() + step_two_group_first,
                       step_two_group_size, step_two_group_first, s.bank);
  s.values.assign(candidate_floats(k.layout, s.bank.count), 0.0f);
  // One norm for each 16 floats of values, as an atom has 16 samples.
  s.norms.assign(s.values.size() / 16, 0.0f);
  // The fixed seed gives each kernel table the same input, which keeps their timings comparable.
  std::mt19937 rng(1);
  for (size_t r = 0; r < 16; ++r) {
    // Values run from -30 to 30. The cast to int comes before the subtraction because rng() is
    // unsigned: a remainder of 5 must become -25 and not wrap.
    s.dev[r] = static_cast<int16_t>(static_cast<int>(rng() % 61) - 30);
    s.residual[r] = s.dev[r];
  }
  const float* chosen = cb.atom(step_two_group_first + 300);
  std::copy_n(chosen, 16, s.chosen.begin());
  s.chosen_inverse_norm = 1.0f / cb.norms[step_two_group_first + 300];
  return s;
}

void first_pick(benchmark::State& state, const KernelTable& table) {
  Setup s = make_setup(table.pursuit);
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.pursuit.first_pick(s.bank, s.dev.data(), s.residual.data(), 5000.0));
  }
  state.counters["candidates"] = s.bank.count;
  // Items are candidates, so the reported rate is candidates per second.
  state.SetItemsProcessed(state.iterations() * s.bank.count);
}

void deflate(benchmark::State& state, const KernelTable& table) {
  Setup s = make_setup(table.pursuit);
  for (auto _ : state) {
    // The bank is passed apart from s.values and s.norms, so results written to those two do not
    // become the next iteration's input.
    benchmark::DoNotOptimize(table.pursuit.deflate_and_select(s.chosen.data(), s.chosen_inverse_norm, s.bank.values,
                                                              s.bank.norms, s.bank.count, s.values.data(),
                                                              s.norms.data(), s.residual.data(), 5000.0));
  }
  state.counters["candidates"] = s.bank.count;
  state.SetItemsProcessed(state.iterations() * s.bank.count);
}

// The bound kernel of a third lazy pass.
void lazy_bounds(benchmark::State& state, const KernelTable& table) {
  Setup s = make_setup(table.pursuit);
  const Codebook& cb = corpus_codebook();
  // One slot per candidate norm; it is also the distance between the rows of history, one row per
  // pass.
  const size_t stride = s.norms.size();
  std::vector<float> history(lazy_passes * stride), estimate(stride), bound(stride);
  LazyBlock block;
  LazyPassInputs in;
  // The same block and inputs go through three picks in turn, so the timed kernel gets what the
  // third call leaves in them.
  for (uint32_t index : {6144u + 300, 6144u + 1000, 6144u + 77}) {
    prepare_lazy_pass(block, cb.atom(index), 1.0f / cb.norms[index], s.residual.data(), in);
  }
  for (int k = 1; k < 3; ++k) {
    // Fills the rows of the two earlier passes with small made-up values from 0 to 0.06; slot 9,
    // for example, gets 0.02.
    for (size_t i = 0; i < stride; ++i) history[(k - 1) * stride + i] = 0.01f * static_cast<float>(i % 7);
  }
  // Reads stride norms, so the bank must hold at least that many.
  std::copy_n(s.bank.norms, stride, estimate.begin());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        table.pursuit.lazy_bounds(s.bank, in, history.data(), stride, estimate.data(), bound.data()));
  }
  state.counters["candidates"] = s.bank.count;
  state.SetItemsProcessed(state.iterations() * s.bank.count);
}

const int registered = [] {
  for (const KernelTable& t : runnable_kernel_tables()) {
    benchmark::RegisterBenchmark((std::string("FirstPick/") + t.name).c_str(), first_pick, t);
    benchmark::RegisterBenchmark((std::string("Deflate/") + t.name).c_str(), deflate, t);
    // A table may have no bound kernel; its pointer is then null and must not be called, so no
    // benchmark is registered for it.
    if (t.pursuit.lazy_bounds) {
      benchmark::RegisterBenchmark((std::string("LazyBounds/") + t.name).c_str(), lazy_bounds, t);
    }
  }
  return 0;
}();

}  // namespace
}  // namespace tolm

BENCHMARK_MAIN();
