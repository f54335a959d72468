#include <gtest/gtest.h>

#include "dsp/kernels.h"

namespace tolm {
namespace {

TEST(KernelChoice, ThePlainSettingForcesThePlainKernels) {
  const KernelTable plain = choose_kernels("plain");
  EXPECT_STREQ(plain.name, "plain");
  EXPECT_EQ(plain.pursuit.select, plain_kernels().pursuit.select);
  EXPECT_EQ(plain.pursuit.deflate, plain_kernels().pursuit.deflate);
  EXPECT_EQ(plain.pursuit.deflate_and_select, plain_kernels().pursuit.deflate_and_select);
}

}  // namespace
}  // namespace tolm
