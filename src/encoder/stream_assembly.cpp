// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/stream_assembly.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "format/huffman.h"
#include "format/zero_run.h"

namespace tolm {

// The file is assembled in two passes over its symbol sequences (the order
// that symbol_order.h gives), counting then writing, each cut into pieces
// that threads take in any order:
//
// - The counts are sums, so adding the pieces' counts gives the models that
//   counting every sequence in one go gives, and with them the codes.
// - From the counts and the codes follows the length in bits of every piece,
//   so the file is laid out, to the bit, before any of it is written; each
//   piece then writes its bits straight into its place.
// - A piece of a zero-run coded sequence starts at a non-zero symbol. Its
//   zero-run state there follows from the zeros just before it alone (a
//   non-zero symbol leaves no run pending), and the run they leave pending is
//   written where the scheme writes it: before the piece's first literal.
// - Pieces meet inside bytes: a piece that starts inside a byte keeps that
//   byte's bits aside and adds them once every piece has been written, so no
//   two threads ever write the same byte.

namespace {

// Symbols (or records) of a piece: small enough for some dozens of pieces
// in a large image, large enough that a piece is worth a task.
constexpr size_t piece_length = size_t{1} << 14;

// The code of every symbol of a built model, read from its tree once.
struct CodeTable {
  static constexpr uint8_t none = 0xFF;  // a symbol that was never counted
  std::array<uint64_t, 256> bits{};
  std::array<uint8_t, 256> length{};
};

// Fails only for a code longer than 64 bits, which weights that fit in 32
// bits cannot make (a tree that deep needs a total weight above 2^44).
bool make_code_table(const SymbolModel& m, CodeTable& t) {
  for (int32_t s = 0; s < 256; ++s) {
    t.length[static_cast<size_t>(s)] = CodeTable::none;
    // Only the root of a one-symbol model has no parent link and an empty
    // code; any other symbol without one was never counted.
    if (m.parent[static_cast<size_t>(s)] == 0) {
      if (m.symbol_count == 1 && m.root == s) t.length[static_cast<size_t>(s)] = 0;
      continue;
    }
    uint64_t bits = 0;
    uint32_t length = 0;
    for (int32_t l = m.parent[static_cast<size_t>(s)]; l != 0; l = m.parent[static_cast<size_t>(std::abs(l))]) {
      if (length == 64) return false;
      bits |= static_cast<uint64_t>(l < 0) << length++;
    }
    t.bits[static_cast<size_t>(s)] = bits;
    t.length[static_cast<size_t>(s)] = static_cast<uint8_t>(length);
  }
  return true;
}

// Bits of the serialised tree: one per inner node, nine per leaf.
uint64_t tree_bits(const SymbolModel& m) {
  return m.symbol_count == 0 ? 0 : 10 * static_cast<uint64_t>(m.symbol_count) - 1;
}

using Counts = std::array<uint32_t, 256>;

uint64_t coded_bits(const Counts& counts, const CodeTable& t) {
  uint64_t bits = 0;
  for (size_t s = 0; s < 256; ++s) {
    if (counts[s] != 0) bits += static_cast<uint64_t>(counts[s]) * t.length[s];
  }
  return bits;
}

// Writes `bits` bits, most significant first, from bit `first_bit` of a
// stream in the file. Only the bytes the bits lie in are touched, and of
// them not the first when the bits start inside it: that byte's bits are
// kept in `head` for the caller to add once the piece before has been
// written.
class StreamWriter {
 public:
  StreamWriter(uint8_t* stream, uint64_t first_bit, uint64_t bits)
      : next_(stream + first_bit / 8),
        end_(stream + (first_bit + bits + 7) / 8),
        count_(static_cast<uint32_t>(first_bit % 8)),
        expected_(bits),
        hold_(first_bit % 8 != 0) {}

  // Bits n - 1 down to 0 of value, n at most 32.
  void put(uint32_t value, uint32_t n) {
    if (n == 0) return;
    written_ += n;
    const uint64_t v = value & (0xFFFFFFFFu >> (32 - n));
    acc_ |= v << (64 - count_ - n);  // count_ < 32, so the shift is 0 .. 63
    count_ += n;
    if (count_ >= 32) {
      if (end_ - next_ < 4) {
        failed_ = true;  // more bits than laid out: nothing is written past the piece
      } else {
        for (int i = 0; i < 4; ++i) store(static_cast<uint8_t>(acc_ >> (56 - 8 * i)));
      }
      acc_ <<= 32;
      count_ -= 32;
    }
  }

