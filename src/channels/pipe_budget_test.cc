// The request budget with real threads: large bodies wait in order of arrival, a wait
// that finds no room in time is refused, and the next in line is not held up by it.
#include "channels/pipe_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace parvel {
namespace {

using Clock = std::chrono::steady_clock;

void SleepFor(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(RequestBudget, LargeBodiesWaitInOrderOfArrival) {
  RequestBudget budget(1000000);
  BudgetGrant held;
  ASSERT_TRUE(budget.Acquire(700000, 0, &held));
  std::atomic<int> granted{0};
  BudgetGrant a, b;
  std::thread first([&] {
    EXPECT_TRUE(budget.Acquire(500000, 10000, &a));
    ++granted;
  });
  SleepFor(50);  // the first is waiting
  std::thread second([&] {
    // Would fit at once, but must not overtake the larger body that came first.
    EXPECT_TRUE(budget.Acquire(200000, 10000, &b));
    ++granted;
  });
  SleepFor(100);
  EXPECT_EQ(granted.load(), 0);
  // Small bodies are not counted and never wait.
  BudgetGrant small;
  EXPECT_TRUE(budget.Acquire(RequestBudget::kFreeBytes, 0, &small));
  held.Release();
  first.join();
  second.join();
  EXPECT_EQ(budget.InUse(), 700000u);
  a.Release();
  b.Release();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(RequestBudget, AWaitWithoutRoomIsRefusedAndLetsTheNextThrough) {
  RequestBudget budget(1000000);
  BudgetGrant held, big, next;
  ASSERT_TRUE(budget.Acquire(600000, 0, &held));
  EXPECT_FALSE(budget.Acquire(2000000, 10000, &big));  // more than the whole budget, at once
  std::atomic<bool> nextDone{false};
  auto start = Clock::now();
  std::thread waiter([&] { EXPECT_FALSE(budget.Acquire(900000, 150, &big)); });
  SleepFor(30);
  std::thread behind([&] {
    EXPECT_TRUE(budget.Acquire(400000, 5000, &next));
    nextDone = true;
  });
  waiter.join();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  behind.join();
  EXPECT_TRUE(nextDone.load());
  EXPECT_EQ(budget.InUse(), 1000000u);
}

}  // namespace
}  // namespace parvel
