// SPDX-License-Identifier: BSD-3-Clause
// Block reconstruction and the walk over the coding units.
#include "format/reconstruct.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "decoder/deblock.h"
#include "decoder/decoder_state.h"
#include "io/tasks.h"

namespace tolm {
namespace {

// Adds magnitude * 2^u * d / m of the term's window atom to the accumulators,
// with d = w - mean for the atom's window samples w: f * w - f * mean.
// A crafted file can push the sums far past what the encoder writes, so they
// wrap as unsigned 32-bit values (where the two forms agree); files the
// encoder writes never wrap.
inline void add_term(AtomCache& atoms, const TermFields& term, int32_t magnitude, uint32_t* acc) {
  CutAtom scratch;
  const CutAtom& atom = cached_atom(atoms, term.index, scratch);
  int32_t f = atom.reciprocal * magnitude;  // at most 4096 * 4099
  if (term.negative) f = -f;
  const auto fu = static_cast<uint32_t>(f);
  const uint32_t offset = fu * atom.mean;
  for (size_t n = 0; n < 16; ++n) acc[n] += fu * atom.samples[n] - offset;
}

void rebuild_coded(DecoderState& s, PlaneStreams& in, int32_t k, int32_t mean, int16_t* out, ptrdiff_t stride) {
  uint32_t acc[16];
  const uint32_t start = (static_cast<uint32_t>(mean) << s.recon_shift) + static_cast<uint32_t>(s.recon_round);
  for (uint32_t& a : acc) a = start;
  const TableCode coef = s.coef();
  int32_t running = 0;
  for (int32_t e = 0; e < k - 1; ++e) {
    const uint8_t b = in.bytes.get();
    uint32_t t = read_pair(in.fields) << 4;
    t |= read_pair(in.fields) << 2;
    t |= read_pair(in.fields);
    running += coef.value(in.steps);
    const TermFields f = unpack_extra_term(b, static_cast<uint8_t>(t));
    add_term(s.atoms, f, running + f.low, acc);
  }
  const uint32_t hi = in.bytes.get();
  const TermFields f = unpack_term0(static_cast<uint16_t>(hi << 8 | in.bytes.get()));
  running += coef.value(in.steps);
  add_term(s.atoms, f, running + f.low, acc);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The low 16 bits are kept.
      out[y * stride + x] = static_cast<int16_t>(static_cast<int32_t>(acc[4 * y + x]) >> s.recon_shift);
    }
  }
}

void rebuild_raw(ByteCursor& bytes, int16_t* out, ptrdiff_t stride) {
  if (bytes.end - bytes.next >= 16) {
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) out[y * stride + x] = bytes.next[4 * y + x];
    }
    bytes.next += 16;
    return;
  }
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) out[y * stride + x] = bytes.get();
  }
}

// The first slot whose stream has run out, in the order planes 0, 1, 2 and
// within each coefficient steps, term fields, block bytes.
bool overran(const WalkStreams& in, int& slot) {
  for (int p = 0; p < 3; ++p) {
    if (in[p].steps.overrun())
      slot = y_coef_steps + p;
    else if (in[p].fields.overrun)
      slot = y_term_fields + p;
    else if (in[p].bytes.overrun)
      slot = y_block_bytes + p;
    else
      continue;
    return true;
  }
  return false;
}

Status ends_early(int slot) { return corrupt(std::string("stream ") + slot_name(slot) + " ends early"); }

// The samples of up to `piece_units` coding units of one unit row: 4 or 8
// luma rows and 4 rows of each colour difference. A unit row is rebuilt and
// converted piece by piece, so the samples stay in the nearest cache
// whatever the image's width.
constexpr int32_t piece_units = 32;

struct SampleStrip {
  int32_t rows = 4;
  std::vector<int16_t> luma, cb, cr;
  DecodedPlanes* planes = nullptr;  // when set, the samples go here, unconverted

  explicit SampleStrip(const DecoderState& s)
      : rows(4 * s.convert_rows),
        luma(static_cast<size_t>(8 * piece_units) * static_cast<size_t>(rows)),
        cb(static_cast<size_t>(4 * piece_units) * 4),
        cr(static_cast<size_t>(4 * piece_units) * 4) {}
};

