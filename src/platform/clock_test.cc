#include "platform/clock.h"

#include <gtest/gtest.h>

namespace parvel {
namespace {

TEST(ClockTest, MsOfDayIsTheUtcTimeOfDay) {
  EXPECT_EQ(MsOfDayOf({2026, 12, 15, 0, 0, 0, 0}), 0u);
  EXPECT_EQ(MsOfDayOf({2026, 12, 15, 23, 59, 59, 999}), 86399999u);
  EXPECT_EQ(MsOfDayOf({2026, 12, 15, 1, 2, 3, 4}), 3723004u);
  // Read both clocks; they may straddle a second but never disagree by more.
  UtcTime now = NowUtc();
  uint32_t ms = MsOfDay();
  uint32_t fromParts = MsOfDayOf(now);
  uint32_t diff = ms >= fromParts ? ms - fromParts : fromParts - ms;
  EXPECT_TRUE(diff < 1000 || diff > 86399000) << ms << " vs " << fromParts;
  EXPECT_LT(ms, 86400000u);
}

TEST(ClockTest, TickCountIsMonotonicAndSleepWaits) {
  uint64_t a = TickMs();
  SleepMs(20);
  uint64_t b = TickMs();
  EXPECT_GE(b - a, 20u);
}

}  // namespace
}  // namespace parvel
