#include "encoder/stream_assembly.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "format/atom_index.h"
#include "format/block_codes.h"
#include "format/zero_run.h"

namespace tolm {
namespace {

// The entropy coder's state for one file: two buffers reused for all streams
// and the four symbol models.
struct EntropyState {
  BitBuffer primary_buffer;
  BitBuffer run_buffer;
  SymbolModel code_model;
  SymbolModel run_model;
  SymbolModel mean_model;
  SymbolModel coef_model;
};

int32_t upper(const Term& t) { return std::abs(t.coef) / 4; }

size_t block_count(const EncoderSettings& s, int p) {
  return static_cast<size_t>(s.blocks[p].x) * static_cast<size_t>(s.blocks[p].y);
}

// The block codes of plane 0, then the chroma pairs, through the zero-run
// scheme; the same walk serves the counting and the emitting pass.
template <class Feed>
void for_each_code_sequence(const std::array<PlaneRecords, 3>& planes, const EncoderSettings& s, Feed&& feed) {
  const std::vector<BlockRecord>& y = *planes[0].records;
  feed(0, block_count(s, 0), [&](size_t k) { return uint32_t{y[k].code}; });
  const std::vector<BlockRecord>& cb = *planes[1].records;
  const std::vector<BlockRecord>& cr = *planes[2].records;
  feed(1, block_count(s, 1), [&](size_t k) { return uint32_t{make_code_pair(cb[k].code, cr[k].code)}; });
}

template <class Symbol>
void code_sequence(RunCoder coder, size_t count, Symbol&& symbol) {
  uint32_t last = 1;
  for (size_t k = 0; k < count; ++k) {
    last = symbol(k);
    code_symbol(coder, last);
  }
  if (count > 0 && last == 0) code_symbol(coder, 0, true);
}

// Calls f(step) for every term of every coded record of the plane, terms
// n - 1 down to 0, with the step of the upper magnitude part as a byte.
template <class F>
void for_each_step(const std::vector<BlockRecord>& records, F&& f) {
  for (const BlockRecord& r : records) {
    if (r.kind < 1 || r.kind > max_terms) continue;
    int32_t previous = 0;
    for (int j = r.kind - 1; j >= 0; --j) {
      const int32_t m = upper(r.terms[j]);
      f(static_cast<uint32_t>(static_cast<uint16_t>(m - previous)) & 0xFF);  // 16-bit difference, low byte
      previous = m;
    }
  }
}

}  // namespace

void sort_terms(BlockRecord* records, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    BlockRecord& r = records[k];
    if (r.kind < 2 || r.kind > max_terms) continue;
    const int n = r.kind;
    const int start = steps_are_two(r.terms[0].index) ? 0 : 1;
    for (int i = start; i < n; ++i) {
      int best = i;
      for (int j = i + 1; j < n; ++j) {
        if (upper(r.terms[j]) > upper(r.terms[best])) best = j;
      }
      std::swap(r.terms[i], r.terms[best]);
    }
  }
}

void write_block_bytes(const BlockRecord* records, size_t count, BitBuffer& b) {
  for (size_t k = 0; k < count; ++k) {
    const BlockRecord& r = records[k];
    if (r.kind == code_raw) {
      for (uint8_t v : r.raw) put_bits(b, v, 8);
    } else if (r.kind >= 1 && r.kind <= max_terms) {
      for (int j = r.kind - 1; j >= 1; --j) put_bits(b, pack_extra_byte(r.terms[j].index, r.terms[j].coef), 8);
      put_bits(b, pack_term0(r.terms[0].index, r.terms[0].coef), 16);
    }
  }
}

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
                                              const EncoderSettings& s) {
  std::vector<uint8_t> file(file_header_size, 0);
  FileHeader header;
  auto entropy = std::make_unique<EntropyState>();
  EntropyState& e = *entropy;
  // The mean walks run over copies: on reconstructed means they only recover
  // the residuals.
  std::array<MeanPlane, 3> means;
  for (size_t p = 0; p < 3; ++p) means[p] = *planes[p].means;

  // Counting pass: mean residuals, block codes, magnitude steps.
  for (size_t p = 0; p < 3; ++p) code_mean_residuals(means[p], s.quant_shift, counting_coder(e.mean_model, e.run_model));
  for_each_code_sequence(planes, s, [&](int, size_t count, auto&& symbol) {
    code_sequence(counting_coder(e.code_model, e.run_model), count, symbol);
  });
  for (size_t p = 0; p < 3; ++p) {
    for_each_step(*planes[p].records, [&](uint32_t step) { count_symbol(e.coef_model, step); });
  }
  build_code(e.mean_model);
  build_code(e.coef_model);
  build_code(e.run_model);
  build_code(e.code_model);

  BitBuffer& primary = e.primary_buffer;
  BitBuffer& runs = e.run_buffer;
  reset_bit_buffer(primary);
  reset_bit_buffer(runs);
  write_tree(e.code_model, e.code_model.root, primary);
  write_tree(e.run_model, e.run_model.root, runs);
  Status status;
  for_each_code_sequence(planes, s, [&](int sequence, size_t count, auto&& symbol) {
    if (!status.ok()) return;
    code_sequence(emitting_coder(primary, e.code_model, runs, e.run_model), count, symbol);
    const int slot = sequence == 0 ? y_code_literals : chroma_code_literals;
    status = write_stream(primary, file, header.stream_offset[slot]);
    if (status.ok()) status = write_stream(runs, file, header.stream_offset[slot + 1]);
  });
  TOLM_RETURN_IF_ERROR(status);

  write_tree(e.mean_model, e.mean_model.root, primary);
  for (size_t p = 0; p < 3; ++p) {
    code_mean_residuals(means[p], s.quant_shift, emitting_coder(primary, e.mean_model, runs, e.run_model));
    TOLM_RETURN_IF_ERROR(write_stream(primary, file, header.stream_offset[y_mean_literals + 2 * p]));
    TOLM_RETURN_IF_ERROR(write_stream(runs, file, header.stream_offset[y_mean_runs + 2 * p]));
  }

  write_tree(e.coef_model, e.coef_model.root, primary);
  for (int p = 0; p < 3; ++p) {
    for_each_step(*planes[p].records, [&](uint32_t step) { put_code(primary, e.coef_model, step); });
    TOLM_RETURN_IF_ERROR(write_stream(primary, file, header.stream_offset[y_coef_steps + p]));
  }

  for (int p = 0; p < 3; ++p) {
    write_block_bytes(planes[p].records->data(), planes[p].records->size(), primary);
    TOLM_RETURN_IF_ERROR(write_stream(primary, file, header.stream_offset[y_block_bytes + p]));
  }

  for (int p = 0; p < 3; ++p) {
    for (const BlockRecord& r : *planes[p].records) {
      if (r.kind < 2 || r.kind > max_terms) continue;
      for (int j = r.kind - 1; j >= 1; --j) put_bits(primary, pack_extra_field(r.terms[j].index, r.terms[j].coef), 6);
    }
    TOLM_RETURN_IF_ERROR(write_stream(primary, file, header.stream_offset[y_term_fields + p]));
  }

  write_header(header, s, static_cast<uint32_t>(file.size()));
  const auto bytes = serialise_header(header);
  std::copy(bytes.begin(), bytes.end(), file.begin());
  return file;
}

}  // namespace tolm
