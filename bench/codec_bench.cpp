// SPDX-License-Identifier: BSD-3-Clause
// Encode and decode speed on the corpus images, per megapixel.
//
//   build/release/bench/codec_bench [--benchmark_filter=Encode/...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace {

// Measures encoding and decoding speed per megapixel through the codec's public interface. Static
// initialisation registers the benchmarks, and main then runs those the filter selects. Each run
// loads its bitmap before the timed loop, so disk reading stays out of the figures. Encoding runs
// vary search mode and level and also report compressed size; decoding runs first encode their own
// input and vary the thread count.
const char* const images[] = {"chelsea.bmp", "coffee.bmp", "astronaut.bmp"};

tolm::RgbImage load(const std::string& name) {
  tolm::Result<tolm::RgbImage> image = tolm::read_bmp_file(std::string(TOLM_CORPUS_DIR) + "/" + name);
  if (!image.ok()) {
    // A bitmap that cannot be read ends the whole program, not just the benchmark that asked for
    // it.
    std::fprintf(stderr, "%s\n", image.message().c_str());
    std::exit(1);
  }
  return std::move(image).value();
}

void set_megapixels(benchmark::State& state, const tolm::RgbImage& image) {
  const double mp = image.width * static_cast<double>(image.height) / 1e6;
  // The library multiplies mp by the iteration count and divides by the measured time: 10
  // iterations over 1 MP in 2 s give 5 MP/s, which kInvert turns into 0.2 s/MP.
  state.counters["MP/s"] = benchmark::Counter(mp, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["s/MP"] =
      benchmark::Counter(mp, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void encode_bench(benchmark::State& state, std::string name, int level, tolm::SearchMode mode) {
  const tolm::RgbImage image = load(name);
  tolm::EncodeOptions options;
  options.quality = tolm::quality_for_level(level);
  options.search_mode = mode;
  size_t bytes = 0;
  for (auto _ : state) {
    tolm::Result<std::vector<uint8_t>> file = tolm::encode(image, options);
    if (!file.ok()) state.SkipWithError(file.message().c_str());
    bytes = file.value().size();
    benchmark::DoNotOptimize(bytes);
  }
  set_megapixels(state, image);
  // Compares with the image as a BMP: 54 header bytes plus rows padded to a multiple of 4, so a
  // width of 451 takes 1356 bytes a row, not 1353.
  state.counters["ratio%"] = 100.0 * static_cast<double>(bytes) / (54.0 + image.height * ((image.width * 3 + 3) & ~3));
}

// A large image for the decoder's threads: astronaut.bmp tiled 4 x 4
// (2048 x 2048 pixels).
tolm::RgbImage tiled() {
  const tolm::RgbImage tile = load("astronaut.bmp");
  tolm::RgbImage image;
  image.width = 4 * tile.width;
  image.height = 4 * tile.height;
  image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
  const size_t tile_row = static_cast<size_t>(tile.width) * 3;
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t k = 0; k < 4; ++k) {
      // Source rows wrap at the tile's height. With a 512 x 512 tile, y = 513 and k = 2 copy
      // source row 1 to 2054 tile rows from the start.
      std::copy_n(tile.pixels.data() + static_cast<size_t>(y % tile.height) * tile_row, tile_row,
                  image.pixels.data() + (static_cast<size_t>(y) * 4 + static_cast<size_t>(k)) * tile_row);
    }
  }
  return image;
}

// threads: 1, or 0 for one per hardware thread. Run with TOLM_KERNELS=plain
// for the plain kernels.
void decode_bench(benchmark::State& state, std::string name, int threads) {
  const tolm::RgbImage image = name == "tiled" ? tiled() : load(name);
  tolm::Result<std::vector<uint8_t>> file = tolm::encode(image, {});
  if (!file.ok()) {
    state.SkipWithError(file.message().c_str());
    return;
  }
  tolm::DecodeOptions options;
  options.threads = threads;
  tolm::RgbImage decoded;
  for (auto _ : state) {
    tolm::Result<tolm::RgbImage> out = tolm::decode(file.value(), options);
    if (!out.ok()) state.SkipWithError(out.message().c_str());
    decoded = std::move(out).value();
    benchmark::DoNotOptimize(decoded.pixels.data());
  }
  // Uses the decoded size because the encoder crops to whole 8 x 8 blocks: 451 x 300 pixels come
  // back as 448 x 296.
  set_megapixels(state, decoded);
}

int register_all() {
  struct Mode {
    const char* name;
    int level;
    tolm::SearchMode mode;
  };
  // The first three differ only in search mode; V0 and V4 keep the standard search and change the
  // level.
  const Mode modes[] = {{"default", 2, tolm::SearchMode::standard},
                        {"F", 2, tolm::SearchMode::fast},
                        {"M", 2, tolm::SearchMode::thorough},
                        {"V0", 0, tolm::SearchMode::standard},
                        {"V4", 4, tolm::SearchMode::standard}};
  for (const char* image : images) {
    for (const Mode& m : modes) {
      benchmark::RegisterBenchmark((std::string("Encode/") + m.name + "/" + image).c_str(), encode_bench, image,
                                   m.level, m.mode)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0);
    }
    for (int threads : {1, 0}) {
      // Decoding is timed by the wall clock, since the default CPU time covers only the
      // benchmark's own thread and would miss work done on others.
      benchmark::RegisterBenchmark((std::string("Decode/") + (threads ? "1t/" : "all/") + image).c_str(), decode_bench,
                                   image, threads)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0)
          ->UseRealTime();
    }
  }
  for (int threads : {1, 0}) {
    benchmark::RegisterBenchmark((std::string("Decode/") + (threads ? "1t/" : "all/") + "tiled").c_str(), decode_bench,
                                 "tiled", threads)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0)
        ->UseRealTime();
  }
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
