/*
 * Checks how the value of a Range field, read against a body of 1000 bytes, turns into a kind and
 * a list of parts. The cases run through one loop that compares the kind first and looks at the
 * parts only when the kind is Parts. Expected parts are pairs of first byte and length, not of
 * first and last byte.
 */
#include "app/web/range_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace troupe::app::web {
namespace {

using Kind = RangeSet::Kind;
using Parts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // first, length

// Builds n two-byte ranges that start ten bytes apart, so none touch and none can merge: n = 3
// gives bytes=0-1,10-11,20-21. Seventeen of them ask for only 34 of the 1000 bytes, so it is their
// number, not their size, that makes the many(17) case Whole.
std::string many(int n) {
  std::string value = "bytes=";
  for (int i = 0; i < n; ++i) value += (i ? "," : "") + std::to_string(i * 10) + "-" +
                                       std::to_string(i * 10 + 1);
  return value;
}

TEST(RangeSet, ListsAreMergedSortedAndBounded) {
  struct Case {
    std::string value;
    Kind kind;
    Parts parts;
  };
  // Of 1000 bytes, -10 means the last ten, hence {990, 10}. The ranges 0-299,400-699 ask for 600
  // bytes.
  const Case cases[] = {
      {"bytes=0-9", Kind::Parts, {{0, 10}}},
      {"bytes=0-9,20-29", Kind::Parts, {{0, 10}, {20, 10}}},
      {"bytes=20-29,0-9", Kind::Parts, {{0, 10}, {20, 10}}},         // sent in ascending order
      {"bytes=0-9,5-14,40-49", Kind::Parts, {{0, 15}, {40, 10}}},     // overlapping: merged
      {"bytes=0-9,10-19,40-49", Kind::Parts, {{0, 20}, {40, 10}}},    // adjacent: merged
      {"bytes=0-9,11-19,40-49", Kind::Parts, {{0, 10}, {11, 9}, {40, 10}}},
      {"bytes=0-9,2-3", Kind::Parts, {{0, 10}}},                      // merged into one part
      {"bytes=-10,0-4", Kind::Parts, {{0, 5}, {990, 10}}},
      {"bytes=0-4, ,,990-", Kind::Parts, {{0, 5}, {990, 10}}},        // empty elements
      {"bytes=0-4,5000-6000", Kind::Parts, {{0, 5}}},                 // unsatisfiable left out
      {"bytes=5000-,6000-7000", Kind::Unsatisfiable, {}},
      {"bytes=0-4,x-y", Kind::Whole, {}},                             // one bad: all ignored
      {"bytes=0-4,9-1", Kind::Whole, {}},
      {"bytes=0-299,400-699", Kind::Whole, {}},                       // more than half
      {"bytes=0-499", Kind::Parts, {{0, 500}}},                       // one part: never whole
      {"bytes=0-,10-20", Kind::Parts, {{0, 1000}}},
      {"bytes=,", Kind::Whole, {}},
      {"lines=0-4,6-7", Kind::Whole, {}},
      {many(16), Kind::Parts, {}},
      {many(17), Kind::Whole, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    RangeSet set = RangeSet::parse(c.value, 1000);
    EXPECT_EQ(set.kind, c.kind);
    if (c.kind != Kind::Parts) continue;
    // An empty list under Kind::Parts stands for the many(16) case, where only the count of parts
    // is checked. Another case left without parts would be held to 16 as well.
    if (c.parts.empty()) {
      EXPECT_EQ(set.parts.size(), 16u);
      continue;
    }
    Parts got;
    for (const auto& part : set.parts) got.emplace_back(part.first, part.length);
    EXPECT_EQ(got, c.parts);
  }
}

}  // namespace
}  // namespace troupe::app::web
