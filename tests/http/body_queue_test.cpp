#include "http/body_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace troupe::http {
namespace {

using net::ByteSequence;

std::string text(const std::vector<ByteSequence>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p.view();
  return out;
}

// Frames cut the queue wherever their sizes fall: across pieces and inside them, and what goes
// out is the queued storage itself.
TEST(BodyQueue, TakesFrameSizedRunsAcrossPiecesWithoutCopying) {
  BodyQueue queue;
  ByteSequence first(std::string("abcdef"));
  queue.push(first);
  queue.push(ByteSequence());  // adds nothing
  queue.push(ByteSequence(std::string("ghij")));
  EXPECT_EQ(queue.bytes(), 10u);
  std::vector<ByteSequence> out;
  queue.take(4, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data(), first.data());
  queue.take(4, out);
  EXPECT_EQ(text(out), "abcdefgh");
  EXPECT_EQ(out.size(), 3u);  // "abcd", "ef", "gh"
  queue.take(100, out);
  EXPECT_EQ(text(out), "abcdefghij");
  EXPECT_TRUE(queue.empty());
}

TEST(BodyQueue, FileRunsAreSlicedInTheirFile) {
  BodyQueue queue;
  auto owner = std::make_shared<int>(0);
  queue.push(ByteSequence::inFile(owner, 7, 100, 50000));
  std::vector<ByteSequence> out;
  queue.take(16384, out);
  queue.take(16384, out);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_NE(out[1].fileRegion(), nullptr);
  EXPECT_EQ(out[1].fileRegion()->offset, 100u + 16384u);
  EXPECT_EQ(out[1].size(), 16384u);
  EXPECT_EQ(queue.bytes(), 50000u - 2 * 16384u);
}

// A few bytes in memory may be copied out instead, across pieces and inside them; bytes still in
// a file never are.
TEST(BodyQueue, CopiesOutOnlyWhatIsInMemory) {
  BodyQueue queue;
  queue.push(ByteSequence(std::string("abc")));
  queue.push(ByteSequence(std::string("defg")));
  auto owner = std::make_shared<int>(0);
  queue.push(ByteSequence::inFile(owner, 7, 0, 100));
  EXPECT_TRUE(queue.inMemory(7));
  EXPECT_FALSE(queue.inMemory(8));
  char out[8] = {};
  queue.takeCopy(5, out);
  EXPECT_EQ(std::string(out, 5), "abcde");
  EXPECT_EQ(queue.bytes(), 102u);
  queue.takeCopy(2, out);
  EXPECT_EQ(std::string(out, 2), "fg");
  EXPECT_FALSE(queue.inMemory(1));
  std::vector<ByteSequence> rest;
  queue.take(100, rest);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_NE(rest[0].fileRegion(), nullptr);
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.inMemory(1));
}

}  // namespace
}  // namespace troupe::http
