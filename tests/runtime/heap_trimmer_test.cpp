/*
 * Feeds a HeapTrimmer a running message total and a made-up clock, so seconds of load pass without
 * waiting, and checks in which seconds it trims. The callback's count must agree with the number
 * of times observe returned true.
 */
#include "runtime/heap_trimmer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace troupe::runtime {
namespace {

using namespace std::chrono_literals;

struct TrimCase {
  const char* name;
  std::vector<std::uint64_t> perSecond;  // messages handled in each successive second
  std::vector<int> trimmedAt;            // the seconds (indices) at whose end it trims
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, OnlyWhenABusySpellHasFallenOff) {
  int trims = 0;
  HeapTrimmer trimmer([&] { ++trims; });
  auto t = HeapTrimmer::Clock::time_point{} + 100s;
  std::uint64_t total = 5;
  // A first reading before any load, with a total that is not zero: the load lies in the growth
  // between readings.
  trimmer.observe(total, t);
  std::vector<int> trimmedAt;
  for (std::size_t i = 0; i < GetParam().perSecond.size(); ++i) {
    // Checks every 5 ms, as the pool does: only whole windows count.
    for (int step = 0; step < 200; ++step) {
      t += 5ms;
      // 50000 messages in a second come to 250 for each of the 200 steps.
      total += GetParam().perSecond[i] / 200;
      if (trimmer.observe(total, t)) trimmedAt.push_back(static_cast<int>(i));
    }
  }
  EXPECT_EQ(trimmedAt, GetParam().trimmedAt);
  EXPECT_EQ(trims, static_cast<int>(trimmedAt.size()));
}

// After a busy second, a fall to 2000, 1000 or 0 trims once, and further quiet seconds do not trim
// again until load has returned. A fall from 80000 to 10000 does not count as the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trim,
    ::testing::Values(
        TrimCase{"SteadyLoadNever", {50000, 50000, 60000, 40000, 50000}, {}},
        TrimCase{"NeverBusyNever", {2000, 100, 0, 0}, {}},
        TrimCase{"OnceWhenTheBurstEnds", {50000, 80000, 2000, 0, 0, 0}, {2}},
        TrimCase{"ADipIsNotTheEnd", {80000, 10000, 80000}, {}},
        TrimCase{"OncePerSpell", {50000, 0, 0, 60000, 1000, 0}, {1, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace troupe::runtime
