/*
 * Drives SendQueue through its public calls: writes are pushed, bytes are confirmed from the
 * front, and what remains is read back as memory pieces or as one run of file bytes. The helpers
 * build both kinds of ByteSequence and copy gathered pieces into strings so that expectations
 * compare plain text. The last test follows ownership instead, from dropAll to releaseRetired.
 */
#include "net/send_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace troupe::net {
namespace {

ByteSequence text(const char* bytes) {
  return ByteSequence(std::string(bytes));
}

// A run of `size` bytes at `offset` of descriptor `fd`; nothing is read from it.
ByteSequence run(int fd, std::uint64_t offset, std::size_t size) {
  // The shared int closes nothing when it is released, so the descriptor number can be made up.
  return ByteSequence::inFile(std::make_shared<int>(fd), fd, offset, size);
}

// What a gather of at most `most` pieces points at.
std::vector<std::string> gathered(const SendQueue& q, std::size_t most) {
  std::vector<iovec> pieces(most);
  std::size_t count = q.gather(pieces.data(), most);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    // The length comes from the piece itself, because a partly confirmed write starts in
    // mid-string.
    out.emplace_back(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
  }
  return out;
}

TEST(SendQueue, ConfirmedBytesTakeTheOldestWritesFirst) {
  SendQueue q;
  q.push(text("abc"));
  q.push(text("defg"));
  q.push(text("h"));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.bytes(), 8u);
  q.confirm(2);
  EXPECT_EQ(gathered(q, 64), (std::vector<std::string>{"c", "defg", "h"}));
  q.confirm(1);  // ends the first exactly
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.bytes(), 5u);
  // Five bytes are left, so the sixth must be ignored; subtracting it would wrap an unsigned
  // count.
  q.confirm(6);  // the rest and one byte more than there is
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(SendQueue, AGatherStopsAtItsLimitAndAtARunStillInAFile) {
  SendQueue q;
  for (const char* piece : {"a", "b", "c"}) q.push(text(piece));
  q.push(run(7, 0, 100));
  q.push(text("after"));
  EXPECT_EQ(gathered(q, 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gathered(q, 64), (std::vector<std::string>{"a", "b", "c"}));
  // Three writes in memory still stand before the file run; it reaches the front once their three
  // bytes are confirmed.
  EXPECT_FALSE(q.frontInFile());
  q.confirm(3);
  EXPECT_TRUE(q.frontInFile());
  EXPECT_TRUE(gathered(q, 64).empty());
}

struct RunCase {
  const char* name;
  std::vector<ByteSequence> writes;
  std::size_t confirmed;  // bytes confirmed before the run is asked for
  // Counts writes, not bytes: with 2, runs of 4, 6 and 1 bytes give 10.
  std::size_t most;
  SendQueue::FileRun expected;
};

void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name;
}

class FileRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(FileRuns, JoinOnlyWhatContinuesTheSameFile) {
  const RunCase& c = GetParam();
  SendQueue q;
  for (const ByteSequence& w : c.writes) q.push(w);
  // PartlyConfirmed takes 3 of 10 bytes, so the run starts at offset 3 with 7 left, across both
  // writes.
  q.confirm(c.confirmed);
  SendQueue::FileRun got = q.fileRun(c.most);
  EXPECT_EQ(got.fd, c.expected.fd);
  EXPECT_EQ(got.offset, c.expected.offset);
  EXPECT_EQ(got.size, c.expected.size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileRuns,
    ::testing::Values(
        RunCase{"Alone", {run(3, 10, 5)}, 0, 64, {3, 10, 5}},
        RunCase{"AdjacentRunsJoin", {run(3, 0, 4), run(3, 4, 6), run(3, 10, 1)}, 0, 64, {3, 0, 11}},
        RunCase{"PartlyConfirmed", {run(3, 0, 4), run(3, 4, 6)}, 3, 64, {3, 3, 7}},
        RunCase{"AGapEndsTheRun", {run(3, 0, 4), run(3, 5, 6)}, 0, 64, {3, 0, 4}},
        RunCase{"AnotherFileEndsTheRun", {run(3, 0, 4), run(4, 4, 6)}, 0, 64, {3, 0, 4}},
        RunCase{
            "BytesInMemoryEndTheRun", {run(3, 0, 4), text("x"), run(3, 4, 6)}, 0, 64, {3, 0, 4}},
        RunCase{"AtMostTheLimit", {run(3, 0, 4), run(3, 4, 6), run(3, 10, 1)}, 0, 2, {3, 0, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendQueue, WritesDroppedUnderASendLiveUntilItCompletes) {
  for (bool sendReading : {false, true}) {
    SendQueue q;
    auto owner = std::make_shared<const std::string>("bytes the system may be reading");
    std::weak_ptr<const std::string> watch = owner;
    q.push(ByteSequence::shared(owner, owner->data(), owner->size()));
    // The queue now holds the last reference, so the weak pointer expires exactly when the queue
    // lets go.
    owner.reset();
    q.dropAll(sendReading);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
    // Only a drop under a running send keeps the bytes; otherwise they are freed at once and
    // releaseRetired has nothing left to do.
    EXPECT_EQ(watch.expired(), !sendReading) << sendReading;
    q.releaseRetired();
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace troupe::net
