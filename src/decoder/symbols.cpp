// SPDX-License-Identifier: BSD-3-Clause
// Decoding of the block codes and block means.
#include <algorithm>
#include <string>

#include "decoder/decoder_state.h"
#include "format/means.h"
#include "format/zero_run.h"

namespace tolm {
namespace {

// Names the first overrun slot in the order listed. It looks at the decoder's readers, so the bit
// caches must have been stored back before the call.
Status check_readers(const DecoderState& s, std::initializer_list<int> slots) {
  for (int slot : slots) {
    if (s.readers[slot].overrun) return corrupt(std::string("stream ") + slot_name(slot) + " ends early");
  }
  return Status();
}

// A literal and a run stream read through bit caches. The caches are
// copied into locals where the decoding runs, so that the bytes it stores
// cannot be taken to overwrite them, and go back to the decoder's readers
// however the decoding ends.
struct CachedPair {
  BitCache literals, runs;

  CachedPair(const BitReader& l, const BitReader& r) : literals(cache_bits(l)), runs(cache_bits(r)) {}
  // Const, since it only writes the positions out: the readers stay where they were until this
  // runs, and decoding from them before that would read the same bits again.
  void store(BitReader& l, BitReader& r) const {
    store_bits(literals, l);
    store_bits(runs, r);
  }
};

// Fills the luma plane item by item, each a code and how often it repeats. Errors leave the loop
// by break, not return, so that the position reached still gets back to the caller through
// streams.
Status decode_luma_codes(const DecoderState& s, CachedPair& streams) {
  const TableCode codes = s.code(), runs = s.run();
  CachedPair in = streams;
  uint8_t* out = s.codes[0];
  const uint64_t count = static_cast<uint64_t>(s.y_block_count);
  Status status;
  for (uint64_t pos = 0; pos < count;) {
    const RunItem item = read_symbol_item(in.literals, codes, in.runs, runs);
    if (item.value > code_raw) {
      status = corrupt("block code " + std::to_string(item.value) + " is above 9");
      break;
    }
    // Compared with the room left, as pos never exceeds count and the subtraction cannot wrap.
    // With count = 10 and pos = 7, a run of 3 fits and a run of 4 is refused before anything is
    // written.
    if (item.count > count - pos) {
      status = corrupt("a run of block codes reaches past the end of the plane");
      break;
    }
    if (item.count == 1) {
      out[pos++] = static_cast<uint8_t>(item.value);
    } else {
      std::fill_n(out + pos, item.count, static_cast<uint8_t>(item.value));
      pos += item.count;
    }
  }
  streams = in;
  return status;
}

Status decode_chroma_codes(const DecoderState& s, CachedPair& streams) {
  const TableCode codes = s.code(), runs = s.run();
  CachedPair in = streams;
  const uint64_t count = static_cast<uint64_t>(s.c_block_count);
  Status status;
  for (uint64_t pos = 0; pos < count;) {
    const RunItem item = read_symbol_item(in.literals, codes, in.runs, runs);
    // One symbol carries both planes' codes, Cb in the low four bits and Cr in the high four: 0x93
    // gives cb = 3 and cr = 9. Four bits reach 15, so each half needs its own limit check.
    const uint8_t cb = item.value & 0x0F, cr = static_cast<uint8_t>(item.value) >> 4;
    if (cb > code_raw || cr > code_raw) {
      status = corrupt("colour-difference block codes " + std::to_string(cb) + " and " + std::to_string(cr) +
                       " are not both at most 9");
      break;
    }
    if (item.count > count - pos) {
      status = corrupt("a run of block codes reaches past the end of the plane");
      break;
    }
    // The two planes have the same number of blocks, so one position and one bounds check serve
    // both.
    std::fill_n(s.codes[1] + pos, item.count, cb);
    std::fill_n(s.codes[2] + pos, item.count, cr);
    pos += item.count;
  }
  streams = in;
  return status;
}

}  // namespace

// Luma is decoded whole before the colour differences. Each pair of caches is stored before its
// status can return, and a bad code or run is reported ahead of a stream that ends early, which is
// checked last.
Status decode_block_codes(DecoderState& s) {
  CachedPair luma(s.readers[y_code_literals], s.readers[y_code_runs]);
  const Status luma_status = decode_luma_codes(s, luma);
  luma.store(s.readers[y_code_literals], s.readers[y_code_runs]);
  TOLM_RETURN_IF_ERROR(luma_status);
  CachedPair chroma(s.readers[chroma_code_literals], s.readers[chroma_code_runs]);
  const Status chroma_status = decode_chroma_codes(s, chroma);
  chroma.store(s.readers[chroma_code_literals], s.readers[chroma_code_runs]);
  TOLM_RETURN_IF_ERROR(chroma_status);
  return check_readers(s, {y_code_literals, y_code_runs, chroma_code_literals, chroma_code_runs});
}

namespace {

// The mean residuals of one plane, with the zeros still owed by its last run.
struct ResidualSource {
  int plane;
  CachedPair in;
  TableCode means, runs;
  int16_t escape_high, escape_low;
  uint32_t pending = 0;
  // Says why a read failed; it has meaning only once failed is set.
  ResidualRead failure = ResidualRead::ok;
  bool failed = false;

  // Plane p's slots lie 2 * p after luma's, which relies on literal and run slots alternating in
  // the order Y, Cb, Cr. store and finish_plane count on the same order.
  ResidualSource(const DecoderState& s, int p)
      : plane(p),
        in(s.readers[y_mean_literals + 2 * p], s.readers[y_mean_runs + 2 * p]),
        means(s.mean()),
        runs(s.run()),
        escape_high(s.escape_high),
        escape_low(s.escape_low) {}

