// SPDX-License-Identifier: BSD-3-Clause
#include "support/corpus_codebooks.h"

#include <map>
#include <mutex>

#include "colour/planes.h"
#include "format/window.h"
#include "support/test_images.h"

namespace tolm::test {
namespace {

// Builds one codebook per corpus image from the rounded 4x4 block means of its luma plane, and
// keeps every block_step-th block as deviations from its mean. block_step must be positive, or the
// sampling loop never ends; it thins only the blocks, not the means behind the codebook.
std::vector<CorpusCodebook> make_corpus_codebooks(int32_t block_step) {
  std::vector<CorpusCodebook> all;
  for (const std::string& name : corpus_names()) {
    CorpusCodebook c;
    c.name = name;
    std::array<SamplePlane, 3> planes;
    convert_to_planes(view_of(corpus_image(name)), {{{1, 1}, {2, 2}, {2, 2}}}, planes);
    const SamplePlane& luma = planes[0];
    const int32_t bx = luma.width / 4, by = luma.height / 4;
    // Sample r of block k, both in raster order: with bx = 10, k = 12 and r = 6 give row 5, column
    // 10.
    const auto sample = [&](int32_t k, int32_t r) { return luma.row(4 * (k / bx) + r / 4)[4 * (k % bx) + r % 4]; };
    std::vector<int16_t> means(static_cast<size_t>(bx) * by);
    for (int32_t k = 0; k < bx * by; ++k) {
      int32_t sum = 0;
      for (int32_t r = 0; r < 16; ++r) sum += sample(k, r);
      // Adding 8 rounds to nearest: a sum of 40 gives 3, not 2.
      means[static_cast<size_t>(k)] = static_cast<int16_t>((sum + 8) / 16);
    }
    const bool portrait = luma.width < luma.height;
    const WindowOrigin origin = choose_window_origin(means.data(), bx, by, window_size(portrait));
    CodebookWindow window;
    fill_window(means.data(), bx, by, origin.x, origin.y, portrait, window);
    build_codebook(window, *c.codebook);
    for (int32_t k = 0; k < bx * by; k += block_step) {
      std::array<int16_t, 16> dev{};
      for (int32_t r = 0; r < 16; ++r) {
        dev[static_cast<size_t>(r)] = static_cast<int16_t>(sample(k, r) - means[static_cast<size_t>(k)]);
      }
      c.blocks.push_back(dev);
    }
    all.push_back(std::move(c));
  }
  return all;
}

}  // namespace

// The lock is held while building, so concurrent callers wait instead of repeating the work. Map
// nodes don't move on insertion, so returned references outlive the lock.
const std::vector<CorpusCodebook>& corpus_codebooks(int32_t block_step) {
  static std::mutex mutex;
  static std::map<int32_t, std::vector<CorpusCodebook>> made;
  std::lock_guard lock(mutex);
  auto at = made.find(block_step);
  if (at == made.end()) at = made.emplace(block_step, make_corpus_codebooks(block_step)).first;
  return at->second;
}

// Needs at least one runnable table, since erasing from an empty vector is undefined.
std::vector<KernelTable> fast_kernel_tables() {
  std::vector<KernelTable> tables = runnable_kernel_tables();
  tables.erase(tables.begin());  // the plain reference itself
  return tables;
}

}  // namespace tolm::test
