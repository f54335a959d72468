// SPDX-License-Identifier: BSD-3-Clause
// Which symbols a file carries and in which order: the sequences of its
// streams, read from the three planes' block records and reconstructed
// means. Stream assembly counts and writes them in pieces.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "encoder/mean_plane.h"
#include "encoder/settings.h"
#include "format/bit_io.h"
#include "format/block_codes.h"
#include "format/file_layout.h"
#include "format/means.h"
#include "selfsim/block_record.h"

namespace tolm {

// What stream assembly reads of one plane: its records, whole or packed.
struct PlaneRecords {
  const std::vector<BlockRecord>* records = nullptr;  // terms already in file order (sort_terms)
  const MeanPlane* means = nullptr;                   // reconstructed
};
struct PackedPlane {
  const PackedRecords* records = nullptr;  // terms in file order, as the search packs them
  const MeanPlane* means = nullptr;        // reconstructed
};

// Appends one plane's block-byte stream: raw samples and term descriptors.
void write_block_bytes(const BlockRecord* records, size_t count, BitBuffer& buffer);

// The symbol sequences of a file.
enum Sequence : int {
  y_codes,                 // slots 0 (literals) and 1 (runs)
  code_pairs,              // slots 2 and 3
  y_means,                 // slots 4 and 5; planes 1 and 2 follow
  y_steps = y_means + 3,   // slot 10; planes 1 and 2 follow
  y_bytes = y_steps + 3,   // slot 13; ...
  y_fields = y_bytes + 3,  // slot 16; ...
  sequence_count = y_fields + 3,
};

inline bool zero_run_coded(int sequence) { return sequence < y_steps; }

// The slot of a sequence's literals; the runs of a zero-run coded one are in
// the slot after it.
int literal_slot(int sequence);

inline size_t block_count(const EncoderSettings& s, int p) {
  return static_cast<size_t>(s.blocks[p].x) * static_cast<size_t>(s.blocks[p].y);
}

// The residuals of a plane of reconstructed means, as the mean coder made
// them in raster order. A reconstruction is the prediction plus a whole
// number of steps, so mean - prediction is s steps exactly, and
// quantise_residual gives s for it (and the mean back as the
// reconstruction); any other difference would have changed the mean, which
// `stray` records. So the residual is the difference shifted down, with no
// division, and needs nothing but the plane as it is.
struct Residuals {
  const MeanPlane& plane;
  int32_t quant_shift;

  int32_t difference(size_t k) const {
    const auto w = static_cast<size_t>(plane.width);
    const auto i = static_cast<int32_t>(k / w), j = static_cast<int32_t>(k % w);
    return plane.values[k] - predict_mean(plane.values.data(), plane.width, i, j);
  }
  int32_t operator()(size_t k) const { return difference(k) >> quant_shift; }  // exact: a multiple of the step

  // Feeds residuals first .. end - 1 to the coder; returns the bits below
  // the step of any difference (0 on reconstructed means).
  template <class Coder>
  int32_t feed(size_t first, size_t end, Coder& coder) const {
    const int32_t off_step = (1 << quant_shift) - 1;
    const auto w = static_cast<size_t>(plane.width);
    const int16_t* v = plane.values.data();
    int32_t stray = 0;
    size_t k = first;
    while (k < end) {
      const auto i = static_cast<int32_t>(k / w);
      const size_t row_end = std::min(end, (static_cast<size_t>(i) + 1) * w);
      for (auto j = static_cast<int32_t>(k % w); k < row_end; ++k, ++j) {
        const int32_t d = v[k] - predict_mean(v, plane.width, i, j);
        stray |= d & off_step;
        coder.residual(d >> quant_shift);
      }
    }
    return stray;
  }
};

// The magnitude steps of a coded block, from its last term to its first,
// for any output f(step).
template <class F>
void record_steps(const BlockRecord& r, F&& f) {
  if (r.kind < 1 || r.kind > max_terms) return;
  int32_t previous = 0;
  for (int j = r.kind - 1; j >= 0; --j) {
    const int32_t m = upper_magnitude(r.terms[static_cast<size_t>(j)]);
    f(static_cast<uint32_t>(static_cast<uint16_t>(m - previous)) & 0xFF);  // 16-bit difference, low byte
    previous = m;
  }
}

// The block bytes of a record, for any output with put(value, n): a raw
// block's samples, a coded block's extra-term bytes and its first term.
template <class Out>
void record_block_bytes(const BlockRecord& r, Out& out) {
  if (r.kind == code_raw) {
    for (size_t i = 0; i < 16; i += 4) {
      out.put(static_cast<uint32_t>(r.raw[i]) << 24 | static_cast<uint32_t>(r.raw[i + 1]) << 16 |
                  static_cast<uint32_t>(r.raw[i + 2]) << 8 | r.raw[i + 3],
              32);
    }
  } else if (r.kind >= 1 && r.kind <= max_terms) {
    for (int j = r.kind - 1; j >= 1; --j) {
      const Term& t = r.terms[static_cast<size_t>(j)];
      out.put(pack_extra_byte(t.index, t.coef), 8);
    }
    out.put(pack_term0(r.terms[0].index, r.terms[0].coef), 16);
  }
}

// The term fields of a record's extra terms, for any output with put.
template <class Out>
void record_term_fields(const BlockRecord& r, Out& out) {
  if (r.kind < 2 || r.kind > max_terms) return;
  for (int j = r.kind - 1; j >= 1; --j) {
    const Term& t = r.terms[static_cast<size_t>(j)];
    out.put(pack_extra_field(t.index, t.coef), 6);
  }
}

// The same over an array of records.
template <class F>
void for_each_step(const BlockRecord* records, size_t count, F&& f) {
  for (size_t k = 0; k < count; ++k) record_steps(records[k], f);
}
template <class Out>
void put_block_bytes(const BlockRecord* records, size_t count, Out& out) {
  for (size_t k = 0; k < count; ++k) record_block_bytes(records[k], out);
}
template <class Out>
void put_term_fields(const BlockRecord* records, size_t count, Out& out) {
  for (size_t k = 0; k < count; ++k) record_term_fields(records[k], out);
}

// Bits a record adds to the block bytes or, with bytes false, to the term
// fields; both are stored with fixed lengths, so the kind tells them.
inline uint64_t record_bits(uint8_t kind, bool bytes) {
  if (bytes) {
    if (kind == code_raw) return 16 * 8;
    if (kind >= 1 && kind <= max_terms) return 8 * (static_cast<uint64_t>(kind) + 1);
    return 0;
  }
  return kind >= 2 && kind <= max_terms ? 6 * (static_cast<uint64_t>(kind) - 1) : 0;
}

// The bytes a packed record of this kind takes after its kind byte.
inline size_t packed_data_bytes(uint8_t kind) {
  return kind == code_raw ? 16 : kind >= 1 && kind <= max_terms ? 3 * static_cast<size_t>(kind) : 0;
}

// The sequences of one file. The zero-run coded ones are counted in
// symbols, the record sequences (magnitude steps, block bytes, term fields)
// in bands of records.
class FileSymbols {
 public:
  FileSymbols(const std::array<PackedPlane, 3>& planes, const EncoderSettings& settings)
      : planes_(planes), s_(settings) {}

