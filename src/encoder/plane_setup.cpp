// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/plane_setup.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "encoder/stream_assembly.h"
#include "io/pages.h"

namespace tolm {
namespace {

// Pixel rows converted at a time by one thread, in units of the largest
// vertical factor: whole block rows of every plane, a small share of the
// image.
constexpr int32_t rows_per_piece = 8;

// The converted part of an owned image given back to the system at a time.
constexpr size_t discard_bytes = size_t{4} << 20;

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

// Whether a source's view can be the rows asked for: pixels, a known layout,
// rows as wide as the image and a stride that holds them.
bool holds_rows(const ImageView& v, int32_t width, int32_t rows) {
  if (!v.pixels || v.width < width || v.height < rows) return false;
  switch (v.layout) {
    case PixelLayout::rgb:
    case PixelLayout::bgr:
    case PixelLayout::rgba:
    case PixelLayout::bgra:
    case PixelLayout::grey: break;
    default: return false;
  }
  const auto row = static_cast<uint64_t>(v.width) * static_cast<uint64_t>(bytes_per_pixel(v.layout));
  const uint64_t stride = v.stride < 0 ? static_cast<uint64_t>(-v.stride) : static_cast<uint64_t>(v.stride);
  return rows <= 1 || stride >= row;
}

// A row source read a piece at a time from several threads: in any order
// where it allows, else in piece order, one at a time. The first failure in
// row order is kept and stops the reading of every piece after it.
class PieceReader {
 public:
  PieceReader(const RowSource& source, int32_t width) : source_(source), width_(width) {}

  // Reads piece k, rows first .. end - 1, into `room`; false when this or an
  // earlier piece failed (the work then stops).
  bool read(size_t k, int32_t first, int32_t end, uint8_t* room, ImageView& view) {
    Status read;
    if (source_.any_order) {
      read = source_.read(first, end - first, room, view);
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      turn_.wait(lock, [&] { return next_read_ == k || failed_.load(); });
      if (!failed_.load()) {
        read = source_.read(first, end - first, room, view);
        // Failed before the next piece's turn, so that its rows are not
        // read and the first refusal in row order is the one kept.
        if (!read.ok()) {
          failure_ = read;
          failed_.store(true);
        }
      }
      ++next_read_;
      turn_.notify_all();
    }
    if (read.ok() && !failed_.load() && !holds_rows(view, width_, end - first)) {
      read = Status::error(StatusCode::invalid_argument, "the row source's view does not hold the rows asked for");
    }
    if (read.ok() && !failed_.load()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!read.ok() && failure_.ok()) failure_ = read;
    failed_.store(true);
    turn_.notify_all();
    return false;
  }

  const std::atomic<bool>& failed() const { return failed_; }
  // Under no reader any more: the failure kept.
  const Status& failure() const { return failure_; }

