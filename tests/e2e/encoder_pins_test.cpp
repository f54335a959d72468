// SPDX-License-Identifier: BSD-3-Clause
// The encoder's bytes for the corpus, pinned: any change to them (a rounding
// step of the pursuit, the order of a sum, a search shortcut) must be
// deliberate. They hold with every kernel table this processor runs, the
// plain reference among them, and with any number of threads.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>

#include "dsp/kernels.h"
#include "encoder/encode.h"
#include "support/sha256.h"
#include "support/test_images.h"
#include "tolm/tolm.h"

namespace tolm {
namespace {

struct Pin {
  std::string image;
  std::string mode;  // as on the command line
  std::string digest;
};

EncodeOptions options_for(const std::string& mode) {
  EncodeOptions o;
  if (mode == "F") o.search_mode = SearchMode::fast;
  if (mode == "M") o.search_mode = SearchMode::thorough;
  if (mode == "R") o.restrain = true;
  if (mode == "V0") o.quality = quality_for_level(0);
  if (mode == "V4") o.quality = quality_for_level(4);
  return o;
}

const std::vector<Pin>& pins() {
  static const std::vector<Pin> all = {
      {"astronaut", "default", "e991aa7ddd3bdd54531aacff4c86d5823986f8d42f15f7989e2bfbe95eed8880"},
      {"astronaut", "F", "a4b041dacd9d6734e4297bc617f329a38a425e80f84a98a7a61a847212efeb2d"},
      {"astronaut", "M", "8304e6becaa18f91f3a96b021c4587d6b0c0fc7bb89fba8aa643c8bf6e78a3b9"},
      {"astronaut", "R", "1d55b003cc987cfc05c4e50ba8d2f235fe5676819ea55e72e01e6fce222f4fa4"},
      {"astronaut", "V0", "a18a7cd5f1e9ef10bb8cc661ed0926d143ad059bbb8c3e660801bbf7dc5e4338"},
      {"astronaut", "V4", "76aa7c4901d831f40d5a3f4b58f1ec888b33e7087c4857a97449141ab50f9a91"},
      {"chelsea", "default", "1cdab3cb0f84dd5a9d99fd645b193f766da0388267df74a293a06ee9b8c346c8"},
      {"chelsea", "F", "d683479c608a79bd3d318ed76e17e2fd61777c5381980f340f21e2f50b42b0f5"},
      {"chelsea", "M", "7370329ef3217ea76b42f068b2b9d8e2f92680ef78401b63b9d6dceab1950e26"},
      {"chelsea", "R", "eda79e6962b5ffd7a41184d623f9d634be899b82458b60ebc88b289cc1f76728"},
      {"chelsea", "V0", "9558ccdd59eee19bf235c23ae9447cfdcfd72c0c70458f0aded570d244401d60"},
      {"chelsea", "V4", "ed0078a8ab50485ebb21af0fd3a15f42e76b4d74979a7d825d2098d257b7ea32"},
      {"coffee", "default", "bd1684d6b2b4a168668baa9bb3d0e2bfc90a4567c9d8c385e6eb2a4b3f0840a6"},
      {"coffee", "F", "1618e7eb9cc198e522b5639c6e56574bc29ba3407d844613560f46407a43575c"},
      {"coffee", "M", "52dcba5f343d3ac6997567ecf9aaa60fc0dd2a01cc69feb324a1d3a322288f9c"},
      {"coffee", "R", "02b39b76a44fa5a34598dc4bfef5a0fcf5e5c4dce50c261348d60d4d3362e798"},
      {"coffee", "V0", "46c6ee1f30857f389c067a34aef5d89b40b4d827b40d38ef4826834507b95146"},
      {"coffee", "V4", "02c69701ed8f650cb9eedff3137948626ef4dadd896692e7d826bca3f2b15701"},
  };
  return all;
}

// How an encode is run: through the public entry point (the process's
// kernels and every hardware thread), or through the encode driver with a
// given table and thread count.
struct Run {
  std::string name;
  const KernelTable* table = nullptr;  // null: the public entry point
  int threads = 0;
};

const std::vector<Run>& runs() {
  static const std::vector<KernelTable> tables = runnable_kernel_tables();
  static const KernelTable fastest = choose_kernels(nullptr);
  static const std::vector<Run> all = [] {
    const int most = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<Run> r = {{"api", nullptr, 0}, {"plain_1t", &plain_kernels(), 1}, {"plain_3t", &plain_kernels(), 3}};
    for (int threads : {1, 2, 3, most}) {
      r.push_back({std::string(fastest.name) + "_" + std::to_string(threads) + "t", &fastest, threads});
    }
    for (const KernelTable& t : tables) {
      if (std::string(t.name) != "plain" && std::string(t.name) != fastest.name) {
        r.push_back({std::string(t.name) + "_" + std::to_string(most) + "t", &t, most});
      }
    }
    return r;
  }();
  return all;
}

const RgbImage& image_of(const std::string& name) {
  static std::map<std::string, RgbImage> loaded;
  auto it = loaded.find(name);
  if (it == loaded.end()) it = loaded.emplace(name, test::corpus_image(name + ".bmp")).first;
  return it->second;
}

class EncoderPinTest : public ::testing::TestWithParam<std::tuple<Pin, Run>> {};

TEST_P(EncoderPinTest, WritesThePinnedBytes) {
  const auto& [pin, run] = GetParam();
  EncodeOptions options = options_for(pin.mode);
  options.threads = run.threads;
  Result<std::vector<uint8_t>> file = std::vector<uint8_t>{};
  if (run.table) {
    auto workspace = std::make_unique<EncoderWorkspace>();
    file = encode_image(image_of(pin.image), options, *run.table, *workspace);
  } else {
    file = encode(image_of(pin.image), options);
  }
  ASSERT_TRUE(file.ok()) << file.message();
  EXPECT_EQ(test::sha256_hex(file.value()), pin.digest);
}

std::string pin_name(const ::testing::TestParamInfo<std::tuple<Pin, Run>>& info) {
  const Pin& pin = std::get<0>(info.param);
  return pin.image + "_" + pin.mode + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, EncoderPinTest,
                         ::testing::Combine(::testing::ValuesIn(pins()), ::testing::ValuesIn(runs())), pin_name);

}  // namespace
}  // namespace tolm
