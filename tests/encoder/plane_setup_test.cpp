// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/plane_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "encoder/stream_assembly.h"
#include "support/test_images.h"

namespace tolm {
namespace {

// Checks that make_planes, which converts an image into three sample planes and their
// reconstructed block means on a worker pool, gives the same values as a plain conversion of the
// whole image. The same pixels go in as a borrowed view, as an owned image or through a RowSource
// that delivers rows piece by piece, and thread counts and quantiser shifts vary. Further tests
// cover the release of an owned image, the path of a failed read back to the caller, and
// sort_all_terms, whose parallel sorting must match sort_terms run over each plane.
struct Reference {
  std::array<SamplePlane, 3> samples;
  std::array<MeanPlane, 3> means;
};

// The planes the plain way: the whole image converted at once, then each
// plane's means computed and reconstructed in one walk.
Reference reference_planes(const ImageView& source, const EncoderSettings& s) {
  ImageView image = source;
  // Only the size is reduced. The pixel pointer and stride stay those of the full image, so the
  // conversion reads its top left part and steps over the cropped columns.
  image.width = s.width;
  image.height = s.height;
  Reference r;
  convert_to_planes(image, s.factor, r.samples);
  for (size_t p = 0; p < 3; ++p) {
    r.means[p] = compute_block_means(r.samples[p], s.blocks[p].x, s.blocks[p].y);
    // Each mean is predicted from reconstructed neighbours to the left and above, so a changed
    // value can carry on through the rest of the plane. This is why pieces finished out of order
    // must still be reconstructed in order.
    reconstruct_means(r.means[p], s.quant_shift);
  }
  return r;
}

struct SetupCase {
  const char* name;
  int32_t width, height;  // before cropping to the block grid
  bool restrain;          // 2 x 1 colour-difference boxes, else 2 x 2
  PixelLayout layout;
  int32_t extra_stride;  // bytes past each row's pixels
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SetupCase. Failures then show the case's name instead of its raw bytes.
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class PlaneSetupTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(PlaneSetupTest, PiecesOnAnyNumberOfThreadsMakeThePlanesOfTheWholeImage) {
  const SetupCase& c = GetParam();
  const RgbImage rgb = test::make_pattern_image(c.width, c.height, 5);
  // The image in the case's layout and stride, with steep edges so that the
  // reconstructed means reach 0 and 255.
  const int bpp = bytes_per_pixel(c.layout);
  // With four bytes a pixel and 5 extra, a row 130 pixels wide takes 525 bytes, so rows do not
  // start at multiples of 4.
  const ptrdiff_t stride = static_cast<ptrdiff_t>(c.width) * bpp + c.extra_stride;
  // The padding keeps the value 77, so code that took it for pixels would be likely to change the
  // planes.
  std::vector<uint8_t> buffer(static_cast<size_t>(stride) * static_cast<size_t>(c.height), 77);
  for (int32_t y = 0; y < c.height; ++y) {
    for (int32_t x = 0; x < c.width; ++x) {
      const uint8_t* in = &rgb.pixels[(static_cast<size_t>(y) * static_cast<size_t>(c.width) + x) * 3];
      uint8_t* out = &buffer[static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x) * bpp];
      const bool edge = (x / 8 + y / 12) % 5 == 0;
      // A fourth byte repeats the first component, and a grey pixel takes the first component
      // alone. The channel order need not match the layout, because the reference reads this same
      // buffer.
      for (int k = 0; k < bpp; ++k) out[k] = edge ? static_cast<uint8_t>((x + y) % 2 ? 255 : 0) : in[k % 3];
    }
  }
  const ImageView view{buffer.data(), c.width, c.height, stride, c.layout};
  const std::vector<uint8_t> before = buffer;
  EncodeOptions options;
  options.restrain = c.restrain;
  for (int shift = 0; shift <= 3; ++shift) {
    EncoderSettings s = make_settings(options, c.width, c.height);
    // The shift is set directly so that 0 to 3 are all tried, where the default quality would give
    // just one of them.
    s.quant_shift = static_cast<uint8_t>(shift);
    const Reference expected = reference_planes(view, s);
    for (int threads : {1, 2, 5}) {
      WorkerPool pool(threads);
      std::array<SamplePlane, 3> samples;
      std::array<MeanPlane, 3> means;
      ASSERT_TRUE(make_planes(ImageRows{view, nullptr, nullptr}, s, pool, samples, means).ok());
      for (size_t p = 0; p < 3; ++p) {
        const std::string where =
            "plane " + std::to_string(p) + " shift " + std::to_string(shift) + " threads " + std::to_string(threads);
        EXPECT_EQ(samples[p].width, expected.samples[p].width) << where;
        EXPECT_EQ(samples[p].height, expected.samples[p].height) << where;
        EXPECT_TRUE(samples[p].samples == expected.samples[p].samples) << where;
        EXPECT_EQ(means[p].width, expected.means[p].width) << where;
        EXPECT_TRUE(means[p].values == expected.means[p].values) << where;
      }
    }
    // The same rows read piece by piece from a source, which lays each
    // piece out bottom-up in its own room; in any order or in order.
    for (bool any_order : {true, false}) {
      // The 3 spare bytes make the source's rows differ in length from the pixels they hold. The
      // read below copies row_bytes - 3 and leaves the spare bytes as they are.
      const size_t row_bytes = static_cast<size_t>(view.width) * static_cast<size_t>(bytes_per_pixel(c.layout)) + 3;
      // The counters are atomic because reads may come from several worker threads at once.
      std::atomic<int> reads{0}, finishes{0};
      std::atomic<int32_t> last_end{0};
      std::atomic<bool> out_of_order{false};
      RowSource source;
      source.width = c.width;
      source.height = c.height;
      source.row_bytes = row_bytes;
      source.any_order = any_order;
      source.read = [&](int32_t first, int32_t rows, uint8_t* room, ImageView& out) {
        // The exchange stores the end of this piece and returns the end of the one before, which
        // must be where this piece starts. After rows 0 to 31, for example, the next read has to
        // start at 32.
        if (!any_order && last_end.exchange(first + rows) != first) out_of_order = true;
        ++reads;
        for (int32_t r = 0; r < rows; ++r) {
          std::copy_n(view.pixels + static_cast<ptrdiff_t>(first + r) * view.stride, row_bytes - 3,
                      room + static_cast<size_t>(rows - 1 - r) * row_bytes);
        }
        // The view starts at the last row in the room, where the piece's first row was put, and a
        // negative stride walks back from there. The cast comes before the minus sign because
        // negating an unsigned size would wrap around.
        out = {room + static_cast<size_t>(rows - 1) * row_bytes, view.width, rows, -static_cast<ptrdiff_t>(row_bytes),
               c.layout};
        return Status();
      };
      source.finish = [&] {
        ++finishes;
        // Finishing before any row was read comes back as an error, which would make make_planes
        // fail the test.
        return reads.load() > 0 ? Status() : Status::error(StatusCode::internal, "finished before any read");
      };
      for (int threads : {1, 3}) {
        reads = 0;
        finishes = 0;
        // Without this reset the second run's first read, at row 0, would be compared with the end
        // of the first run and reported as out of order.
        last_end = 0;
        WorkerPool pool(threads);
        std::array<SamplePlane, 3> samples;
        std::array<MeanPlane, 3> means;
        const Status made = make_planes(ImageRows{{}, nullptr, &source}, s, pool, samples, means);
        ASSERT_TRUE(made.ok()) << made.message();
        EXPECT_EQ(finishes.load(), 1);
        EXPECT_FALSE(out_of_order.load());
        for (size_t p = 0; p < 3; ++p) {
          EXPECT_TRUE(samples[p].samples == expected.samples[p].samples) << "source, plane " << p << " " << threads;
          EXPECT_TRUE(means[p].values == expected.means[p].values) << "source, plane " << p << " " << threads;
        }
      }
    }
  }
  // A caller's pixels are only read.
  EXPECT_TRUE(buffer == before);
}

// Cropping turns 203 x 141 into 200 x 136 and 24 x 1500 into 24 x 1496. The restrained cases crop
// their height to multiples of 4, so 130 x 172 becomes 128 x 172 and 700 x 90 becomes 696 x 88.
INSTANTIATE_TEST_SUITE_P(Images, PlaneSetupTest,
                         ::testing::Values(
                             // The smallest grid: one piece.
                             SetupCase{"Smallest", 16, 16, false, PixelLayout::rgb, 0},
                             // Cropped on both sides; the last piece half the others.
                             SetupCase{"CroppedLastPieceShort", 203, 141, false, PixelLayout::rgb, 0},
                             SetupCase{"RestrainedBgraPadded", 130, 172, true, PixelLayout::bgra, 5},
                             // Narrow and tall: many pieces, finished in any order, each a
                             // step of the reconstruction's chain.
                             SetupCase{"NarrowTall", 24, 1500, false, PixelLayout::bgr, 0},
                             SetupCase{"GreyWide", 700, 90, true, PixelLayout::grey, 3}),
                         [](const ::testing::TestParamInfo<SetupCase>& tp) { return tp.param.name; });

TEST(PlaneSetup, AnOwnedImageIsReleasedAndMakesTheSamePlanes) {
  RgbImage image = test::make_pattern_image(333, 250, 9);
  const EncoderSettings s = make_settings(EncodeOptions{}, image.width, image.height);
  // The reference needs a copy of its own, since make_planes gives up the pixels of the image it
  // is handed.
  const RgbImage copy = image;
  const Reference expected = reference_planes(view_of(copy), s);
  WorkerPool pool(4);
  std::array<SamplePlane, 3> samples;
  std::array<MeanPlane, 3> means;
  ASSERT_TRUE(make_planes(ImageRows{view_of(image), &image, nullptr}, s, pool, samples, means).ok());
  EXPECT_TRUE(image.pixels.empty());
  // A capacity of 0 shows that the memory itself was given back. A vector that was merely cleared
  // would be empty too, but would keep its storage.
  EXPECT_EQ(image.pixels.capacity(), 0u);
  for (size_t p = 0; p < 3; ++p) {
    EXPECT_TRUE(samples[p].samples == expected.samples[p].samples) << p;
    EXPECT_TRUE(means[p].values == expected.means[p].values) << p;
  }
}

// A read that fails ends the conversion with its status, on any thread
// count and whether the source takes any order or not; nothing waits for a
// piece that is never read.
TEST(PlaneSetup, ASourceThatFailsEndsTheConversionWithItsStatus) {
  const RgbImage image = test::make_pattern_image(64, 400, 2);
  const EncoderSettings s = make_settings(EncodeOptions{}, image.width, image.height);
  for (bool any_order : {true, false}) {
    for (int threads : {1, 4}) {
      std::atomic<int> finishes{0};
      RowSource source;
      source.width = image.width;
      source.height = image.height;
      source.row_bytes = static_cast<size_t>(image.width) * 3;
      source.any_order = any_order;
      source.read = [&](int32_t first, int32_t rows, uint8_t* buffer, ImageView& out) {
        if (first >= 160) return Status::error(StatusCode::corrupt_data, "damaged at row " + std::to_string(first));
        std::copy_n(image.pixels.begin() + static_cast<ptrdiff_t>(first) * image.width * 3,
                    static_cast<size_t>(rows) * source.row_bytes, buffer);
        out = {buffer, image.width, rows, static_cast<ptrdiff_t>(source.row_bytes), PixelLayout::rgb};
        return Status();
      };
      source.finish = [&] {
        ++finishes;
        return Status();
      };
      WorkerPool pool(threads);
      std::array<SamplePlane, 3> samples;
      std::array<MeanPlane, 3> means;
      const Status made = make_planes(ImageRows{{}, nullptr, &source}, s, pool, samples, means);
      EXPECT_EQ(made.code(), StatusCode::corrupt_data) << any_order << " " << threads;
      // Read in order, the first failing piece is the one that starts at row 160, so the message
      // is known. In any order a later piece may fail first, and just the status code is certain.
      // The expected text relies on a piece starting at row 160.
      if (!any_order) {
        EXPECT_EQ(made.message(), "damaged at row 160");
      }
      // After a failed read the source must not be finished; finish belongs to a conversion that
      // got its rows.
      EXPECT_EQ(finishes.load(), 0);
    }
  }
}

TEST(PlaneSetup, TermsSortedInPiecesAreSortedAsAWhole) {
  // More records than one task sorts, in three planes of different sizes.
  std::array<std::vector<BlockRecord>, 3> records;
  uint32_t seed = 3;
  for (size_t p = 0; p < 3; ++p) {
    // The planes get 40000, 16384 and 16383 records, so two of them lie on either side of a size
    // step.
    records[p].resize(p == 0 ? 40000 : 16385 - p);
    for (BlockRecord& r : records[p]) {
      seed = seed * 1103515245u + 12345u;
      // The top four bits give 0 to 15, and the remainder brings them to 0 to 8, the number of
      // terms. Kind 9, a raw block, does not occur, as it has no terms to sort.
      r.kind = static_cast<uint8_t>(seed >> 28) % 9;
      for (size_t j = 0; j < r.kind; ++j) {
        seed = seed * 1103515245u + 12345u;
        // Coefficients run from -256 to 256, so equal magnitudes occur, and the order of such
        // terms has to match as well.
        r.terms[j].coef = static_cast<int16_t>(static_cast<int32_t>(seed >> 20) % 513 - 256);
        r.terms[j].index = static_cast<uint16_t>((seed >> 8) % 8192);
      }
    }
  }
  std::array<std::vector<BlockRecord>, 3> expected = records;
  for (auto& plane : expected) sort_terms(plane.data(), plane.size());
  WorkerPool pool(3);
  sort_all_terms(records, pool);
  for (size_t p = 0; p < 3; ++p) {
    ASSERT_EQ(records[p].size(), expected[p].size());
    for (size_t k = 0; k < records[p].size(); ++k) {
      // Just the first kind terms of a record carry meaning, so the slots after them are not
      // compared.
      for (size_t j = 0; j < records[p][k].kind; ++j) {
        ASSERT_EQ(records[p][k].terms[j].index, expected[p][k].terms[j].index) << p << " " << k;
        ASSERT_EQ(records[p][k].terms[j].coef, expected[p][k].terms[j].coef) << p << " " << k;
      }
    }
  }
}

}  // namespace
}  // namespace tolm
