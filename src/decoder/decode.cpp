// SPDX-License-Identifier: BSD-3-Clause
#include "decoder/decode.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "decoder/deblock.h"
#include "decoder/decoder_state.h"
#include "format/limits.h"
#include "format/reconstruct.h"
#include "io/memory.h"
#include "io/pages.h"
#include "io/tasks.h"

namespace tolm {

Status corrupt(const std::string& reason) {
  return Status::error(StatusCode::corrupt_data, "corrupt TLM file: " + reason);
}

void fill_reciprocal_table(ReciprocalTable& table) { table = atom_reciprocals(); }

// Checks the header's geometry and shifts before deriving anything from them, so that the
// divisions and shifts further down are exact and in range. Nothing is sized from the header here.
// After a refusal the state is only partly filled and must not be used.
Status read_decoder_header(const FileLayout& layout, DecoderState& s) {
  const FileHeader& h = layout.header;
  s.layout = layout;
  if (h.chroma_factor_x != 2 || (h.chroma_factor_y != 1 && h.chroma_factor_y != 2)) {
    return corrupt("colour sub-sampling " + std::to_string(h.chroma_factor_x) + " x " +
                   std::to_string(h.chroma_factor_y) + " is neither 2 x 1 nor 2 x 2");
  }
  if (h.width < min_image_side || h.height < min_image_side) {
    return corrupt("image size " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                   " is below the minimum of 16 x 16");
  }
  // A colour block covers two luminance blocks across and chroma_factor_y of them down, so whole
  // colour blocks need these multiples. A 24 x 20 image passes with 2 x 1 sub-sampling (20 % 4 is
  // 0) but is refused with 2 x 2 (20 % 8 is 4).
  if (h.width % 8 != 0 || h.height % (4 * h.chroma_factor_y) != 0) {
    return corrupt("image size " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                   " does not fill whole coding units of 8 x " + std::to_string(4 * h.chroma_factor_y) + " pixels");
  }
  // Above 11 the shift count in recon_round below would be negative, which C++ leaves undefined.
  if (h.coef_shift() > 11) return corrupt("coefficient shift " + std::to_string(h.coef_shift()) + " is above 11");
  // The escape values 127 and -128 times the step must fit in 16 bits.
  if (h.quant_shift() > 8) return corrupt("mean quantiser shift " + std::to_string(h.quant_shift()) + " is above 8");

  s.width = h.width;
  s.height = h.height;
  s.chroma_factor_x = h.chroma_factor_x;
  s.chroma_factor_y = h.chroma_factor_y;
  s.two_rows = h.chroma_factor_y != 1;
  s.convert_rows = s.two_rows ? 2 : 1;
  s.y_blocks_x = s.width / 4;
  s.y_blocks_y = s.height / 4;
  s.c_blocks_x = s.width / (4 * s.chroma_factor_x);
  s.c_blocks_y = s.height / (4 * s.chroma_factor_y);
  // One factor is widened before the multiplication, so the product is formed in 64 bits.
  s.y_block_count = static_cast<int64_t>(s.y_blocks_x) * s.y_blocks_y;
  s.c_block_count = static_cast<int64_t>(s.c_blocks_x) * s.c_blocks_y;

  s.window_portrait = h.window_portrait != 0;
  const WindowSize window = window_size(s.window_portrait);
  s.window.width = window.width;
  s.window.height = window.height;
  // Where the plane is narrower or lower than the window, only the plane's own extent counts. On
  // such an axis any offset above 0 is then refused, since offset plus extent passes the plane's
  // end.
  const int64_t copied_x = std::min<int64_t>(s.y_blocks_x, window.width);
  const int64_t copied_y = std::min<int64_t>(s.y_blocks_y, window.height);
  if (h.window_x + copied_x > s.y_blocks_x || h.window_y + copied_y > s.y_blocks_y) {
    return corrupt("codebook window at (" + std::to_string(h.window_x) + ", " + std::to_string(h.window_y) +
                   ") reaches past the plane of " + std::to_string(s.y_blocks_x) + " x " +
                   std::to_string(s.y_blocks_y) + " block means");
  }

  s.quant_shift = h.quant_shift();
  s.coef_shift = h.coef_shift();
  // These equal the leaf values open_streams gives the mean symbols 127 and -128. With a shift of
  // 3 they are 1016 and -1024, and at the limit of 8 the lower one is -32768, the least an int16_t
  // holds.
  s.escape_high = static_cast<int16_t>(127 << s.quant_shift);
  s.escape_low = static_cast<int16_t>(-128 * (1 << s.quant_shift));
  // The rounding term is half of 1 << recon_shift: a coefficient shift of 3 gives a shift of 9 and
  // a term of 256, and the largest, 11, gives 1 and 1.
  s.recon_shift = 12 - s.coef_shift;
  s.recon_round = 1 << (11 - s.coef_shift);
  return Status();
}

// An estimate made from the header's sizes alone, before any of it is allocated. At 1024 x 1024
// with 2 x 2 sub-sampling and 3 bytes a pixel, the image counts 3145728 bytes and the blocks 2 *
// (65536 + 2 * 16384) = 196608. Planes for deblocking are added by prepare_decoder.
uint64_t decode_memory_needed(const DecoderState& s, int threads, int output_bytes_per_pixel) {
  const uint64_t pixels = static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height);
  const uint64_t blocks = 2 * static_cast<uint64_t>(s.y_block_count + 2 * s.c_block_count);
  // The image, the block codes and means, and what the walk needs.
  return static_cast<uint64_t>(output_bytes_per_pixel) * pixels + blocks + walk_memory_needed(s, threads) +
         sizeof(DecoderState);
}