  size_t length(int sequence) const {
    if (sequence == y_codes) return block_count(s_, 0);
    if (sequence == code_pairs) return block_count(s_, 1);
    if (sequence < y_steps) return block_count(s_, sequence - y_means);
    return records(record_plane(sequence)).band_count();
  }

  // Records in band k of a record sequence.
  size_t records_in(int sequence, size_t band) const { return records(record_plane(sequence)).blocks_in(band); }

  // Whether symbol k of a zero-run coded sequence is 0.
  bool is_zero(int sequence, size_t k) const {
    if (sequence < y_means) return (code_symbol_at(sequence, k) & 0xFF) == 0;
    return residuals(sequence - y_means)(k) == 0;
  }

  // Feeds symbols first .. end - 1 of a zero-run coded sequence to the coder
  // (a ZeroRun), and the end step when `last` ends the sequence there.
  // Returns the stray bits of mean residuals (see Residuals).
  template <class Coder>
  int32_t feed(int sequence, size_t first, size_t end, bool last, Coder& coder) const {
    if (sequence < y_means) {
      uint32_t symbol = 1;
      for (size_t k = first; k < end; ++k) {
        symbol = code_symbol_at(sequence, k) & 0xFF;
        coder.symbol(symbol);
      }
      if (last && end > 0 && symbol == 0) coder.symbol(0, true);
      return 0;
    }
    const Residuals r = residuals(sequence - y_means);
    const int32_t stray = r.feed(first, end, coder);
    if (last && end > 0 && r(end - 1) == 0) coder.residual(0, true);
    return stray;
  }

  // f(record) for the records of bands first .. end - 1 of a record
  // sequence, in search order.
  template <class F>
  void for_each_record(int sequence, size_t first, size_t end, F&& f) const {
    const PackedRecords& packed = records(record_plane(sequence));
    BlockRecord r;
    for (size_t b = first; b < end; ++b) {
      const uint8_t* in = packed.bands[b].data();
      for (size_t k = packed.blocks_in(b); k > 0; --k) {
        in = unpack_record(in, r);
        f(static_cast<const BlockRecord&>(r));
      }
    }
  }

  // Bits of the records of bands first .. end - 1 in a sequence of block
  // bytes or term fields.
  uint64_t record_bits(int sequence, size_t first, size_t end) const {
    const PackedRecords& packed = records(record_plane(sequence));
    const bool bytes = sequence < y_fields;
    uint64_t bits = 0;
    for (size_t b = first; b < end; ++b) {
      const uint8_t* in = packed.bands[b].data();
      for (size_t k = packed.blocks_in(b); k > 0; --k) {
        const uint8_t kind = *in;
        bits += tolm::record_bits(kind, bytes);
        in += 1 + packed_data_bytes(kind);
      }
    }
    return bits;
  }

 private:
  static int record_plane(int sequence) { return (sequence - y_steps) % 3; }
  const PackedRecords& records(int p) const { return *planes_[static_cast<size_t>(p)].records; }
  Residuals residuals(int p) const { return {*planes_[static_cast<size_t>(p)].means, s_.quant_shift}; }

  // The symbol at k of the block-code sequences.
  uint32_t code_symbol_at(int sequence, size_t k) const {
    if (sequence == y_codes) return records(0).codes[k];
    return make_code_pair(records(1).codes[k], records(2).codes[k]);
  }

  const std::array<PackedPlane, 3>& planes_;
  const EncoderSettings& s_;
};

}  // namespace tolm
