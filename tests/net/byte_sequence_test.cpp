#include "net/byte_sequence.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace troupe::net {
namespace {

// Trimming in place must leave exactly what the matching slice would: the same bytes of the
// same storage, or the same run of the same file.
TEST(ByteSequence, TrimmingInPlaceMatchesSlicing) {
  struct Case {
    std::size_t prefix, keep;
  };
  constexpr Case cases[] = {{0, 10}, {3, 10}, {3, 4}, {10, 10}, {12, 10}, {0, 0}, {9, 1}};
  auto file = std::make_shared<int>(0);
  for (const ByteSequence& whole :
       {ByteSequence(std::string("0123456789")), ByteSequence::inFile(file, 7, 100, 10)}) {
    for (const auto& c : cases) {
      ByteSequence trimmed = whole;
      trimmed.removePrefix(c.prefix);
      trimmed.truncate(c.keep);
      ByteSequence sliced = whole.slice(c.prefix, c.keep);
      EXPECT_TRUE(trimmed.sameStorage(sliced)) << c.prefix << "," << c.keep;
      EXPECT_EQ(trimmed.size(), sliced.size());
      EXPECT_EQ(trimmed.view(), sliced.view());
      if (const FileRegion* region = trimmed.fileRegion()) {
        EXPECT_EQ(region->offset, 100 + std::min<std::size_t>(c.prefix, 10));
      }
    }
    // The original is untouched by what was done to its copies.
    EXPECT_EQ(whole.size(), 10u);
  }
}

}  // namespace
}  // namespace troupe::net
