#include "runtime/fifo.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace troupe::runtime {
namespace {

TEST(FifoTest, KeepsOrderThroughInterleavedPushesAndPops) {
  Fifo<int> q;
  int next = 0, expect = 0;
  // Long enough to pass through every compaction path.
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 3; ++i) q.push_back(next++);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(q.front(), expect++);
      q.pop_front();
    }
  }
  ASSERT_EQ(q.size(), 200u);
  int i = 0;
  for (int v : q) EXPECT_EQ(v, expect + i++);
  EXPECT_EQ(q[199], next - 1);
  while (!q.empty()) {
    EXPECT_EQ(q.front(), expect++);
    q.pop_front();
  }
  EXPECT_EQ(expect, next);
}

TEST(FifoTest, PoppedItemsAreReleasedAtOnce) {
  Fifo<std::shared_ptr<std::string>> q;
  auto a = std::make_shared<std::string>("a");
  std::weak_ptr<std::string> weak = a;
  q.push_back(std::move(a));
  q.push_back(std::make_shared<std::string>("b"));
  q.pop_front();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(*q.front(), "b");
}

}  // namespace
}  // namespace troupe::runtime

namespace troupe::runtime {
namespace {

// A queue that empties gives its room to the thread's spares, and the next queue to start
// filling on the thread takes it, until the spares are trimmed.
TEST(FifoTest, EmptiedRoomIsReusedOnTheSameThreadUntilTrimmed) {
  trimSpares();
  const int* room = nullptr;
  {
    Fifo<int> first;
    first.push_back(1);
    room = &first.front();
    first.pop_front();  // empties it: its room goes to the spares
    EXPECT_TRUE(holdsSpares());
  }
  Fifo<int> second;
  second.push_back(2);
  EXPECT_EQ(&second.front(), room);
  second.clear();
  trimSpares();
  EXPECT_FALSE(holdsSpares());
}

}  // namespace
}  // namespace troupe::runtime