  void put_code(const CodeTable& t, uint32_t s) {
    s &= 0xFF;
    const uint32_t n = t.length[s];
    if (n == CodeTable::none) {
      missing_code_ = true;
      return;
    }
    const uint64_t bits = t.bits[s];
    if (n > 32) put(static_cast<uint32_t>(bits >> 32), n - 32);
    put(static_cast<uint32_t>(bits), n > 32 ? 32 : n);
  }

  // The bits of a buffer filled through the format's bit writer.
  void put_buffer(const BitBuffer& b) {
    for (size_t i = 0; i < b.data.size(); ++i) {
      const uint32_t n = i + 1 < b.data.size() || b.bit_pos == 0 ? 8 : b.bit_pos;
      put(static_cast<uint32_t>(b.data[i]) >> (8 - n), n);
    }
  }

  // Stores the last bits, the rest of their byte zero. True when exactly the
  // bits laid out were written, every symbol with a code.
  [[nodiscard]] bool finish() {
    while (count_ > 0 && next_ != end_) {
      store(static_cast<uint8_t>(acc_ >> 56));
      acc_ <<= 8;
      count_ = count_ > 8 ? count_ - 8 : 0;
    }
    return !failed_ && !missing_code_ && count_ == 0 && next_ == end_ && written_ == expected_;
  }

  uint8_t head() const { return head_; }
  bool holds_head() const { return held_; }
  uint8_t* head_byte() const { return head_at_; }

 private:
  void store(uint8_t byte) {
    if (hold_) {
      hold_ = false;
      held_ = true;
      head_ = byte;
      head_at_ = next_++;
      return;
    }
    *next_++ = byte;
  }

  uint64_t acc_ = 0;  // bits not yet stored, the first in the top bit
  uint8_t* next_;
  uint8_t* end_;
  uint32_t count_;  // bits in acc_
  uint64_t written_ = 0;
  uint64_t expected_;
  bool hold_;          // the next byte stored is the head
  bool held_ = false;  // the head was stored
  uint8_t head_ = 0;
  uint8_t* head_at_ = nullptr;
  bool failed_ = false;
  bool missing_code_ = false;
};

// One piece of a sequence: its symbols first .. end - 1, or for a record
// sequence its bands of records.
struct Piece {
  int sequence = 0;
  size_t first = 0, end = 0;
  int32_t run_length = 0;  // the zero-run state at `first`
  bool last = false;       // the sequence's last piece, which makes the end step
  // Counted: the literals (or magnitude steps) and runs; for a piece of
  // block bytes or term fields, its length in bits.
  Counts literals{}, runs{};
  uint64_t record_bits = 0;
  int32_t stray = 0;  // of a piece of mean residuals: see Residuals
  // Laid out: where in their streams the piece's bits go, and how many.
  uint64_t literal_at = 0, literal_bits = 0, run_at = 0, run_bits = 0;
};

// Everything the passes share.
struct Assembly {
  Assembly(const std::array<PackedPlane, 3>& planes, const EncoderSettings& s) : symbols(planes, s) {}

  FileSymbols symbols;
  std::vector<Piece> pieces;
  SymbolModel code_model, run_model, mean_model, coef_model;
  CodeTable code_table, run_table, mean_table, coef_table;
  std::vector<uint8_t> file;
  FileHeader header;
  // The bytes that pieces started inside, to add once all are written.
  struct Head {
    uint8_t* at;
    uint8_t bits;
  };
  std::vector<Head> heads;       // two per piece at most
  std::vector<uint8_t> written;  // per piece: 1 when it came out as laid out