uint64_t strip_bytes(const DecoderState& s) {
  return 2 * 8 * piece_units * static_cast<uint64_t>(4 * s.convert_rows + 4);
}

// Rebuilds the blocks of unit row i, each plane's in the order the walk
// visits them: luminance unit by unit, the colour differences along the row;
// and converts them into the target.
// Rebuilds the blocks of unit row i whole, each plane's in the order the
// walk visits them, into rows `pw` (luminance) and pw / 2 samples apart from
// `luma`, `cb` and `cr`, unconverted.
void rebuild_unit_row(DecoderState& s, WalkStreams& in, int32_t i, int16_t* luma, int16_t* cb, int16_t* cr,
                      ptrdiff_t pw) {
  const int32_t r = s.two_rows ? 2 * i : i;
  for (int32_t j = 0; j < s.c_blocks_x; ++j) {
    int16_t* unit = luma + 8 * j;
    rebuild_block(s, in[0], 0, r, 2 * j, unit, pw);
    rebuild_block(s, in[0], 0, r, 2 * j + 1, unit + 4, pw);
    if (s.two_rows) {
      rebuild_block(s, in[0], 0, r + 1, 2 * j, unit + 4 * pw, pw);
      rebuild_block(s, in[0], 0, r + 1, 2 * j + 1, unit + 4 * pw + 4, pw);
    }
  }
  for (int32_t j = 0; j < s.c_blocks_x; ++j) rebuild_block(s, in[1], 1, i, j, cb + 4 * j, pw / 2);
  for (int32_t j = 0; j < s.c_blocks_x; ++j) rebuild_block(s, in[2], 2, i, j, cr + 4 * j, pw / 2);
}

void walk_unit_row(DecoderState& s, WalkStreams& in, int32_t i, SampleStrip& strip, const ColourKernels& colour,
                   const PixelTarget& target, int64_t first_row) {
  constexpr ptrdiff_t w = 8 * piece_units;
  if (DecodedPlanes* planes = strip.planes) {
    const ptrdiff_t pw = planes->width, cw = pw / 2;
    rebuild_unit_row(s, in, i, planes->luma.get() + 4 * s.convert_rows * i * pw, planes->cb.get() + 4 * i * cw,
                     planes->cr.get() + 4 * i * cw, pw);
    return;
  }
  const int32_t r = s.two_rows ? 2 * i : i;
  for (int32_t first = 0; first < s.c_blocks_x; first += piece_units) {
    const int32_t units = std::min(piece_units, s.c_blocks_x - first);
    for (int32_t u = 0; u < units; ++u) {
      const int32_t j = first + u;
      int16_t* unit = strip.luma.data() + 8 * u;
      rebuild_block(s, in[0], 0, r, 2 * j, unit, w);
      rebuild_block(s, in[0], 0, r, 2 * j + 1, unit + 4, w);
      if (s.two_rows) {
        rebuild_block(s, in[0], 0, r + 1, 2 * j, unit + 4 * w, w);
        rebuild_block(s, in[0], 0, r + 1, 2 * j + 1, unit + 4 * w + 4, w);
      }
    }
    for (int32_t u = 0; u < units; ++u) rebuild_block(s, in[1], 1, i, first + u, strip.cb.data() + 4 * u, w / 2);
    for (int32_t u = 0; u < units; ++u) rebuild_block(s, in[2], 2, i, first + u, strip.cr.data() + 4 * u, w / 2);
    const UnitRowSamples samples{strip.luma.data(), strip.cb.data(), strip.cr.data(), 8 * units, w, strip.rows};
    convert_unit_row(colour, samples, first_row, 8 * first, target);
  }
}