int decode_threads(const DecoderState& s, int requested) {
  // Threads pay off only for large images (the rest of a decode, reading and
  // writing files included, does not shrink with them): one per 512 Ki
  // pixels, for images of 2 Mi pixels and more.
  const int64_t pixels = static_cast<int64_t>(s.width) * s.height;
  if (pixels < (int64_t{1} << 21)) return 1;
  // 2048 x 1024 is exactly 2 Mi pixels and asks for 4 threads; 4000 x 3000 asks for 22. The
  // request is only an upper limit, and thread_count must give at least 1 for the clamp's bounds
  // to be in order.
  return static_cast<int>(std::clamp<int64_t>(pixels >> 19, 1, thread_count(requested)));
}

Status open_streams(DecoderState& s) {
  const auto& streams = s.layout.streams;
  const std::pair<int, DecodeTree*> tree_slots[] = {{y_code_literals, &s.code_tree},
                                                    {y_code_runs, &s.run_tree},
                                                    {y_mean_literals, &s.mean_tree},
                                                    {y_coef_steps, &s.coef_tree}};
  for (int k = 0; k < stream_count; ++k) open_plain_stream(streams[k], s.readers[k]);
  // These four slots are opened a second time, after the plain opening, which would otherwise
  // overwrite their readers. The trees are shared: the colour planes' streams are read with the
  // same ones.
  for (auto [slot, tree] : tree_slots) {
    if (!open_tree_stream(streams[slot], s.readers[slot], *tree)) {
      return corrupt(std::string("malformed Huffman tree in stream ") + slot_name(slot));
    }
  }
  for (int p = 0; p < 3; ++p) {
    const StreamView& v = streams[y_block_bytes + p];
    s.block_bytes[p] = {v.data, v.data ? v.data + v.length : nullptr, false};
  }
  // A node below 256 is a leaf, and its `left` entry holds the value the symbol decodes to, so
  // scaling is done once here instead of at every read. Mean and coefficient symbols are signed
  // bytes: symbol 255 is -1, which becomes -8 as a mean with a shift of 3 and -4 as a coefficient
  // step.
  for (int sym = 0; sym < 256; ++sym) {
    s.code_tree.left[sym] = static_cast<int16_t>(sym);
    s.run_tree.left[sym] = static_cast<int16_t>(sym);
    s.mean_tree.left[sym] = static_cast<int16_t>(static_cast<int8_t>(sym) * (1 << s.quant_shift));
    s.coef_tree.left[sym] = static_cast<int16_t>(static_cast<int8_t>(sym) * 4);
  }
  // Built last, once the leaves hold their final values.
  build_decode_table(s.code_tree, s.code_table);
  build_decode_table(s.run_tree, s.run_table);
  build_decode_table(s.mean_tree, s.mean_table);
  build_decode_table(s.coef_tree, s.coef_table);
  return Status();
}

// Brings the state to the point where the blocks can be walked. Each step relies on the ones
// before: the census needs open readers and trees, the window needs the luminance means, and the
// atoms are cut from the window.
Status prepare_decoder(const FileLayout& layout, const DecodeOptions& options, DecoderState& s,
                       int output_bytes_per_pixel) {
  TOLM_RETURN_IF_ERROR(read_decoder_header(layout, s));
  TOLM_RETURN_IF_ERROR(open_streams(s));
  // A damaged file is refused as such before the memory its header claims is
  // asked for, let alone allocated. The census reads the codes once, and
  // keeps them where the decode will have the memory for them.
  const Status memory =
      check_memory(decode_memory_needed(s, decode_threads(s, options.threads), output_bytes_per_pixel) +
                       (options.deblock ? decoded_planes_bytes(s) : 0),
                   options.memory_limit);
  // With too little memory the census only counts and stores no codes. A damaged file thus reports
  // its damage, and an intact one falls through to the memory status.
  TOLM_RETURN_IF_ERROR(check_streams_hold_codes(s, memory.ok()));
  TOLM_RETURN_IF_ERROR(memory);
  fill_reciprocal_table(s.reciprocal);

  TOLM_RETURN_IF_ERROR(decode_codes_and_means(s));
  fill_window(s.means[0], s.y_blocks_x, s.y_blocks_y, layout.header.window_x, layout.header.window_y, s.window_portrait,
              s.window);
  // The cache keeps pointers to the window and the reciprocals inside the state, so the state must
  // stay where it is and both must remain unchanged from here on.
  init_atom_cache(s.atoms, s.window, s.reciprocal);
  return Status();
}

