// SPDX-License-Identifier: BSD-3-Clause
// The alpha plane coder on alpha planes stored as binary PGM files: for each
// file its size, the payload's size, whether it decodes back exactly, and
// the coder's time per sample (the median of several rounds).
//
//   alpha_plane_bench [--rounds N] [--payloads DIR] PLANE.pgm ...
//
// --payloads writes each payload to DIR (the fuzz target's corpus was made
// so, from small planes).
//
//   alpha_plane_bench --library [--rounds N] [--threads T] IMAGE.png ...
//
// The library's encode and decode of each RGBA image with its alpha and
// without it (keep_alpha off), round after round interleaved, on T threads
// (default 1; 0 for every hardware thread): the median time of each and
// their ratio, and the geometric means of the ratios.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "format/alpha_plane.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace {

// Two benchmarks share one option loop and one median. After the leading options, main either
// passes the remaining arguments to library_ratios, which times whole encodes and decodes of
// images, or reads each argument with read_pgm and times the plane coder on its samples. Both
// print tab-separated rows as they go and keep messages about bad input for stderr. The first
// unreadable input ends the run with status 2, while a plane that does not decode back exactly is
// only counted and gives status 1 at the end.
bool read_pgm(const char* path, std::vector<uint8_t>& plane, int32_t& width, int32_t& height) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  if (!(f >> magic >> width >> height >> maxval) || magic != "P5" || maxval != 255 || width < 1 || height < 1) {
    return false;
  }
  // Extraction stops right after maxval, so the one whitespace byte that ends the header is still
  // unread; left there, it would shift every sample by one.
  f.get();
  plane.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  f.read(reinterpret_cast<char*>(plane.data()), static_cast<std::streamsize>(plane.size()));
  return static_cast<size_t>(f.gcount()) == plane.size();
}

// Takes a copy, so the caller's order survives the sort. An even count gives the upper of the two
// middle values: of 4 times, the third smallest. The vector must not be empty, which holds because
// main keeps rounds at 1 or more.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A result that the work discards is destroyed inside the call, so the time includes freeing it.
double seconds_of(const std::function<void()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int library_ratios(int argc, char** argv, int first, int rounds, int threads) {
  std::printf(
      "image\tpixels\tdecode_with_ms\tdecode_without_ms\tdecode_ratio\tencode_with_ms\tencode_without_ms\t"
      "encode_ratio\n");
  // Sums of logarithms give the geometric mean, in which opposite ratios cancel: 2 and 0.5 sum to
  // 0, and exp(0) is 1, where the arithmetic mean would be 1.25.
  double log_decode = 0, log_encode = 0;
  int count = 0;
  for (int i = first; i < argc; ++i) {
    tolm::Result<tolm::RgbImage> image = tolm::read_image_file(argv[i]);
    if (!image.ok() || image.value().alpha.empty()) {
      std::fprintf(stderr, "alpha_plane_bench: %s is not an image with alpha\n", argv[i]);
      return 2;
    }
    tolm::EncodeOptions with, without;
    with.threads = without.threads = threads;
    without.keep_alpha = false;
    tolm::DecodeOptions dwith, dwithout;
    dwith.threads = dwithout.threads = threads;
    dwithout.keep_alpha = false;
    // Both decodes read this one file coded with alpha, so they differ only in keep_alpha.
    const std::vector<uint8_t> file = tolm::encode(image.value(), with).value();
    std::vector<double> dw, dn, ew, en;
    for (int r = 0; r < rounds; ++r) {
      dw.push_back(seconds_of([&] { (void)tolm::decode(file, dwith); }));
      dn.push_back(seconds_of([&] { (void)tolm::decode(file, dwithout); }));
      ew.push_back(seconds_of([&] { (void)tolm::encode(image.value(), with); }));
      en.push_back(seconds_of([&] { (void)tolm::encode(image.value(), without); }));
    }
    const double d = median(dw) / median(dn), e = median(ew) / median(en);
    log_decode += std::log(d);
    log_encode += std::log(e);
    ++count;
    std::printf("%s\t%d\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\n", argv[i], image.value().width * image.value().height,
                median(dw) * 1e3, median(dn) * 1e3, d, median(ew) * 1e3, median(en) * 1e3, e);
  }
  // Without images count is 0, and the means would divide by it.
  if (count) {
    std::printf(
        "geometric mean of the ratios (with alpha / without), %d images, %d threads, %d rounds: decode %.3f, "
        "encode %.3f\n",
        count, threads, rounds, std::exp(log_decode / count), std::exp(log_encode / count));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int threads = 1;
  bool library = false;
  const char* payloads = nullptr;
  int first = 1;
  // Options end at the first argument without a leading dash; later ones are taken as file names.
  while (first < argc && argv[first][0] == '-') {
    if (std::strcmp(argv[first], "--library") == 0) {
      library = true;
      ++first;
      continue;
    }
    if (first + 1 >= argc) break;
    // Text that is not a number parses as 0 and becomes one round.
    if (std::strcmp(argv[first], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[first + 1]));
    if (std::strcmp(argv[first], "--threads") == 0) threads = std::max(0, std::atoi(argv[first + 1]));
    if (std::strcmp(argv[first], "--payloads") == 0) payloads = argv[first + 1];
    first += 2;
  }
  if (library) return library_ratios(argc, argv, first, rounds, threads);
  std::printf("file\twidth\theight\tpayload\texact\tencode_ns_per_sample\tdecode_ns_per_sample\n");
  int failures = 0;
  for (int i = first; i < argc; ++i) {
    std::vector<uint8_t> plane;
    int32_t width = 0, height = 0;
    if (!read_pgm(argv[i], plane, width, height)) {
      std::fprintf(stderr, "alpha_plane_bench: %s is not a binary 8-bit PGM\n", argv[i]);
      return 2;
    }
    const double samples = static_cast<double>(plane.size());
    std::vector<double> enc, dec;
    std::vector<uint8_t> payload, back(plane.size());
    bool exact = true;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      payload = tolm::encode_alpha_plane(plane.data(), width, height, width);
      auto t1 = std::chrono::steady_clock::now();
      const tolm::AlphaRead read =
          tolm::decode_alpha_plane(payload.data(), payload.size(), width, height, back.data(), width);
      auto t2 = std::chrono::steady_clock::now();
      // One bad round marks the plane for good. The comparison runs after t2, so it is not timed.
      exact = exact && read == tolm::AlphaRead::ok && back == plane;
      // For example, 2 ms over 1,000,000 samples is 2 ns per sample.
      enc.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / samples);
      dec.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / samples);
    }
    failures += exact ? 0 : 1;
    if (payloads != nullptr) {
      std::string name = argv[i];
      // Without a slash, npos + 1 wraps to 0 and the whole name is kept.
      name = name.substr(name.find_last_of('/') + 1);
      // The last four characters give way to the new extension, so planes/a.pgm becomes a.alpha in
      // the payload folder, holding the last round's payload.
      std::ofstream(std::string(payloads) + "/" + name.substr(0, name.size() - 4) + ".alpha", std::ios::binary)
          .write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    }
    std::printf("%s\t%d\t%d\t%zu\t%s\t%.2f\t%.2f\n", argv[i], width, height, payload.size(), exact ? "yes" : "NO",
                median(enc), median(dec));
  }
  return failures == 0 ? 0 : 1;
}