// Where a thread's unit rows go: into the target's rows where they stand,
// or into a band of rows of its own that is handed to the bands' output
// once full, and at the end of a run of rows.
class RowWriter {
 public:
  RowWriter(const DecoderState& s, const WalkOutput& out) : out_(out), unit_rows_(4 * s.convert_rows) {
    if (!out.bands) return;
    const size_t row_bytes = out.bands->row_bytes;
    const size_t unit_bytes = static_cast<size_t>(unit_rows_) * row_bytes;
    // No more rows than the image has: a small image's band is no larger
    // than the image.
    capacity_ = std::clamp<int32_t>(static_cast<int32_t>(std::min<size_t>(band_bytes / unit_bytes, INT32_MAX)), 1,
                                    std::max(1, s.c_blocks_y));
    size_ = static_cast<size_t>(capacity_) * unit_bytes;
    // Every pixel of a row handed over is written first: only the bytes
    // past each row's pixels are cleared, once, and stay zero.
    buffer_.reset(new uint8_t[size_]);
    const size_t pixels = static_cast<size_t>(s.width) * static_cast<size_t>(bytes_per_pixel(out.bands->layout));
    if (row_bytes > pixels) {
      for (size_t at = 0; at < size_; at += row_bytes) std::memset(buffer_.get() + at + pixels, 0, row_bytes - pixels);
    }
    const auto stride = static_cast<ptrdiff_t>(row_bytes);
    // Bottom-up bands keep their first row last, so that a band is its rows
    // in the order such a file stores them.
    band_target_ = out.bands->bottom_up ? PixelTarget{buffer_.get() + size_ - row_bytes, -stride, out.bands->layout}
                                        : PixelTarget{buffer_.get(), stride, out.bands->layout};
  }

  // About what stays in a core's nearest caches besides the walk's own data.
  static constexpr size_t band_bytes = size_t{192} << 10;

  const PixelTarget& target() const { return out_.bands ? band_target_ : out_.target; }

  // The row of the target where unit row i starts.
  int64_t first_row(int32_t i) {
    if (!out_.bands) return static_cast<int64_t>(i) * unit_rows_;
    if (held_ == 0) first_ = i;
    return static_cast<int64_t>(i - first_) * unit_rows_;
  }

  // Unit row i (the one first_row was last asked for) is converted.
  Status converted() {
    if (!out_.bands) return Status();
    return ++held_ == capacity_ ? flush() : Status();
  }

  // Hands over the rows held, if any.
  Status flush() {
    if (held_ == 0) return Status();
    const int32_t rows = held_ * unit_rows_;
    const size_t bytes = static_cast<size_t>(rows) * out_.bands->row_bytes;
    const uint8_t* pixels = out_.bands->bottom_up ? buffer_.get() + size_ - bytes : buffer_.get();
    held_ = 0;
    return out_.bands->band(first_ * unit_rows_, rows, pixels);
  }

 private:
  const WalkOutput& out_;
  int32_t unit_rows_;
  int32_t capacity_ = 1;               // unit rows in a band
  int32_t first_ = 0;                  // the band's first unit row
  int32_t held_ = 0;                   // unit rows in the band
  std::unique_ptr<uint8_t[]> buffer_;  // capacity_ unit rows
  size_t size_ = 0;
  PixelTarget band_target_;
};

// What `count` calls of read_pair would leave behind, in one step.
void skip_pairs(BitReader& r, uint64_t count) {
  const uint64_t held = r.phase / 2u;
  if (count <= held) {
    r.phase = static_cast<uint8_t>(r.phase - 2 * count);
    return;
  }
  count -= held;
  const uint64_t bytes = (count + 3) / 4;
  if (bytes <= static_cast<uint64_t>(r.end - r.next)) {
    r.current = r.next[bytes - 1];
    r.next += bytes;
  } else {
    r.current = 0;
    r.next = r.end;
    r.overrun = true;
  }
  r.phase = static_cast<uint8_t>(8 - 2 * (count - 4 * (bytes - 1)));
}

// What `count` calls of get would leave behind.
void skip_bytes(ByteCursor& c, uint64_t count) {
  if (count <= static_cast<uint64_t>(c.end - c.next)) {
    c.next += count;
  } else {
    c.next = c.end;
    c.overrun = true;
  }
}

// The per-block data that the blocks of one plane's block row consume.
struct RowUse {
  uint64_t terms = 0, extra_terms = 0, bytes = 0;
};

