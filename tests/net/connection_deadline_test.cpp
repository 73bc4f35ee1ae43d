#include "net/connection_deadline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace troupe::net {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionDeadline::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

struct DueCase {
  const char* name;
  Clock::duration received;                   // lastReceived, from t0
  Clock::duration sent;                       // lastSent, from t0
  std::optional<Clock::duration> receiveBy;   // from t0
  bool sending;
  bool receiving;
  Clock::duration due;                        // expected, from t0
};

class Due : public ::testing::TestWithParam<DueCase> {};

TEST_P(Due, PicksTheRuleThatApplies) {
  const DueCase& c = GetParam();
  ConnectionDeadline d;
  d.timeout = 10s;
  d.lastReceived = t0 + c.received;
  d.lastSent = t0 + c.sent;
  if (c.receiveBy) d.receiveBy = t0 + *c.receiveBy;
  EXPECT_EQ(d.due(c.sending, c.receiving) - t0, c.due);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Due,
    ::testing::Values(
        // Idle: the later of the last bytes in and the last send progress.
        DueCase{"IdleSinceStart", 0s, 0s, std::nullopt, false, true, 10s},
        DueCase{"IdleAfterAnAnswerWentOut", 2s, 5s, std::nullopt, false, true, 15s},
        DueCase{"IdleAfterBodyBytes", 7s, 5s, std::nullopt, false, true, 17s},
        // A head in progress keeps its own time, however recent its latest byte.
        DueCase{"TrickledHeadIsNotPutOff", 9s, 0s, 10s, false, true, 10s},
        // A response that stopped moving: bytes coming in do not excuse it.
        DueCase{"StalledResponseWhilePeerSends", 8s, 0s, std::nullopt, true, true, 10s},
        // Both a response and a head in progress: whichever comes first.
        DueCase{"HeadDueBeforeTheResponse", 3s, 5s, 12s, true, true, 12s},
        DueCase{"ResponseDueBeforeTheHead", 3s, 0s, 12s, true, true, 10s},
        // Input held back by this end (muted, or the peer has ended) has no head deadline.
        DueCase{"HeldInputFallsBackToIdle", 1s, 0s, 2s, false, false, 11s},
        DueCase{"HeldInputWhileSending", 1s, 4s, 2s, true, false, 14s}),
    [](const auto& info) { return std::string(info.param.name); });

// A body's pace: each timeout from its start must bring at least MinBodyRate bytes a second.
// Bytes arrive as `perWindow[i]` in the i-th timeout.
struct PaceCase {
  const char* name;
  std::vector<std::uint64_t> perWindow;
  int keptUntil;  // the number of checks passed before the first one fails; -1: all pass
};

class BodyPace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(BodyPace, IsCheckedOncePerTimeoutAfterTheFirst) {
  const PaceCase& c = GetParam();
  ConnectionDeadline d;
  d.timeout = 10s;
  d.lastReceived = t0 + 1000s;  // the idle rule stays out of the way
  d.startBody(t0);
  int kept = 0;
  for (std::size_t i = 0; i < c.perWindow.size(); ++i) {
    Clock::time_point at = t0 + 10s * static_cast<int>(i + 1);
    ASSERT_EQ(d.due(false, true), at);
    d.bodyBytes += c.perWindow[i];
    if (!d.bodyKeptPace(at)) break;
    ++kept;
  }
  EXPECT_EQ(kept, c.keptUntil < 0 ? static_cast<int>(c.perWindow.size()) : c.keptUntil);
}

constexpr std::uint64_t perTimeout = ConnectionDeadline::MinBodyRate * 10;

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyPace,
    ::testing::Values(PaceCase{"Trickle", {1, 1, 1}, 0},
                      PaceCase{"SteadyThenStalls", {perTimeout, perTimeout, 0}, 2},
                      PaceCase{"ExactlyTheMinimum", {perTimeout, perTimeout, perTimeout}, -1},
                      PaceCase{"OneByteShort", {perTimeout, perTimeout, perTimeout - 1}, 2},
                      PaceCase{"FastUpload", {1 << 20, 1 << 20, 1 << 20, 1 << 20}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BodyPace, AppliesOnlyWhileInputIsTaken) {
  ConnectionDeadline d;
  d.timeout = 10s;
  d.lastReceived = t0;
  d.lastSent = t0;
  d.startBody(t0 - 5s);
  EXPECT_EQ(d.due(false, true) - t0, 5s);
  EXPECT_EQ(d.due(false, false) - t0, 10s);
  d.endBody();
  EXPECT_EQ(d.due(false, true) - t0, 10s);
}

}  // namespace
}  // namespace troupe::net
