#include "http/frame_budget.hpp"

#include <gtest/gtest.h>

namespace troupe::http {
namespace {

using namespace std::chrono_literals;

TEST(FrameBudget, BurstThenSteadyRate) {
  FrameBudget budget(3, 10);  // three at once, then one every 100 ms
  FrameBudget::Clock::time_point t{1s};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.spend(t));
  EXPECT_FALSE(budget.spend(t));
  EXPECT_FALSE(budget.spend(t + 99ms));
  EXPECT_TRUE(budget.spend(t + 100ms));
  EXPECT_FALSE(budget.spend(t + 150ms));
  // Time short of a token is not lost: 150 ms and then 50 ms more earn one.
  EXPECT_TRUE(budget.spend(t + 200ms));
  // A long pause refills to the burst, never beyond it.
  EXPECT_TRUE(budget.spend(t + 10s, 3));
  EXPECT_FALSE(budget.spend(t + 10s));
  // A cost larger than what is left spends nothing.
  EXPECT_FALSE(budget.spend(t + 10s + 200ms, 3));
  EXPECT_TRUE(budget.spend(t + 10s + 200ms, 2));
}

}  // namespace
}  // namespace troupe::http
