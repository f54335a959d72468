#include <gtest/gtest.h>

#include <stdexcept>

#include "tolm/tolm.h"
#include "tolm/version.h"

namespace tolm {
namespace {

TEST(Result, TheValueOfAFailedResultIsRefusedNotMadeUp) {
  Result<int> failed = Status::error("no value");
  EXPECT_THROW((void)failed.value(), std::logic_error);
  Result<int> fine = 5;
  EXPECT_EQ(fine.value(), 5);
  EXPECT_THROW((void)std::move(failed).value(), std::logic_error);
}

TEST(Version, ComesFromTheProjectVersion) {
  EXPECT_STREQ(version(), TOLM_VERSION_STRING);
  EXPECT_EQ(std::string(version()),
            std::to_string(TOLM_VERSION_MAJOR) + "." + std::to_string(TOLM_VERSION_MINOR) + "." +
                std::to_string(TOLM_VERSION_PATCH));
}

}  // namespace
}  // namespace tolm