namespace {

// The walk, or with deblocking the walk into whole planes, the filter and
// the conversion.
Status walk(DecoderState& s, const WalkOutput& out, const DecodeOptions& options, const KernelTable& kernels,
            int threads) {
  if (!options.deblock) return walk_blocks(s, out, kernels.colour, threads);
  // One thread can filter as it walks, so no whole planes are allocated. Several threads need
  // them, because an edge's samples may come from blocks rebuilt by different threads.
  if (threads == 1) {
    WalkOutput deblocked = out;
    deblocked.deblock = &kernels.deblock;
    return walk_blocks(s, deblocked, kernels.colour, 1);
  }
  DecodedPlanes planes;
  planes.width = s.width;
  planes.height = s.height;
  planes.chroma_height = 4 * s.c_blocks_y;
  const size_t chroma = static_cast<size_t>(s.width / 2) * static_cast<size_t>(planes.chroma_height);
  planes.luma.reset(new int16_t[static_cast<size_t>(s.width) * static_cast<size_t>(s.height)]);
  planes.cb.reset(new int16_t[chroma]);
  planes.cr.reset(new int16_t[chroma]);
  WalkOutput into;
  into.planes = &planes;
  // A failed walk must return here: the planes were not cleared, so samples it did not reach are
  // indeterminate. The filter runs before the conversion and changes luminance only.
  TOLM_RETURN_IF_ERROR(walk_blocks(s, into, kernels.colour, threads));
  deblock_luma(s, planes, kernels.deblock, threads);
  return convert_planes(s, planes, out, kernels.colour, threads);
}

}  // namespace

// The caller's allocator runs only once the file has passed the checks and its codes and means are
// decoded, so a refused file never reaches it. A positive `exact_threads` replaces the count
// decode_threads would choose, small images included.
Status decode_into(std::span<const uint8_t> file, const DecodeOptions& options, const KernelTable& kernels,
                   const TargetAllocator& allocate, int exact_threads, int output_bytes_per_pixel) {
  Result<FileLayout> layout = read_layout(file);
  if (!layout.ok()) return layout.status();
  try {
    // On the heap, where its address stays fixed for the atom cache's pointers.
    auto state = std::make_unique<DecoderState>();
    TOLM_RETURN_IF_ERROR(prepare_decoder(layout.value(), options, *state, output_bytes_per_pixel));
    Result<PixelTarget> target = allocate(state->width, state->height);
    if (!target.ok()) return target.status();
    const int threads = exact_threads > 0 ? exact_threads : decode_threads(*state, options.threads);
    return walk(*state, WalkOutput{target.value(), nullptr}, options, kernels, threads);
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
}

// Like decode_into, but rows are delivered through bands that `start` describes once the image
// size is known. `start` may have run even when the decode then fails.
Status decode_into_bands(std::span<const uint8_t> file, const DecodeOptions& options, const KernelTable& kernels,
                         const std::function<Status(int32_t width, int32_t height, RowBands& bands)>& start,
                         int exact_threads) {
  Result<FileLayout> layout = read_layout(file);
  if (!layout.ok()) return layout.status();
  try {
    auto state = std::make_unique<DecoderState>();
    // The memory check counts no image, only the walk's bands.
    TOLM_RETURN_IF_ERROR(prepare_decoder(layout.value(), options, *state, 0));
    const int threads = exact_threads > 0 ? exact_threads : decode_threads(*state, options.threads);
    RowBands bands;
    TOLM_RETURN_IF_ERROR(start(state->width, state->height, bands));
    const size_t least = static_cast<size_t>(state->width) * static_cast<size_t>(bytes_per_pixel(bands.layout));
    if (bands.row_bytes < least || !bands.band) {
      return Status::error(StatusCode::invalid_argument, "bands of rows shorter than the image's rows");
    }
    // A second check, possible only now that `start` has set the row length: each thread has a
    // band of its own.
    TOLM_RETURN_IF_ERROR(check_memory(static_cast<uint64_t>(threads) * band_memory_needed(*state, bands.row_bytes),
                                      options.memory_limit));
    return walk(*state, WalkOutput{PixelTarget{}, &bands}, options, kernels, threads);
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
}

Result<RgbImage> decode_image(std::span<const uint8_t> file, const DecodeOptions& options, const KernelTable& kernels) {
  RgbImage image;
  TOLM_RETURN_IF_ERROR(decode_into(file, options, kernels, [&image](int32_t width, int32_t height) {
    image.width = width;
    image.height = height;
    // The rows are packed without padding, matching the stride of width * 3 given below. The
    // buffer must not be resized after this, as the target points into it.
    assign_zeros_preferring_large_pages(image.pixels, static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    return Result<PixelTarget>(PixelTarget{image.pixels.data(), static_cast<ptrdiff_t>(width) * 3, PixelLayout::rgb});
  }));
  return image;
}

}  // namespace tolm