RowUse row_use(const DecoderState& s, int p, int32_t row) {
  RowUse use;
  const uint8_t* codes = s.codes[p] + static_cast<int64_t>(row) * s.blocks_x(p);
  for (int32_t j = 0; j < s.blocks_x(p); ++j) {
    const uint32_t k = codes[j];
    if (k == code_raw) {
      use.bytes += 16;
    } else if (k != code_smooth) {
      use.terms += k;
      use.extra_terms += k - 1;
      use.bytes += k + 1;
    }
  }
  return use;
}

// The unit rows of a decode handed out to threads in tasks of consecutive
// rows. A task starts from the stream positions found for it by a pass over
// the codes that reads only the coefficient steps; the pass runs ahead of
// the tasks, so the threads start at once.
struct TaskQueue {
  std::vector<WalkStreams> starts;  // filled in order while the pass runs
  int32_t rows_per_task = 1;
  std::atomic<size_t> located{0};    // tasks whose start is known; all of them once stopped
  std::atomic<bool> stopped{false};  // the pass found a stream that runs out: no further task starts
  std::atomic<size_t> next{0};       // the next task to hand out
  std::mutex failure_mutex;
  Status failure;  // under failure_mutex: the first band the output refused
};

// Runs through the per-block data of the walk without rebuilding anything and
// records where every task starts. Reports a stream that runs out exactly as
// the walk on one thread would.
Status locate_tasks(const DecoderState& s, TaskQueue& queue) {
  const TableCode coef = s.coef();
  WalkStreams in = walk_streams(s);
  for (int32_t i = 0; i < s.c_blocks_y; ++i) {
    if (i % queue.rows_per_task == 0) {
      const auto task = static_cast<size_t>(i / queue.rows_per_task);
      queue.starts[task] = in;
      queue.located.store(task + 1, std::memory_order_release);
      queue.located.notify_all();
    }
    for (int p = 0; p < 3; ++p) {
      RowUse use = row_use(s, p, p == 0 && s.two_rows ? 2 * i : i);
      if (p == 0 && s.two_rows) {
        const RowUse lower = row_use(s, 0, 2 * i + 1);
        use.terms += lower.terms;
        use.extra_terms += lower.extra_terms;
        use.bytes += lower.bytes;
      }
      for (uint64_t t = 0; t < use.terms; ++t) coef.symbol(in[p].steps);
      skip_pairs(in[p].fields, 3 * use.extra_terms);
      skip_bytes(in[p].bytes, use.bytes);
    }
    int slot = 0;
    if (overran(in, slot)) return ends_early(slot);
  }
  return Status();
}

// Takes tasks until none are left, or until the pass has stopped short of
// the next one.
void run_tasks(DecoderState& s, TaskQueue& queue, SampleStrip& strip, RowWriter& rows, const ColourKernels& colour,
               const std::function<void()>& stop) {
  for (size_t t = queue.next.fetch_add(1); t < queue.starts.size(); t = queue.next.fetch_add(1)) {
    for (size_t known = queue.located.load(std::memory_order_acquire); known <= t;
         known = queue.located.load(std::memory_order_acquire)) {
      queue.located.wait(known, std::memory_order_acquire);
    }
    if (queue.stopped.load(std::memory_order_acquire)) return;
    WalkStreams in = queue.starts[t];
    const int32_t first = static_cast<int32_t>(t) * queue.rows_per_task;
    const int32_t last = std::min(s.c_blocks_y, first + queue.rows_per_task);
    Status handed;
    for (int32_t i = first; i < last && handed.ok(); ++i) {
      walk_unit_row(s, in, i, strip, colour, rows.target(), rows.first_row(i));
      handed = rows.converted();
    }
    if (handed.ok()) handed = rows.flush();
    if (!handed.ok()) {
      {
        std::lock_guard<std::mutex> lock(queue.failure_mutex);
        if (queue.failure.ok()) queue.failure = handed;
      }
      stop();
      return;
    }
  }
}

}  // namespace