  // Gives one residual per call. A failed read gives 0 and sets failed, which stays set: the row
  // under way runs to its end, and decode_means starts no further row.
  int32_t next() {
    if (pending > 0) {
      --pending;
      return 0;
    }
    RunItem item;
    const ResidualRead read = read_residual_item(in.literals, means, in.runs, runs, escape_high, escape_low, item);
    if (read != ResidualRead::ok) [[unlikely]] {
      failure = read;
      failed = true;
      return 0;
    }
    // The value returned now is the first of the item's count: a count of 5 leaves four zeros for
    // the next calls. The count must be at least 1, as 0 would wrap pending to its maximum.
    pending = item.count - 1;
    return item.value;
  }

  void store(DecoderState& s) const {
    in.store(s.readers[y_mean_literals + 2 * plane], s.readers[y_mean_runs + 2 * plane]);
  }
};

// The means of one block row i of a plane `width` blocks across: the
// prediction from the values before each plus its residual, kept to a byte
// (modulo 256).
void decode_mean_row(uint8_t* plane, int32_t width, int32_t i, ResidualSource& source) {
  // Works on a local copy, as the code decoders do, so the bytes stored through row cannot alias
  // the bit caches.
  ResidualSource in = source;
  uint8_t* row = plane + static_cast<int64_t>(i) * width;
  if (i == 0) {
    int32_t prediction = 0;
    // The first row has nothing above it, so each mean is predicted from the one to its left,
    // starting at 0. The prediction carried on is the wrapped byte: 250 with a residual of 10
    // becomes 4.
    for (int32_t j = 0; j < width; ++j) prediction = row[j] = static_cast<uint8_t>(prediction + in.next());
  } else {
    const uint8_t* above = row - width;
    int32_t left = row[0] = static_cast<uint8_t>(above[0] + in.next());
    // Prediction is the average of left and above, rounded down: 101 and 104 give 102, and a
    // residual of -3 makes the mean 99.
    for (int32_t j = 1; j < width; ++j) left = row[j] = static_cast<uint8_t>(((left + above[j]) >> 1) + in.next());
  }
  // Hands back pending along with the stream positions, so a run of zeros can go on into the next
  // row.
  source = in;
}

Status finish_plane(const ResidualSource& source) {
  if (source.failed) {
    const std::string stream = slot_name(y_mean_literals + 2 * source.plane);
    switch (source.failure) {
      case ResidualRead::chain_sums_to_zero: return corrupt("escape chain summing to 0 in stream " + stream);
      case ResidualRead::chain_too_long:
        return corrupt("escape chain longer than any encoder writes in stream " + stream);
      default: return corrupt("stream " + stream + " ends early");
    }
  }
  // Every mean has been filled by the time a plane ends without failure, so zeros still owed
  // belong to no block.
  if (source.pending > 0) return corrupt("a run of mean residuals reaches past the end of the plane");
  return Status();
}

}  // namespace

Status decode_means(DecoderState& s) {
  {
    ResidualSource y(s, 0);
    for (int32_t i = 0; i < s.y_blocks_y && !y.failed; ++i) decode_mean_row(s.means[0], s.y_blocks_x, i, y);
    y.store(s);
    TOLM_RETURN_IF_ERROR(finish_plane(y));
  }
  {
    ResidualSource cb(s, 1), cr(s, 2);
    for (int32_t i = 0; i < s.c_blocks_y && !cb.failed && !cr.failed; ++i) {
      // Cb and Cr share nothing but the trees: each plane's row whole, one
      // after the other, gives what position by position would.
      decode_mean_row(s.means[1], s.c_blocks_x, i, cb);
      decode_mean_row(s.means[2], s.c_blocks_x, i, cr);
    }
    // Both planes' positions go back before either check can return.
    cb.store(s);
    cr.store(s);
    TOLM_RETURN_IF_ERROR(finish_plane(cb));
    TOLM_RETURN_IF_ERROR(finish_plane(cr));
  }
  return check_readers(s,
                       {y_mean_literals, y_mean_runs, cb_mean_literals, cb_mean_runs, cr_mean_literals, cr_mean_runs});
}

// Sets the plane pointers that the decoding writes through, so they must be in place, and taken
// after assign has sized the buffer, before any decoding starts.
Status decode_codes_and_means(DecoderState& s) {
  const size_t y_count = static_cast<size_t>(s.y_block_count), c_count = static_cast<size_t>(s.c_block_count);
  if (s.codes_read) {
    // The codes are already held in code_storage, so the buffer takes means only: with 8 luma
    // blocks and 2 per colour difference it has 12 bytes, and the planes start at 0, 8 and 10.
    s.block_data.assign(y_count + 2 * c_count, 0);
    uint8_t* next = s.block_data.data();
    for (int p = 0; p < 3; ++p) {
      s.codes[p] = s.code_storage[static_cast<size_t>(p)].codes.get();
      s.means[p] = next;
      next += p == 0 ? y_count : c_count;
    }
    return decode_means(s);
  }
  // Codes kept from before are released, as the pointers set below lead into block_data instead.
  for (CodeStorage& kept : s.code_storage) kept = CodeStorage();
  s.block_data.assign(2 * (y_count + 2 * c_count), 0);
  uint8_t* next = s.block_data.data();
  for (int p = 0; p < 3; ++p) {
    const size_t count = p == 0 ? y_count : c_count;
    s.codes[p] = next;
    s.means[p] = next + count;
    // Each plane's codes are followed directly by its means. With 8 and 2 blocks, luma has its
    // codes at 0 and means at 8, Cb 16 and 18, Cr 20 and 22.
    next += 2 * count;
  }
  TOLM_RETURN_IF_ERROR(decode_block_codes(s));
  TOLM_RETURN_IF_ERROR(decode_means(s));
  return Status();
}

}  // namespace tolm
