/*
 * Checks how ReadBuffer queues received blocks of bytes and gives them back from the front, either
 * as blocks of a requested size or as lines ended by a line feed. A take that lies inside one
 * received block must share that block's storage, while one that crosses blocks is joined. The
 * LineTaking tests run once per way of taking lines and go through lineText, so both ways are held
 * to the same results. The remaining tests pin down storage sharing, the lifetime of views and
 * clearing.
 */
#include "http/read_buffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace troupe::http {
namespace {

using net::ByteSequence;

ByteSequence bytes(const char* text) {
  return ByteSequence(std::string(text));
}

// Lines are taken either as handles on the bytes or as views of them; both find the same lines.
enum class Taking { Handles, Views };

// Copies the line into a string, so the result does not depend on how long the buffer keeps the
// bytes. Without a complete line it returns nullopt, which ends the callers' while loops.
std::optional<std::string> lineText(ReadBuffer& buffer, Taking taking = Taking::Handles) {
  if (taking == Taking::Views) {
    auto view = buffer.takeLineView();
    if (!view) return std::nullopt;
    return std::string(*view);
  }
  auto line = buffer.takeLine();
  if (!line) return std::nullopt;
  return std::string(line->view());
}

class LineTaking : public ::testing::TestWithParam<Taking> {};
INSTANTIATE_TEST_SUITE_P(Both, LineTaking, ::testing::Values(Taking::Handles, Taking::Views),
                         [](const auto& info) {
                           return info.param == Taking::Views ? "Views" : "Handles";
                         });

TEST(ReadBuffer, TakesBlocksAsSlicesOfTheReceivedBytes) {
  ReadBuffer buffer;
  ByteSequence first = bytes("abcdef");
  ByteSequence second = bytes("ghi");
  buffer.append(first);
  buffer.append(ByteSequence());
  buffer.append(second);
  // 6 + 0 + 3: the empty block adds nothing and must not get in the way of the takes below.
  EXPECT_EQ(buffer.size(), 9u);

  ByteSequence head = buffer.takeBlock(2);
  EXPECT_TRUE(head.sameStorage(first.slice(0, 2)));
  ByteSequence rest = buffer.takeBlock(4);
  EXPECT_TRUE(rest.sameStorage(first.slice(2)));
  EXPECT_EQ(buffer.size(), 3u);
  EXPECT_TRUE(buffer.takeBlock(3).sameStorage(second));
  EXPECT_TRUE(buffer.empty());
  // Taking from an empty buffer gives an empty sequence, not an error.
  EXPECT_TRUE(buffer.takeBlock(1).empty());
}

TEST(ReadBuffer, JoinsABlockThatSpansReceivedBlocks) {
  ReadBuffer buffer;
  for (const char* piece : {"ab", "c", "defg"}) buffer.append(bytes(piece));
  EXPECT_EQ(buffer.takeBlock(1).view(), "a");
  // After "a" is gone, these 4 bytes come from all three blocks: "b", "c" and "de" of "defg".
  EXPECT_EQ(buffer.takeBlock(4).view(), "bcde");
  EXPECT_EQ(buffer.size(), 2u);
  // Asking for 5 bytes with 2 left gives those 2.
  EXPECT_EQ(buffer.takeBlock(5).view(), "fg");
  EXPECT_TRUE(buffer.empty());
}

TEST_P(LineTaking, LinesEndAtLineFeedWithOneCarriageReturnDropped) {
  struct Case {
    std::vector<const char*> blocks;
    std::vector<std::string> lines;
    std::string left;
  };
  // In {"ab", "c\r", "\nd"} the carriage return and its line feed arrive in different blocks, yet
  // the return is still dropped: the line is "abc" and "d" stays. A carriage return not directly
  // before the line feed is kept as content.
  const Case cases[] = {
      {{"abc\r\ndef\n"}, {"abc", "def"}, ""},
      {{"\r\n\n"}, {"", ""}, ""},
      {{"a\r\r\n"}, {"a\r"}, ""},
      {{"a\rb\n"}, {"a\rb"}, ""},
      {{"ab", "c\r", "\nd"}, {"abc"}, "d"},
      {{"ab\r", "\n"}, {"ab"}, ""},
      {{"x", "", "y", "\n", "z\r"}, {"xy"}, "z\r"},
      {{"no line feed"}, {}, "no line feed"},
  };
  for (const auto& c : cases) {
    ReadBuffer buffer;
    for (const char* block : c.blocks) buffer.append(bytes(block));
    std::vector<std::string> lines;
    while (auto line = lineText(buffer, GetParam())) lines.push_back(*line);
    EXPECT_EQ(lines, c.lines) << c.blocks.front();
    EXPECT_EQ(buffer.size(), c.left.size());
    EXPECT_EQ(buffer.takeBlock(buffer.size()).view(), c.left);
  }
}

TEST(ReadBuffer, LineInsideOneBlockIsASlice) {
  ReadBuffer buffer;
  ByteSequence block = bytes("GET / HTTP/1.1\r\nrest");
  buffer.append(block);
  auto line = buffer.takeLine();
  ASSERT_TRUE(line.has_value());
  // "GET / HTTP/1.1" is 14 bytes and its line end 2, so what follows starts at offset 16.
  EXPECT_TRUE(line->sameStorage(block.slice(0, 14)));
  EXPECT_TRUE(buffer.takeBlock(4).sameStorage(block.slice(16)));
}

TEST_P(LineTaking, FindsLineFeedArrivingAfterEarlierSearches) {
  // A line trickling in byte by byte; each failed search must leave everything in place, and the
  // remembered search position must follow the blocks as the front is consumed.
  ReadBuffer buffer;
  std::string input = "first\nsecond line\r\nthird";
  std::vector<std::string> lines;
  for (char c : input) {
    buffer.append(ByteSequence(std::string(1, c)));
    while (auto line = lineText(buffer, GetParam())) lines.push_back(*line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second line"}));
  EXPECT_EQ(buffer.size(), 5u);
  EXPECT_FALSE(buffer.takeLine().has_value());

  // All 5 bytes of "third" have been searched by now. Taking 2 from the front leaves 3, so a
  // search position still at 5 would skip the "\n" that arrives at offset 4.
  EXPECT_EQ(buffer.takeBlock(2).view(), "th");
  buffer.append(bytes("!\nnext"));
  EXPECT_EQ(lineText(buffer, GetParam()), "ird!");
  EXPECT_FALSE(buffer.takeLine().has_value());
  buffer.append(bytes("\n"));
  EXPECT_EQ(lineText(buffer, GetParam()), "next");
  EXPECT_TRUE(buffer.empty());
}

// A view of a line that used up the last block it lay in can still be read: the buffer keeps
// that block, and only that, until it is next used or told to let go.
TEST(ReadBuffer, AViewOutlivesItsBlockUntilTheViewsAreLetGo) {
  ReadBuffer buffer;
  auto storage = std::make_shared<std::string>("Host: x\r\n");
  std::weak_ptr<std::string> watch = storage;
  // Address and size are read before the move below, which leaves storage null and the buffer as
  // the string's sole owner.
  const char* at = storage->data();
  std::size_t size = storage->size();
  buffer.append(ByteSequence::shared(std::move(storage), at, size));
  auto line = buffer.takeLineView();
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(buffer.empty());
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(*line, "Host: x");
  EXPECT_EQ(line->data(), at);  // the received bytes themselves, not a copy
  buffer.releaseViews();
  EXPECT_TRUE(watch.expired());
}

TEST(ReadBuffer, ClearDropsEverything) {
  ReadBuffer buffer;
  buffer.append(bytes("partial"));
  EXPECT_FALSE(buffer.takeLine().has_value());
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  // "partial" was searched up to offset 7; if clear kept that position, the line feed at offset 1
  // would be missed.
  buffer.append(bytes("a\n"));
  EXPECT_EQ(lineText(buffer), "a");
}

}  // namespace
}  // namespace troupe::http