// The walk on one thread with the luminance deblocked: each unit row is
// rebuilt into one of two unit rows of samples, its column edges and the
// row edges inside it and above it filtered, and the unit row above it,
// final then, converted. The samples are those of deblock_luma on whole
// planes: every column edge is filtered before the row edges that cross it,
// and no two row edges share a sample row.
Status walk_deblocked(DecoderState& s, const WalkOutput& out, const ColourKernels& colour,
                      const DeblockKernels& kernels) {
  LumaDeblocker filter(s, kernels);
  const int32_t unit_rows = 4 * s.convert_rows;
  const auto w = static_cast<size_t>(s.width), cw = w / 2;
  std::vector<int16_t> luma(2 * static_cast<size_t>(unit_rows) * w), cb(2 * 4 * cw), cr(2 * 4 * cw);
  const auto luma_of = [&](int32_t i) { return luma.data() + static_cast<size_t>(i % 2 * unit_rows) * w; };
  const auto cb_of = [&](int32_t i) { return cb.data() + static_cast<size_t>(i % 2 * 4) * cw; };
  const auto cr_of = [&](int32_t i) { return cr.data() + static_cast<size_t>(i % 2 * 4) * cw; };
  RowWriter rows(s, out);
  const auto convert = [&](int32_t i) {
    const UnitRowSamples samples{luma_of(i), cb_of(i), cr_of(i), s.width, static_cast<ptrdiff_t>(w), unit_rows};
    convert_unit_row(colour, samples, rows.first_row(i), 0, rows.target());
    return rows.converted();
  };
  WalkStreams in = walk_streams(s);
  for (int32_t i = 0; i < s.c_blocks_y; ++i) {
    int16_t* l = luma_of(i);
    rebuild_unit_row(s, in, i, l, cb_of(i), cr_of(i), static_cast<ptrdiff_t>(w));
    int slot = 0;
    if (overran(in, slot)) return ends_early(slot);
    if (filter.active()) {
      const auto at = [&](int32_t y) { return l + static_cast<size_t>(y) * w; };
      const int32_t first = s.convert_rows * i;  // its first block row of luminance
      for (int32_t b = 0; b < s.convert_rows; ++b) {
        int16_t* const block_rows[4] = {at(4 * b), at(4 * b + 1), at(4 * b + 2), at(4 * b + 3)};
        filter.column_edges(first + b, block_rows);
      }
      if (s.two_rows) filter.row_edge(first + 1, at(2), at(3), at(4), at(5));
      if (i > 0) {
        int16_t* above = luma_of(i - 1);
        filter.row_edge(first, above + static_cast<size_t>(unit_rows - 2) * w,
                        above + static_cast<size_t>(unit_rows - 1) * w, at(0), at(1));
      }
    }
    if (i > 0) TOLM_RETURN_IF_ERROR(convert(i - 1));
  }
  TOLM_RETURN_IF_ERROR(convert(s.c_blocks_y - 1));
  return rows.flush();
}

WalkStreams walk_streams(const DecoderState& s) {
  WalkStreams in;
  for (int p = 0; p < 3; ++p) {
    in[p].steps = cache_bits(s.readers[y_coef_steps + p]);
    in[p].fields = s.readers[y_term_fields + p];
    in[p].bytes = s.block_bytes[p];
  }
  return in;
}

void rebuild_block(DecoderState& s, PlaneStreams& in, int p, int32_t row, int32_t column, int16_t* out,
                   ptrdiff_t stride) {
  const int32_t bx = s.blocks_x(p);
  const int64_t at = static_cast<int64_t>(row) * bx + column;
  const int32_t k = s.codes[p][at];
  const int32_t mean = s.means[p][at];
  if (k == code_smooth) {
    smooth_block(mean, smooth_neighbours(s.codes[p], s.means[p], bx, s.blocks_y(p), row, column), out, stride);
  } else if (k == code_raw) {
    rebuild_raw(in.bytes, out, stride);
  } else {
    rebuild_coded(s, in, k, mean, out, stride);
  }
}

uint64_t walk_memory_needed(const DecoderState& s, int threads) {
  return static_cast<uint64_t>(threads) * strip_bytes(s) + atom_cache_size();
}

