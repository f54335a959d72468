// SPDX-License-Identifier: BSD-3-Clause
// Files written by an independent implementation of the format: each must
// decode to exactly the BMP whose digest the manifest gives.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "decoder/decode.h"
#include "imageio/bmp.h"
#include "support/sha256.h"
#include "support/test_images.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm {
namespace {

// Holds the decoder to pinned SHA-256 digests of its BMP output. The manifest is read into cases,
// and each case decodes one stored file in several ways: to an image that is then turned into BMP
// bytes, straight into BMP bytes, and with two kernel tables. The same digest has to come out of
// each path. One further test encodes a corpus image first and pins the result for both values of
// restrain.
struct ConformanceCase {
  std::string file;
  std::string options;
  std::string digest;
};

std::string conformance_dir() { return std::string(TOLM_SOURCE_DIR) + "/tests/conformance"; }

std::vector<ConformanceCase> manifest() {
  std::ifstream in(conformance_dir() + "/manifest.tsv");
  std::vector<ConformanceCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ConformanceCase c;
    std::string source;
    // The second column is read only to step over it. A line with fewer than four tab-separated
    // fields is dropped without an error, which the count in ManifestCoversEveryFile would reveal.
    if (std::getline(fields, c.file, '\t') && std::getline(fields, source, '\t') &&
        std::getline(fields, c.options, '\t') && std::getline(fields, c.digest, '\t')) {
      cases.push_back(c);
    }
  }
  return cases;
}

class ConformanceTest : public ::testing::TestWithParam<ConformanceCase> {};

TEST_P(ConformanceTest, DecodesToThePinnedBmp) {
  const ConformanceCase& c = GetParam();
  const std::vector<uint8_t> file = test::read_bytes(conformance_dir() + "/files/" + c.file);
  ASSERT_FALSE(file.empty()) << c.file;
  Result<RgbImage> image = decode(file);
  ASSERT_TRUE(image.ok()) << image.message();
  EXPECT_EQ(test::sha256_hex(test::bmp_bytes(image.value())), c.digest) << c.file << " (" << c.options << ")";
}

TEST_P(ConformanceTest, DecodesToThePinnedBmpStraightIntoTheFileAndWithEitherKernels) {
  const ConformanceCase& c = GetParam();
  const std::vector<uint8_t> file = test::read_bytes(conformance_dir() + "/files/" + c.file);
  Result<std::vector<uint8_t>> bmp = decode_to_bmp_bytes(file, {});
  ASSERT_TRUE(bmp.ok()) << bmp.message();
  EXPECT_EQ(test::sha256_hex(bmp.value()), c.digest) << c.file << " written straight into the BMP";
  // Runs the plain table and the one kernels() returns, so a difference between them shows as a
  // digest mismatch under the kernel's name.
  for (const KernelTable* k : {&plain_kernels(), &kernels()}) {
    Result<RgbImage> image = decode_image(file, {}, *k);
    ASSERT_TRUE(image.ok()) << image.message();
    EXPECT_EQ(test::sha256_hex(test::bmp_bytes(image.value())), c.digest)
        << c.file << " with colour kernels " << k->colour.name;
  }
}

// The input is encoded here and not stored, so a change in the encoder's output moves these
// digests just as one in the decoder does.
TEST(DecodedPins, AnImageWiderThanOnePieceOfTheWalkDecodesToItsPinnedPixels) {
  // coffee.bmp is 600 pixels wide: 75 coding units, rebuilt and converted in
  // two pieces. The digests are those of the decoder that converted unit by
  // unit into packed words.
  for (const auto& [restrain, digest] :
       {std::pair{false, "c71e4903991f11f8dfd4a9d24858f91342a965111a684a682e0134af9cc8ad8a"},
        std::pair{true, "5f5e89e24b323fd7f0209cd8b9287dbb5d2912cc89e76269ec93b85a07f3d5f5"}}) {
    EncodeOptions options;
    options.restrain = restrain;
    Result<std::vector<uint8_t>> file = encode(test::corpus_image("coffee.bmp"), options);
    ASSERT_TRUE(file.ok()) << file.message();
    Result<std::vector<uint8_t>> bmp = decode_to_bmp_bytes(file.value(), {});
    ASSERT_TRUE(bmp.ok()) << bmp.message();
    EXPECT_EQ(test::sha256_hex(bmp.value()), digest) << "restrain " << restrain;
  }
}

// A manifest that cannot be opened yields no cases, and the parameterised tests would then have
// nothing to run. The fixed count turns that into a failure; it must be raised when a file is
// added.
TEST(Conformance, ManifestCoversEveryFile) { EXPECT_EQ(manifest().size(), 10u); }

INSTANTIATE_TEST_SUITE_P(IndependentEncoder, ConformanceTest, ::testing::ValuesIn(manifest()),
                         [](const ::testing::TestParamInfo<ConformanceCase>& tp) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the file name is cut at its first dot. The part before it
                           // must be unique.
                           return tp.param.file.substr(0, tp.param.file.find('.'));
                         });

}  // namespace
}  // namespace tolm
