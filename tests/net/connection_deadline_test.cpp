#include "net/connection_deadline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

namespace troupe::net {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionDeadline::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

struct DueCase {
  const char* name;
  Clock::duration received;                  // lastReceived, from t0
  Clock::duration sent;                      // lastSent, from t0
  std::optional<Clock::duration> receiveBy;  // from t0
  bool sending;
  bool receiving;
  Clock::duration due;  // expected, from t0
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

// ---- looks at the deadlines, on a clock of the test's own

// One look: at `at` (from t0) the system holds `queued` bytes unsent.
struct Look {
  Clock::duration at;
  int queued;
  bool asksSystem;  // whether the look needs to know what the system holds
  bool closeHard;
  Clock::duration next;  // when the next look is due, from t0; unused when giving up
};

struct LookCase {
  const char* name;
  bool sending;
  std::optional<Clock::duration> receiveBy;  // from t0
  std::vector<Look> looks;
};

void PrintTo(const LookCase& c, std::ostream* os) {
  *os << c.name;
}

class Looks : public ::testing::TestWithParam<LookCase> {};

TEST_P(Looks, GiveUpOnlyOnceTheDueRuleFindsThePeerStill) {
  const LookCase& c = GetParam();
  ConnectionDeadline d;
  d.timeout = 10s;
  d.lastReceived = t0;
  d.lastSent = t0;
  if (c.receiveBy) d.receiveBy = t0 + *c.receiveBy;
  for (std::size_t i = 0; i < c.looks.size(); ++i) {
    const Look& look = c.looks[i];
    int asked = 0;
    auto verdict = d.look(t0 + look.at, c.sending, true, [&] {
      ++asked;
      return look.queued;
    });
    EXPECT_EQ(verdict.closeHard, look.closeHard) << "look " << i;
    if (!look.closeHard) {
      EXPECT_EQ(verdict.next - t0, look.next) << "look " << i;
    }
    EXPECT_EQ(asked, look.asksSystem ? 1 : 0) << "look " << i;
    if (look.closeHard) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Looks,
    ::testing::Values(
        // Early: the look only says when the rule comes due, or when to count what is held.
        LookCase{"EarlyLookWaitsForTheFirstCount", true, std::nullopt, {{500ms, 100, false, false, 1s}}},
        LookCase{"EarlyLookCounts", true, std::nullopt, {{4s, 100, true, false, 5s}}},
        // Due with nothing left in the system: the peer has stopped.
        LookCase{"DueWithNothingQueued", false, std::nullopt, {{10s, 0, true, true, {}}}},
        // Bytes in the system: each look that finds fewer counts as progress; a peer that then
        // takes nothing more is given up a timeout after the last bytes it took.
        LookCase{"SlowReaderKeepsTakingThenStops",
                 true,
                 std::nullopt,
                 {{1s, 5000, true, false, 2s},
                  {2s, 4000, true, false, 3s},
                  {3s, 4000, true, false, 4s},
                  {12s, 4000, true, true, {}}}},
        // A reader that never takes anything is closed at the timeout, not a timeout later.
        LookCase{"NoProgressSinceTheFirstCount",
                 true,
                 std::nullopt,
                 {{1s, 5000, true, false, 2s}, {10s, 5000, true, true, {}}}},
        LookCase{"FirstCountAtTheDueTime",
                 true,
                 std::nullopt,
                 {{10s, 5000, true, false, 11s}, {11s, 5000, true, true, {}}}},
        // The tail of a response in the system while nothing waits to be sent: the same rule,
        // until the system is found empty, and then the idle rule.
        LookCase{"TailNeverTaken",
                 false,
                 std::nullopt,
                 {{1s, 3000, true, false, 2s}, {10s, 3000, true, true, {}}}},
        LookCase{"TailTaken",
                 false,
                 std::nullopt,
                 {{1s, 3000, true, false, 2s}, {2s, 0, true, false, 10s}, {10s, 0, false, true, {}}}},
        // A head that is late is not excused by a response still on its way.
        LookCase{"LateHeadWithBytesQueued", true, 6s, {{6s, 5000, true, true, {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Looks, ASendCompletingStartsTheCountAfresh) {
  ConnectionDeadline d;
  d.timeout = 10s;
  d.lastReceived = t0;
  d.lastSent = t0;
  auto queued = [](int n) { return [n] { return n; }; };
  ASSERT_FALSE(d.look(t0 + 1s, true, true, queued(5000)).closeHard);
  // A send completes: what the system then holds is compared with nothing before it.
  d.lastSent = t0 + 5s;
  auto verdict = d.look(t0 + 6s, true, true, queued(9000));
  EXPECT_FALSE(verdict.closeHard);
  EXPECT_EQ(verdict.next - t0, 7s);
  // Fewer bytes just before the due time put it off by a timeout.
  EXPECT_FALSE(d.look(t0 + 14s, true, true, queued(8000)).closeHard);
  EXPECT_FALSE(d.look(t0 + 15s, true, true, queued(8000)).closeHard);
  EXPECT_TRUE(d.look(t0 + 24s, true, true, queued(8000)).closeHard);
}

TEST(Looks, AStoppingServerWaitsNoLongerThanItsOwnBound) {
  for (auto timeout : {60s, 0s, 2s}) {
    ConnectionDeadline d;
    d.timeout = timeout;
    d.lastReceived = t0;
    d.lastSent = t0;
    d.stopping(t0);
    auto bound = timeout == 2s ? 2s : ConnectionDeadline::StoppingTimeout;
    EXPECT_EQ(d.timeout, bound);
    auto queued = [] { return 5000; };
    ASSERT_FALSE(d.look(t0 + 1s, true, false, queued).closeHard);
    EXPECT_FALSE(d.look(t0 + bound - 1ms, true, false, queued).closeHard);
    EXPECT_TRUE(d.look(t0 + bound, true, false, queued).closeHard) << timeout.count();
  }
}

TEST(Looks, ATooSlowBodyIsGivenUpBeforeAnyOtherRuleIsDue) {
  ConnectionDeadline d;
  d.timeout = 10s;
  d.lastReceived = t0 + 9s;
  d.lastSent = t0;
  d.startBody(t0);
  d.bodyBytes = 10;
  int asked = 0;
  auto verdict = d.look(t0 + 10s, false, true, [&] { return ++asked, 0; });
  EXPECT_TRUE(verdict.closeHard);
  EXPECT_EQ(asked, 0);
  // Held back by this end (not receiving), the same body is not judged.
  ConnectionDeadline held = d;
  held.startBody(t0);
  held.bodyBytes = 10;
  EXPECT_FALSE(held.look(t0 + 10s, false, false, [] { return 0; }).closeHard);
}

TEST(Resumed, InputHeldBackGetsTheFullTimeoutAgain) {
  ConnectionDeadline d;
  d.timeout = 10s;
  d.receiveBy = t0 + 3s;
  d.startBody(t0 - 8s);
  d.bodyBytes = 77;
  d.resumed(t0);
  EXPECT_EQ(*d.receiveBy - t0, 10s);
  EXPECT_EQ(*d.bodyCheckAt - t0, 10s);
  EXPECT_EQ(d.bodyBytes, 0u);
  // A head already given longer keeps its time; with nothing in progress nothing starts.
  d.receiveBy = t0 + 30s;
  d.endBody();
  d.resumed(t0 + 1s);
  EXPECT_EQ(*d.receiveBy - t0, 30s);
  EXPECT_FALSE(d.bodyCheckAt.has_value());
  ConnectionDeadline idle;
  idle.timeout = 10s;
  idle.resumed(t0);
  EXPECT_FALSE(idle.receiveBy.has_value());
}

}  // namespace
}  // namespace troupe::net