Status walk_blocks(DecoderState& s, const WalkOutput& out, const ColourKernels& colour, int threads) {
  threads = std::clamp(threads, 1, std::max(1, s.c_blocks_y));
  if (threads == 1 && out.deblock) return walk_deblocked(s, out, colour, *out.deblock);
  if (threads == 1) {
    // Straight through, checking the streams after every unit row.
    SampleStrip strip(s);
    strip.planes = out.planes;
    RowWriter rows(s, out);
    WalkStreams in = walk_streams(s);
    for (int32_t i = 0; i < s.c_blocks_y; ++i) {
      walk_unit_row(s, in, i, strip, colour, rows.target(), rows.first_row(i));
      int slot = 0;
      if (overran(in, slot)) return ends_early(slot);
      TOLM_RETURN_IF_ERROR(rows.converted());
    }
    return rows.flush();
  }

  // Several tasks per thread even out rows of unequal cost. The threads
  // share the atom cache read-only.
  cut_step_two_group(s.atoms);
  TaskQueue queue;
  const int32_t tasks = std::min(s.c_blocks_y, 4 * threads);
  queue.rows_per_task = (s.c_blocks_y + tasks - 1) / tasks;
  queue.starts.resize(static_cast<size_t>((s.c_blocks_y + queue.rows_per_task - 1) / queue.rows_per_task));
  std::vector<SampleStrip> strips;
  std::vector<RowWriter> writers;
  strips.reserve(static_cast<size_t>(threads));
  writers.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    strips.emplace_back(s);
    strips.back().planes = out.planes;
    writers.emplace_back(s, out);
  }
  const std::function<void()> stop = [&queue] {
    queue.stopped.store(true, std::memory_order_release);
    queue.located.store(SIZE_MAX, std::memory_order_release);
    queue.located.notify_all();
  };
  // Task 0, the calling thread's, finds the tasks' starts, then takes
  // tasks as the others do, which wait for the starts they need. Tasks that
  // began before a stream turned out to run out only read inside the
  // streams; their pixels are dropped with the failed decode.
  Status located;
  std::exception_ptr failure;
  WorkerPool(threads).run(static_cast<size_t>(threads), [&](size_t t) {
    if (t == 0) {
      try {
        located = locate_tasks(s, queue);
      } catch (...) {
        failure = std::current_exception();
        stop();
        return;
      }
      if (!located.ok()) stop();
    }
    run_tasks(s, queue, strips[t], writers[t], colour, stop);
  });
  if (failure) std::rethrow_exception(failure);
  TOLM_RETURN_IF_ERROR(located);
  return queue.failure;
}

Status convert_planes(const DecoderState& s, const DecodedPlanes& planes, const WalkOutput& out,
                      const ColourKernels& colour, int threads) {
  threads = std::clamp(threads, 1, std::max(1, s.c_blocks_y));
  const ptrdiff_t w = planes.width;
  const int32_t unit_rows = 4 * s.convert_rows;
  // The refusal of the lowest share, by its first row.
  std::vector<Status> failures(static_cast<size_t>(std::max(1, s.c_blocks_y)));
  WorkerPool pool(threads);
  parallel_for(pool, s.c_blocks_y, threads, [&](int64_t begin, int64_t end) {
    RowWriter rows(s, out);
    Status handed;
    for (auto i = static_cast<int32_t>(begin); i < end && handed.ok(); ++i) {
      const UnitRowSamples samples{planes.luma.get() + i * unit_rows * w,
                                   planes.cb.get() + 4 * i * (w / 2),
                                   planes.cr.get() + 4 * i * (w / 2),
                                   static_cast<int32_t>(w),
                                   w,
                                   unit_rows};
      convert_unit_row(colour, samples, rows.first_row(i), 0, rows.target());
      handed = rows.converted();
    }
    if (handed.ok()) handed = rows.flush();
    if (!handed.ok()) failures[static_cast<size_t>(begin)] = handed;
  });
  for (const Status& f : failures) TOLM_RETURN_IF_ERROR(f);
  return Status();
}

uint64_t band_memory_needed(const DecoderState& s, size_t row_bytes) {
  return std::max<uint64_t>(RowWriter::band_bytes, static_cast<uint64_t>(4 * s.convert_rows) * row_bytes);
}

Status walk_blocks(DecoderState& s, const PixelTarget& target, const ColourKernels& colour, int threads) {
  return walk_blocks(s, WalkOutput{target, nullptr}, colour, threads);
}

}  // namespace tolm