  // Cuts the sequences into pieces; a zero-run coded one only at non-zero
  // symbols, a record sequence between bands.
  void cut() {
    for (int sequence = 0; sequence < sequence_count; ++sequence) {
      const size_t n = symbols.length(sequence);
      if (!zero_run_coded(sequence)) {
        size_t first = 0;
        do {
          size_t end = first, records = 0;
          while (end < n && records < piece_length) records += symbols.records_in(sequence, end++);
          pieces.push_back({sequence, first, end, 0, end >= n});
          first = end;
        } while (first < n);
        continue;
      }
      auto is_zero = [&](size_t k) { return symbols.is_zero(sequence, k); };
      size_t first = 0;
      int32_t run_length = 0;
      for (;;) {
        size_t next = first + piece_length;
        while (next < n && is_zero(next)) ++next;
        if (next >= n) {
          pieces.push_back({sequence, first, n, run_length, true});
          break;
        }
        pieces.push_back({sequence, first, next, run_length, false});
        // The zeros before `next` go back at most to the piece's start,
        // which is a non-zero symbol or the sequence's start.
        size_t zeros = 0;
        while (next - zeros > first && is_zero(next - zeros - 1)) ++zeros;
        run_length = pending_run(zeros);
        first = next;
      }
    }
  }

  void count(Piece& piece) const {
    if (zero_run_coded(piece.sequence)) {
      auto counter = zero_run([&piece](uint32_t v) { ++piece.literals[v & 0xFF]; },
                              [&piece](uint32_t v) { ++piece.runs[v & 0xFF]; }, piece.run_length);
      piece.stray = symbols.feed(piece.sequence, piece.first, piece.end, piece.last, counter);
    } else if (piece.sequence < y_bytes) {
      symbols.for_each_record(piece.sequence, piece.first, piece.end, [&piece](const BlockRecord& r) {
        record_steps(r, [&piece](uint32_t step) { ++piece.literals[step]; });
      });
    } else {
      piece.record_bits = symbols.record_bits(piece.sequence, piece.first, piece.end);
    }
  }

  uint8_t* stream(int slot) { return file.data() + header.stream_offset[static_cast<size_t>(slot)] + 4; }

  // Writes the piece; its heads go to heads[2 k] and heads[2 k + 1].
  void write(size_t k) {
    Piece& piece = pieces[k];
    bool ok = true;
    const int slot = literal_slot(piece.sequence);
    auto keep_head = [&](const StreamWriter& w, size_t at) {
      if (w.holds_head()) heads[at] = {w.head_byte(), w.head()};
    };
    if (zero_run_coded(piece.sequence)) {
      StreamWriter literals(stream(slot), piece.literal_at, piece.literal_bits);
      StreamWriter runs(stream(slot + 1), piece.run_at, piece.run_bits);
      const CodeTable& literal_table = piece.sequence < y_means ? code_table : mean_table;
      auto coder = zero_run([&](uint32_t v) { literals.put_code(literal_table, v); },
                            [&](uint32_t v) { runs.put_code(run_table, v); }, piece.run_length);
      (void)symbols.feed(piece.sequence, piece.first, piece.end, piece.last, coder);
      ok = literals.finish() && ok;
      ok = runs.finish() && ok;
      keep_head(literals, 2 * k);
      keep_head(runs, 2 * k + 1);
    } else {
      StreamWriter out(stream(slot), piece.literal_at, piece.literal_bits);
      symbols.for_each_record(piece.sequence, piece.first, piece.end, [&](const BlockRecord& r) {
        if (piece.sequence < y_bytes) {
          record_steps(r, [&](uint32_t step) { out.put_code(coef_table, step); });
        } else if (piece.sequence < y_fields) {
          record_block_bytes(r, out);
        } else {
          record_term_fields(r, out);
        }
      });
      ok = out.finish();
      keep_head(out, 2 * k);
    }
    written[k] = ok ? 1 : 0;
  }

