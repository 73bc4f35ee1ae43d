/*
 * Checks how ReceiveSizing chooses the size of the next receive: it doubles, up to a maximum,
 * after a receive that brought exactly the size on offer. Table rows play a series of receives
 * against one object, so each step depends on those before it. A separate test covers the limits
 * applied at construction.
 */
#include "net/receive_sizing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace troupe::net {
namespace {

struct SizingCase {
  const char* name;
  std::size_t initial;
  std::size_t most;
  std::vector<std::size_t> received;  // the bytes each receive brings, in turn
  std::vector<std::uint32_t> next;    // next() after each of them
};

void PrintTo(const SizingCase& c, std::ostream* os) {
  *os << c.name;
}

class Sizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(Sizing, GrowsOnlyWhenAWholeBufferFills) {
  const SizingCase& c = GetParam();
  ReceiveSizing sizing(c.initial, c.most);
  // Guards the indexing of c.next in the loop.
  ASSERT_EQ(c.received.size(), c.next.size());
  for (std::size_t i = 0; i < c.received.size(); ++i) {
    // Read first, because received() may change it. The result tells whether the buffer was
    // filled, even at the maximum where the size no longer grows.
    std::uint32_t before = sizing.next();
    EXPECT_EQ(sizing.received(c.received[i]), c.received[i] == before) << "receive " << i;
    EXPECT_EQ(sizing.next(), c.next[i]) << "receive " << i;
  }
}

constexpr std::size_t kMax = ReceiveSizing::MaxReceive;

// From 64 with a maximum of 300, the sizes run 128, 256, then 300 instead of 512.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sizing,
    ::testing::Values(
        SizingCase{"DoublesUpToTheMaximum", 64, 300, {64, 128, 256, 300}, {128, 256, 300, 300}},
        SizingCase{"ShortReceivesKeepTheSize", 64, 16384, {10, 63, 65, 64}, {64, 64, 64, 128}},
        SizingCase{"ZeroStartsAtOneByte", 0, 4, {1, 2}, {2, 4}},
        SizingCase{"AMaximumBelowTheStartIsTheStart", 100, 10, {100, 100}, {100, 100}},
        SizingCase{"NothingAboveTheLargestReceive", kMax, 4 * kMax, {kMax}, {kMax}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sizing, BothEndsAreKeptInRange) {
  ReceiveSizing sizing(4 * ReceiveSizing::MaxReceive, 8 * ReceiveSizing::MaxReceive);
  EXPECT_EQ(sizing.next(), ReceiveSizing::MaxReceive);
  EXPECT_EQ(sizing.most(), ReceiveSizing::MaxReceive);
  ReceiveSizing small(0, 0);
  EXPECT_EQ(small.next(), 1u);
  EXPECT_EQ(small.most(), 1u);
}

}  // namespace
}  // namespace troupe::net
