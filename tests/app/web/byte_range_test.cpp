/*
 * Checks how a Range header value is read against a file's size: as a part, as the whole file, or
 * as a range that cannot be satisfied.
 */
#include "app/web/byte_range.hpp"

#include <gtest/gtest.h>

#include <string>

namespace troupe::app::web {
namespace {

using Kind = ByteRange::Kind;

struct RangeCase {
  std::string value;
  std::uint64_t size;
  Kind kind;
  std::uint64_t first;
  std::uint64_t length;
};

TEST(ByteRange, EachFormAgainstTheSize) {
  // Both positions are included, so 0-99 is 100 bytes, and a suffix counts from the end: -100 of
  // 1000 starts at 900. A well-formed range that covers no byte, such as 1000- of 1000, is
  // Unsatisfiable, while text that is not one valid range gives Whole.
  const RangeCase cases[] = {
      {"bytes=0-99", 1000, Kind::Part, 0, 100},
      {"bytes=10-10", 1000, Kind::Part, 10, 1},
      {"bytes=990-", 1000, Kind::Part, 990, 10},
      {"bytes=-100", 1000, Kind::Part, 900, 100},
      {"bytes=-5000", 1000, Kind::Part, 0, 1000},      // a suffix longer than the whole
      {"bytes=900-5000", 1000, Kind::Part, 900, 100},  // the last position cut to the end
      {"Bytes= 1-2 ", 1000, Kind::Part, 1, 2},
      {"bytes=999-999", 1000, Kind::Part, 999, 1},
      {"bytes=1000-", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=1000-2000", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 1000, Kind::Whole, 0, 0},  // several ranges: the whole file
      {"bytes=5-1", 1000, Kind::Whole, 0, 0},      // last before first: not a range at all
      {"bytes=a-b", 1000, Kind::Whole, 0, 0},
      {"bytes=-", 1000, Kind::Whole, 0, 0},
      {"bytes=+1-2", 1000, Kind::Whole, 0, 0},
      {"items=0-1", 1000, Kind::Whole, 0, 0},
      {"bytes=", 1000, Kind::Whole, 0, 0},
      {"bytes=99999999999999999999-", 1000, Kind::Whole, 0, 0},  // overflows: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " of " + std::to_string(c.size));
    ByteRange range = ByteRange::parse(c.value, c.size);
    EXPECT_EQ(range.kind, c.kind);
    // The zeros in the other rows are fillers, so first and length are compared for a part only.
    if (c.kind != Kind::Part) continue;
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.length, c.length);
  }
}

}  // namespace
}  // namespace troupe::app::web
