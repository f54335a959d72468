// SPDX-License-Identifier: BSD-3-Clause
// The rate-distortion encoder's stages in their order: the standard
// encoder's seed, the mean quantiser shift and the means, the codebook
// window, the candidate terms, the choice passes (the first deciding the
// coefficient shift), and the file.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <new>

#include "encoder/encode.h"
#include "format/atom_index.h"
#include "format/block_codes.h"
#include "io/memory.h"
#include "io/tasks.h"
#include "rd/block_choice.h"
#include "rd/encode.h"
#include "rd/job.h"
#include "rd/mean_choice.h"
#include "rd/model.h"
#include "rd/search.h"
#include "rd/window_choice.h"
#include "selfsim/block_record.h"

namespace tolm {
namespace {

// Bits whose price at lambda is the seed's error budget per block.
constexpr double seed_bits = 30;

// Bytes of a codebook's atoms, in integers and floats, and of its banks,
// about.
constexpr uint64_t codebook_bytes = uint64_t{atom_count} * 16 * (2 + 4 + 4 + 4);

// Bytes of working memory beyond the image: the standard encoder's seed
// and, for each block, its candidates, its terms in the decisions and the
// trial copies of them, its record and the file; with a grid of window
// origins, the codebooks scored at once.
uint64_t memory_needed(const EncoderSettings& settings, int threads, const RdEffort& effort) {
  uint64_t blocks = 0;
  for (size_t p = 0; p < 3; ++p) {
    blocks += static_cast<uint64_t>(settings.blocks[p].x) * static_cast<uint64_t>(settings.blocks[p].y);
  }
  return encode_memory_needed(settings, threads) +
         blocks * (sizeof(BlockCandidates) + 4 * sizeof(std::array<Term, 8>) + sizeof(BlockRecord) + 24) +
         sizeof(RdCodebook) + (effort.window_grid > 1 ? (window_placements_at_once + 1) * codebook_bytes : 0);
}

// The standard encoder's choices seed the first code lengths and tell the
// mean choice which blocks are smooth, which matters: its fast search as a
// seed costs +2.5 % BD-rate, and its quality set from lambda rather than
// fixed at -V4 gains 1.5 % (on PSNR-Y; 2.5 % on SSIM-Y). Leaves the sample
// planes in `samples` and the seed's decisions in `planes`; false when the
// caller asked the encode to stop.
bool seed_decisions(RgbImage& image, const EncoderSettings& settings, const KernelTable& kernels, const RdJob& job,
                    std::array<SamplePlane, 3>& samples, std::array<RdPlane, 3>& planes) {
  auto ws = std::make_unique<EncoderWorkspace>();
  ws->keep_samples = true;
  EncoderSettings seed = settings;
  // Its smooth blocks are those whose error is below its quality, an error
  // budget per block: about what 30 bits buy at lambda, within the range of
  // its depths -V0..-V4.
  seed.quality = std::clamp(static_cast<float>(seed_bits * job.lambda), quality_for_level(0), quality_for_level(4));
  derive_settings(seed);
  if (!encode_planes(view_of(image), seed, job.effort.seed_search, kernels, job.threads, *job.pool, {}, *ws, &image,
                     job.cancel)) {
    return false;
  }
  samples = std::move(ws->samples);
  for (size_t p = 0; p < 3; ++p) {
    const PlaneGeometry b = settings.blocks[p];
    RdPlane& plane = planes[p];
    plane.blocks_x = b.x;
    plane.blocks_y = b.y;
    plane.tile = settings.unit[p];
    plane.codes.resize(static_cast<size_t>(b.x) * static_cast<size_t>(b.y));
    // The seed's terms serve only for their coefficients' code lengths:
    // their counts are kept, the records released plane by plane (the
    // encode's peak of memory is here).
    for (size_t k = 0; k < plane.codes.size(); ++k) {
      plane.codes[k] = ws->records[p][k].code;
      const BlockRecord& r = ws->records[p][k];
      if (r.kind >= 1 && r.kind <= max_terms) count_coef_symbols(r.terms.data(), r.kind, plane.coef_counts);
    }
    std::vector<BlockRecord>().swap(ws->records[p]);
    plane.means = std::move(ws->means[p]);
  }
  return true;
}

}  // namespace

double rd_lambda(int quality) {
  quality = std::clamp(quality, 0, 100);
  // Equal steps of quality give roughly equal steps of PSNR: the squared
  // error a bit may buy doubles every 8 steps down, from 0.5 at 100 to about
  // 2900 at 0, which measures about 2.4 dB of PSNR-Y per 10 steps on photos
  // (from about 24 dB at 0 to 47 dB at 100).
  return 0.5 * std::exp2((100 - quality) / 8.0);
}

Result<std::vector<uint8_t>> encode_rate_distortion(RgbImage image, const EncodeOptions& options,
                                                    const KernelTable& kernels, RdOutcome* outcome) {
  TOLM_RETURN_IF_ERROR(check_image(image));
  Result<EncoderSettings> checked = checked_settings(options, image.width, image.height);
  if (!checked.ok()) return checked.status();
  EncoderSettings settings = checked.value();
  TOLM_RETURN_IF_ERROR(
      check_memory(memory_needed(settings, options.threads, rd_effort(options.effort)), options.memory_limit));
  const auto progress = [&](int percent) {
    if (options.progress) options.progress(percent);
  };
  RdJob job;
  job.lambda = rd_lambda(options.rd_quality);
  job.effort = rd_effort(options.effort);
  job.threads = options.threads;
  job.cancel = options.cancel;
  if (job.stop_asked()) return encode_cancelled();

  try {
    crop_image(image, settings.width, settings.height);
    // One set of threads serves every parallel step of the encode.
    WorkerPool pool(thread_count(options.threads));
    job.pool = &pool;

    std::array<SamplePlane, 3> samples;
    std::array<RdPlane, 3> planes;
    if (!seed_decisions(image, settings, kernels, job, samples, planes)) return encode_cancelled();
    progress(10);
    if (job.stop_asked()) return encode_cancelled();
    std::array<PlaneSource, 3> sources;
    for (size_t p = 0; p < 3; ++p) sources[p] = make_source(samples[p], settings.blocks[p]);
    job.sources = &sources;

    const int32_t quant_shift = choose_quant_shift(job, planes);
    if (quant_shift < 0) return encode_cancelled();
    settings.quant_shift = static_cast<uint8_t>(quant_shift);
    progress(15);
    if (job.stop_asked()) return encode_cancelled();

    const std::unique_ptr<RdCodebook> codebook = choose_window(job, planes, kernels.pursuit, settings);
    if (!codebook) return encode_cancelled();

    std::array<PlaneCandidates, 3> candidates;
    for (size_t p = 0; p < 3; ++p) {
      find_plane_candidates(job, static_cast<int>(p), planes[p], *codebook, candidates[p]);
      progress(15 + 20 * static_cast<int>(p + 1));
      if (job.stop_asked()) return encode_cancelled();
    }

    // Choice passes, each against the code lengths of the one before.
    TOLM_RETURN_IF_ERROR(choose_coef_shift(job, *codebook, candidates, settings, planes));
    progress(85);
    if (job.stop_asked()) return encode_cancelled();
    for (int pass = 1; pass < job.effort.passes; ++pass) {
      const RateModel rates = measure_rates(plane_pointers(planes), quant_shift);
      choice_pass(job, *codebook, rates, settings.coef_shift, candidates, planes);
      if (job.stop_asked()) return encode_cancelled();
    }
    progress(95);
    if (job.stop_asked()) return encode_cancelled();

    // What only the passes read goes before the file's records are made.
    candidates = {};
    if (outcome) {
      outcome->settings = settings;
      outcome->rebuilt = rebuild_planes(sources, planes, *codebook, settings.coef_shift);
    }
    return assemble_file(sources, std::move(planes), samples, settings, pool);
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
}

}  // namespace tolm
