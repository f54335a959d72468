// SPDX-License-Identifier: BSD-3-Clause
// How a batch shares its threads: one for a small image, every one for a
// large image, which waits for the small ones under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/batch.h"

namespace tolm::cli {
namespace {

TEST(ThreadGate, GivesALargeImageEveryThreadAndASmallOneOne) {
  ThreadGate gate(4);
  EXPECT_EQ(gate.claim(large_image_pixels), 4);
  gate.release(4);
  EXPECT_EQ(gate.claim(large_image_pixels - 1), 1);
  gate.release(1);
  ThreadGate one(1);
  EXPECT_EQ(one.claim(large_image_pixels), 1);
}

TEST(ThreadGate, ALargeImageWaitsForTheSmallOneUnderWay) {
  ThreadGate gate(3);
  ASSERT_EQ(gate.claim(1000), 1);
  std::atomic<int> large{0};
  std::thread waiting([&] { large = gate.claim(large_image_pixels); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(large, 0) << "the large image started while a thread was still in use";
  gate.release(1);
  waiting.join();
  EXPECT_EQ(large, 3);
}

}  // namespace
}  // namespace tolm::cli
