// Decoding of the block codes and block means.
#include <algorithm>
#include <string>

#include "decoder/decoder_state.h"
#include "format/means.h"
#include "format/zero_run.h"

namespace tolm {
namespace {

Status check_readers(const DecoderState& s, std::initializer_list<int> slots) {
  for (int slot : slots) {
    if (s.readers[slot].overrun) return corrupt(std::string("stream ") + slot_name(slot) + " ends early");
  }
  return Status();
}

}  // namespace

Status decode_block_codes(DecoderState& s) {
  const DecodeTree& codes = s.code_tree;
  const DecodeTree& runs = s.run_tree;
  {
    uint8_t* out = s.codes[0];
    const uint64_t count = static_cast<uint64_t>(s.y_block_count);
    for (uint64_t pos = 0; pos < count;) {
      const RunItem item = read_symbol_item(s.readers[y_code_literals], codes, s.readers[y_code_runs], runs);
      if (item.value > code_raw) return corrupt("block code " + std::to_string(item.value) + " is above 9");
      if (item.count > count - pos) return corrupt("a run of block codes reaches past the end of the plane");
      std::fill_n(out + pos, item.count, static_cast<uint8_t>(item.value));
      pos += item.count;
    }
  }
  {
    const uint64_t count = static_cast<uint64_t>(s.c_block_count);
    for (uint64_t pos = 0; pos < count;) {
      const RunItem item = read_symbol_item(s.readers[chroma_code_literals], codes, s.readers[chroma_code_runs], runs);
      const uint8_t cb = item.value & 0x0F, cr = static_cast<uint8_t>(item.value) >> 4;
      if (cb > code_raw || cr > code_raw) {
        return corrupt("colour-difference block codes " + std::to_string(cb) + " and " + std::to_string(cr) +
                       " are not both at most 9");
      }
      if (item.count > count - pos) return corrupt("a run of block codes reaches past the end of the plane");
      std::fill_n(s.codes[1] + pos, item.count, cb);
      std::fill_n(s.codes[2] + pos, item.count, cr);
      pos += item.count;
    }
  }
  return check_readers(s, {y_code_literals, y_code_runs, chroma_code_literals, chroma_code_runs});
}

namespace {

// The mean residuals of one plane, with the zeros still owed by its last run.
struct ResidualSource {
  DecoderState& s;
  int plane;
  uint32_t pending = 0;
  bool failed = false;

  int32_t next() {
    if (pending > 0) {
      --pending;
      return 0;
    }
    RunItem item;
    if (!read_residual_item(s.readers[y_mean_literals + 2 * plane], s.mean_tree, s.readers[y_mean_runs + 2 * plane],
                            s.run_tree, s.escape_high, s.escape_low, item)) {
      failed = true;
      return 0;
    }
    pending = item.count - 1;
    return item.value;
  }
};

// One mean at (i, j): the prediction from the values before it plus the
// residual, kept to a byte.
inline void decode_mean(uint8_t* plane, int32_t width, int32_t i, int32_t j, ResidualSource& source) {
  const int32_t prediction = predict_mean(plane, width, i, j);
  plane[static_cast<int64_t>(i) * width + j] = static_cast<uint8_t>(prediction + source.next());  // modulo 256
}

Status finish_plane(const ResidualSource& source) {
  if (source.failed)
    return corrupt(std::string("endless escape in stream ") + slot_name(y_mean_literals + 2 * source.plane));
  if (source.pending > 0) return corrupt("a run of mean residuals reaches past the end of the plane");
  return Status();
}

}  // namespace

Status decode_means(DecoderState& s) {
  ResidualSource y{s, 0};
  for (int32_t i = 0; i < s.y_blocks_y; ++i) {
    for (int32_t j = 0; j < s.y_blocks_x; ++j) decode_mean(s.means[0], s.y_blocks_x, i, j, y);
    if (y.failed) break;
  }
  TOLM_RETURN_IF_ERROR(finish_plane(y));
  ResidualSource cb{s, 1}, cr{s, 2};
  for (int32_t i = 0; i < s.c_blocks_y; ++i) {
    for (int32_t j = 0; j < s.c_blocks_x; ++j) {
      decode_mean(s.means[1], s.c_blocks_x, i, j, cb);
      decode_mean(s.means[2], s.c_blocks_x, i, j, cr);
    }
    if (cb.failed || cr.failed) break;
  }
  TOLM_RETURN_IF_ERROR(finish_plane(cb));
  TOLM_RETURN_IF_ERROR(finish_plane(cr));
  return check_readers(s,
                       {y_mean_literals, y_mean_runs, cb_mean_literals, cb_mean_runs, cr_mean_literals, cr_mean_runs});
}

}  // namespace tolm