  // The four Huffman codes from the counts of every piece, and their tables.
  Status build_codes() {
    auto add = [](SymbolModel& m, const Counts& c) {
      for (size_t v = 0; v < 256; ++v) m.weight[v] += static_cast<int32_t>(c[v]);
    };
    for (const Piece& piece : pieces) {
      if (piece.sequence < y_means) add(code_model, piece.literals);
      if (piece.sequence >= y_means && piece.sequence < y_steps) add(mean_model, piece.literals);
      if (zero_run_coded(piece.sequence)) add(run_model, piece.runs);
      if (piece.sequence >= y_steps && piece.sequence < y_bytes) add(coef_model, piece.literals);
    }
    build_code(mean_model);
    build_code(coef_model);
    build_code(run_model);
    build_code(code_model);
    if (!make_code_table(code_model, code_table) || !make_code_table(run_model, run_table) ||
        !make_code_table(mean_model, mean_table) || !make_code_table(coef_model, coef_table)) {
      return Status::error(StatusCode::internal, "internal error: a Huffman code is longer than 64 bits");
    }
    return Status();
  }

  // Every stream's length in bits and place in the file (its tree, then its
  // pieces in order), and the file laid out with its length words.
  Status lay_out() {
    std::array<uint64_t, stream_count> bits{};
    bits[y_code_literals] = tree_bits(code_model);
    bits[y_code_runs] = tree_bits(run_model);
    bits[y_mean_literals] = tree_bits(mean_model);
    bits[y_coef_steps] = tree_bits(coef_model);
    for (Piece& piece : pieces) {
      const auto slot = static_cast<size_t>(literal_slot(piece.sequence));
      if (zero_run_coded(piece.sequence)) {
        const CodeTable& literal_table = piece.sequence < y_means ? code_table : mean_table;
        piece.literal_bits = coded_bits(piece.literals, literal_table);
        piece.run_bits = coded_bits(piece.runs, run_table);
        piece.run_at = bits[slot + 1];
        bits[slot + 1] += piece.run_bits;
      } else if (piece.sequence < y_bytes) {
        piece.literal_bits = coded_bits(piece.literals, coef_table);
      } else {
        piece.literal_bits = piece.record_bits;
      }
      piece.literal_at = bits[slot];
      bits[slot] += piece.literal_bits;
    }
    uint64_t position = file_header_size;
    for (size_t k = 0; k < stream_count; ++k) {
      if (position > std::numeric_limits<uint32_t>::max()) break;
      header.stream_offset[k] = static_cast<uint32_t>(position);
      position = (position + 4 + (bits[k] + 7) / 8 + 3) & ~uint64_t{3};
    }
    if (position > std::numeric_limits<uint32_t>::max()) {
      return Status::error(StatusCode::unsupported,
                           "the compressed file would exceed 4 GiB, more than the format's offsets can address");
    }
    file.resize(static_cast<size_t>(position));  // zeros: the padding after each stream
    for (size_t k = 0; k < stream_count; ++k) {
      const auto length = static_cast<uint32_t>((bits[k] + 7) / 8);
      uint8_t* at = file.data() + header.stream_offset[k];
      for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return Status();
  }

  // The trees and every piece written, each piece on its own, and the bytes
  // that pieces started inside completed.
  Status write_streams(WorkerPool& pool) {
    bool trees = write_tree_at(code_model, y_code_literals);
    trees = write_tree_at(run_model, y_code_runs) && trees;
    trees = write_tree_at(mean_model, y_mean_literals) && trees;
    trees = write_tree_at(coef_model, y_coef_steps) && trees;
    heads.assign(2 * pieces.size(), {nullptr, 0});
    written.assign(pieces.size(), 0);
    pool.run(pieces.size(), [this](size_t k) { write(k); });
    for (const Head& head : heads) {
      if (head.at) *head.at |= head.bits;
    }
    for (uint8_t ok : written) {
      if (!ok) trees = false;
    }
    if (!trees)
      return Status::error(StatusCode::internal,
                           "internal error: the encoder wrote a symbol that its model never counted");
    return Status();
  }

  // Writes a model's tree at the start of a stream, before the pieces.
  bool write_tree_at(const SymbolModel& m, int slot) {
    BitBuffer tree;
    write_tree(m, m.root, tree);
    StreamWriter out(stream(slot), 0, tree_bits(m));
    out.put_buffer(tree);
    return out.finish();
  }
};

}  // namespace

void write_header(FileHeader& h, const EncoderSettings& s, uint32_t size) {
  h.magic = {'T', 'L', 'M'};
  h.reserved = 0;
  h.file_size = size;
  h.width = static_cast<uint16_t>(s.width);
  h.height = static_cast<uint16_t>(s.height);
  h.window_x = static_cast<uint16_t>(s.window_x);
  h.window_y = static_cast<uint16_t>(s.window_y);
  h.window_portrait = s.window_shape == window_landscape ? 0 : 1;
  h.shifts = static_cast<uint8_t>(s.quant_shift * 16 + s.coef_shift);
  h.chroma_factor_x = static_cast<uint8_t>(s.factor[1].x);
  h.chroma_factor_y = static_cast<uint8_t>(s.factor[1].y);
}

Result<std::vector<uint8_t>> assemble_streams(const std::array<PlaneRecords, 3>& planes,
                                              const EncoderSettings& settings) {
  WorkerPool pool(1);
  return assemble_streams(planes, settings, pool);
}

Result<std::vector<uint8_t>> assemble_streams(const std::array<PlaneRecords, 3>& planes, const EncoderSettings& s,
                                              WorkerPool& pool) {
  for (int p = 0; p < 3; ++p) {
    if (planes[static_cast<size_t>(p)].records->size() != block_count(s, p)) {
      return Status::error(StatusCode::internal,
                           "internal error: a plane's records or means do not match its block grid");
    }
  }
  // The records packed band by band, as the search packs them.
  std::array<PackedRecords, 3> packed;
  std::array<PackedPlane, 3> views;
  std::array<size_t, 4> first_band{};
  for (size_t p = 0; p < 3; ++p) {
    size_packed(packed[p], s.blocks[p].x, s.blocks[p].y, s.unit[p].y);
    for (size_t k = 0; k < packed[p].codes.size(); ++k) packed[p].codes[k] = (*planes[p].records)[k].code;
    first_band[p + 1] = first_band[p] + packed[p].band_count();
    views[p] = PackedPlane{&packed[p], planes[p].means};
  }
  pool.run(first_band[3], [&](size_t k) {
    const size_t p = k < first_band[1] ? 0 : k < first_band[2] ? 1 : 2;
    const size_t band = k - first_band[p];
    const BlockRecord* r =
        planes[p].records->data() + band * static_cast<size_t>(packed[p].blocks_x * packed[p].band_rows);
    std::vector<uint8_t>& out = packed[p].bands[band];
    out.resize(packed[p].blocks_in(band) * max_packed_record);
    uint8_t* end = out.data();
    for (size_t n = 0; n < packed[p].blocks_in(band); ++n) end = pack_record(r[n], end);
    out.resize(static_cast<size_t>(end - out.data()));
  });
  return assemble_streams(views, s, pool);
}

Result<std::vector<uint8_t>> assemble_streams(const std::array<PackedPlane, 3>& planes, const EncoderSettings& s,
                                              WorkerPool& pool) {
  for (int p = 0; p < 3; ++p) {
    const PackedPlane& plane = planes[static_cast<size_t>(p)];
    if (plane.records->codes.size() != block_count(s, p) || plane.means->values.size() != block_count(s, p) ||
        plane.means->width != s.blocks[p].x || plane.records->blocks_x != s.blocks[p].x ||
        plane.records->band_rows != s.unit[p].y) {
      return Status::error(StatusCode::internal,
                           "internal error: a plane's records or means do not match its block grid");
    }
  }
  // Some 40 KB of models and tables: not on the caller's stack.
  auto assembly = std::make_unique<Assembly>(planes, s);
  Assembly& a = *assembly;
  a.cut();
  pool.run(a.pieces.size(), [&a](size_t k) { a.count(a.pieces[k]); });
  for (const Piece& piece : a.pieces) {
    if (piece.stray != 0) {
      return Status::error(StatusCode::internal,
                           "internal error: stream assembly was given means that are not reconstructed");
    }
  }

  TOLM_RETURN_IF_ERROR(a.build_codes());
  TOLM_RETURN_IF_ERROR(a.lay_out());
  TOLM_RETURN_IF_ERROR(a.write_streams(pool));
  write_header(a.header, s, static_cast<uint32_t>(a.file.size()));
  const auto header_bytes = serialise_header(a.header);
  std::copy(header_bytes.begin(), header_bytes.end(), a.file.begin());
  return std::move(a.file);
}

}  // namespace tolm
