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

}  // namespace
}  // namespace troupe::http
