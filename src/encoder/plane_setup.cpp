// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/plane_setup.h"

#include <algorithm>
#include <mutex>

#include "encoder/stream_assembly.h"
#include "io/pages.h"

namespace tolm {
namespace {

// Pixel rows converted at a time by one thread, in units of the largest
// vertical factor: whole block rows of every plane, a small share of the
// image.
constexpr int32_t rows_per_piece = 8;

// Runs a chain of steps in order, step k once piece k is done, on the
// threads that finish the pieces: whoever finishes the piece the chain waits
// for carries it on, as far as the pieces done allow, while the others go
// on with theirs. No thread ever waits for another.
class ChainInOrder {
 public:
  explicit ChainInOrder(size_t pieces) : done_(pieces, 0) {}

  template <class Step>
  void finished(size_t k, const Step& step) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_[k] = 1;
    if (carried_) return;  // its carrier finds it done
    carried_ = true;
    while (next_ < done_.size() && done_[next_]) {
      const size_t j = next_;
      lock.unlock();
      step(j);
      lock.lock();
      ++next_;
    }
    carried_ = false;
  }

 private:
  std::mutex mutex_;
  std::vector<uint8_t> done_;
  size_t next_ = 0;
  bool carried_ = false;
};

}  // namespace

void make_planes(const ImageView& source, RgbImage* owner, const EncoderSettings& s, WorkerPool& pool,
                 std::array<SamplePlane, 3>& samples, std::array<MeanPlane, 3>& means) {
  ImageView image = source;
  image.width = s.width;
  image.height = s.height;
  size_planes(image, s.factor, samples);
  // The means' fresh pages are faulted in on the threads before the planes
  // are sized, which clears them on one.
  std::array<size_t, 3> blocks{};
  for (size_t p = 0; p < 3; ++p) {
    blocks[p] = static_cast<size_t>(s.blocks[p].x) * static_cast<size_t>(s.blocks[p].y);
    means[p] = MeanPlane{s.blocks[p].x, s.blocks[p].y, {}};
    means[p].values.reserve(blocks[p]);
  }
  pool.run(3, [&](size_t p) { populate_pages(means[p].values.data(), blocks[p] * sizeof(int16_t)); });
  for (size_t p = 0; p < 3; ++p) means[p].values.resize(blocks[p]);

  // The image in pieces of whole block rows: each piece's block means follow
  // while its samples are at hand, the pixels of an image the encode owns go
  // back to the system at once, so that the image and the planes are never
  // both whole, and the
  // reconstruction of the means, a chain from block to block, follows the
  // pieces in order.
  const int32_t piece = rows_per_piece * largest_factor(s).y;
  const size_t pieces = static_cast<size_t>((image.height + piece - 1) / piece);
  const size_t row_bytes = owner ? static_cast<size_t>(owner->width) * 3 : 0;
  auto rows = [&](size_t k, size_t p, int32_t& first, int32_t& end) {
    const int32_t block_rows = 4 * s.factor[p].y;
    first = static_cast<int32_t>(k) * piece / block_rows;
    end = std::min(image.height, static_cast<int32_t>(k + 1) * piece) / block_rows;
  };
  ChainInOrder chain(pieces);
  pool.run(pieces, [&](size_t k) {
    const int32_t first = static_cast<int32_t>(k) * piece, end = std::min(image.height, first + piece);
    convert_rows(image, s.factor, samples, first, end);
    for (size_t p = 0; p < 3; ++p) {
      int32_t a, b;
      rows(k, p, a, b);
      compute_block_means(samples[p], means[p], a, b);
    }
    if (owner) {
      discard_pages(owner->pixels.data() + static_cast<size_t>(first) * row_bytes,
                    static_cast<size_t>(end - first) * row_bytes);
    }
    chain.finished(k, [&](size_t j) {
      for (size_t p = 0; p < 3; ++p) {
        int32_t a, b;
        rows(j, p, a, b);
        reconstruct_means(means[p], s.quant_shift, a, b);
      }
    });
  });
  if (owner) owner->pixels = std::vector<uint8_t>();
}

void sort_all_terms(std::array<std::vector<BlockRecord>, 3>& records, WorkerPool& pool) {
  constexpr size_t records_per_task = size_t{1} << 14;
  std::array<size_t, 4> first_task{};
  for (size_t p = 0; p < 3; ++p) {
    first_task[p + 1] = first_task[p] + (records[p].size() + records_per_task - 1) / records_per_task;
  }
  pool.run(first_task[3], [&](size_t k) {
    const size_t p = k < first_task[1] ? 0 : k < first_task[2] ? 1 : 2;
    const size_t first = (k - first_task[p]) * records_per_task;
    sort_terms(records[p].data() + first, std::min(records_per_task, records[p].size() - first));
  });
}

}  // namespace tolm