 private:
  const RowSource& source_;
  const int32_t width_;
  std::mutex mutex_;
  std::condition_variable turn_;
  size_t next_read_ = 0;  // under mutex_: the piece whose rows a source in order gives next
  std::atomic<bool> failed_{false};
  Status failure_;  // under mutex_
};

// The planes of means sized for the block grid, their fresh pages faulted
// in on the threads before they are sized, which clears them on one.
void size_means(const EncoderSettings& s, WorkerPool& pool, std::array<MeanPlane, 3>& means) {
  std::array<size_t, 3> blocks{};
  for (size_t p = 0; p < 3; ++p) {
    blocks[p] = static_cast<size_t>(s.blocks[p].x) * static_cast<size_t>(s.blocks[p].y);
    means[p] = MeanPlane{s.blocks[p].x, s.blocks[p].y, {}};
    means[p].values.reserve(blocks[p]);
  }
  pool.run(3, [&](size_t p) { populate_pages(means[p].values.data(), blocks[p] * sizeof(int16_t)); });
  for (size_t p = 0; p < 3; ++p) means[p].values.resize(blocks[p]);
}

}  // namespace

int32_t piece_rows(const EncoderSettings& s) { return rows_per_piece * largest_factor(s).y; }

Status make_planes(const ImageRows& input, const EncoderSettings& s, WorkerPool& pool,
                   std::array<SamplePlane, 3>& samples, std::array<MeanPlane, 3>& means) {
  ImageView image = input.view;
  image.width = s.width;
  image.height = s.height;
  size_planes(image, s.factor, samples);
  size_means(s, pool, means);

  // The image in pieces of whole block rows: each piece's block means follow
  // while its samples are at hand, the pixels of an image the encode owns go
  // back to the system at once, so that the image and the planes are never
  // both whole, and the reconstruction of the means, a chain from block to
  // block, follows the pieces in order. A source's rows are read a piece at
  // a time into the thread's own room, so that the image is never whole at
  // all.
  const int32_t piece = piece_rows(s);
  const size_t pieces = static_cast<size_t>((image.height + piece - 1) / piece);
  RgbImage* owner = input.owner;
  const RowSource* source = input.source;
  const size_t row_bytes = owner ? static_cast<size_t>(owner->width) * 3 : 0;
  auto rows = [&](size_t k, size_t p, int32_t& first, int32_t& end) {
    const int32_t block_rows = 4 * s.factor[p].y;
    first = static_cast<int32_t>(k) * piece / block_rows;
    end = std::min(image.height, static_cast<int32_t>(k + 1) * piece) / block_rows;
  };
  const auto threads = static_cast<size_t>(std::min<int64_t>(pool.size(), static_cast<int64_t>(pieces)));
  std::vector<std::unique_ptr<uint8_t[]>> room(source ? threads : 0);
  for (auto& r : room) r.reset(new uint8_t[static_cast<size_t>(piece) * source->row_bytes]);
  std::atomic<size_t> next{0};
  std::optional<PieceReader> reader;
  if (source) reader.emplace(*source, image.width);
  const std::atomic<bool> never_failed{false};
  const std::atomic<bool>& failed = reader ? reader->failed() : never_failed;
  std::array<ChainInOrder, 3> chains{ChainInOrder(pieces), ChainInOrder(pieces), ChainInOrder(pieces)};
  ChainInOrder discarding(owner ? pieces : 0);
  int32_t discarded = 0;  // in discarding's steps: the owned image's rows given back so far
  pool.run(threads, [&](size_t t) {
    for (size_t k; !failed.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < pieces;) {
      const int32_t first = static_cast<int32_t>(k) * piece, end = std::min(image.height, first + piece);
      ImageView view = image;
      int32_t base = 0;
      if (source) {
        if (!reader->read(k, first, end, room[t].get(), view)) return;
        base = first;
      }
      convert_rows(view, s.factor, samples, first, end, base);
      for (size_t p = 0; p < 3; ++p) {
        int32_t a, b;
        rows(k, p, a, b);
        compute_block_means(samples[p], means[p], a, b);
      }
      // Each plane's means are a chain of their own, so three threads can
      // carry them at once.
      for (size_t p = 0; p < 3; ++p) {
        chains[p].finished(k, [&](size_t j) {
          int32_t a, b;
          rows(j, p, a, b);
          reconstruct_means(means[p], s.quant_shift, a, b);
        });
      }
      // Every row up to the piece the discarding chain has reached is
      // converted: those of an owned image go back to the system in runs of
      // some megabytes, not piece by piece (each return makes the system
      // stop every thread of the process to forget the pages).
      if (owner) {
        discarding.finished(k, [&](size_t j) {
          const int32_t converted = std::min(image.height, static_cast<int32_t>(j + 1) * piece);
          if (static_cast<size_t>(converted - discarded) * row_bytes >= discard_bytes || j + 1 == pieces) {
            discard_pages(owner->pixels.data() + static_cast<size_t>(discarded) * row_bytes,
                          static_cast<size_t>(converted - discarded) * row_bytes);
            discarded = converted;
          }
        });
      }
    }
  });
  if (owner) owner->pixels = std::vector<uint8_t>();
  if (failed.load()) return reader->failure();
  return source && source->finish ? source->finish() : Status();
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
