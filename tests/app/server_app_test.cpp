/*
 * Tests the reading of the limit argument, the console stream, and what ServerApp prints before it
 * starts a server or refuses to. Console text goes into the write end of a pipe, and the tests
 * read it back from the other end. The executors come from a TestRuntime, so queued work runs when
 * a test steps or drains the runtime, and the pipe can be checked in between.
 */
#include "app/server_app.hpp"

#include "app/console_stream.hpp"
#include "runtime/test_runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <optional>
#include <string>

namespace troupe::app {
namespace {

TEST(ParseLimitTest, LimitTextRules) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // Underscores between or after digits are dropped, so 1_000 and 1000__ both give 1000, but a
  // lone underscore is refused. The largest value is 2^64 - 1; one more is refused in decimal and
  // in hex instead of wrapping to 0.
  const Case cases[] = {
      {"10", 10},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0b101", 5},
      {"1_000", 1000},
      {"1000__", 1000},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"12abc", std::nullopt},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"0b2", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"_", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"0x10000000000000000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLimit(c.text), c.value) << '"' << c.text << '"';
  }
}

// Captures what a ConsoleStream writes by giving it one end of a pipe.
class ConsoleCapture {
 public:
  // The object keeps the write end open, so a blocking read of the empty pipe would never return;
  // O_NONBLOCK makes it fail at once instead. gtest's ASSERT macros cannot be used in a
  // constructor, hence EXPECT.
  ConsoleCapture() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~ConsoleCapture() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  // Takes the bytes out of the pipe, so a second call returns just what was written since the
  // first.
  std::string take() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fds_[2];
};

TEST(ConsoleStreamTest, LinesComeOutInOrderAndAreFlushedOnceTheMailboxIsEmpty) {
  runtime::TestRuntime rt;
  ConsoleCapture capture;
  auto out = std::make_shared<ConsoleStream>(rt.nextExecutor(), capture.writeEnd());
  out->print(std::string("first"));
  // An empty string is still a line: it makes the blank line in the text expected below.
  out->print(std::string());
  out->print(std::string("Shutdown."));
  rt.step();
  // Nothing is written while further lines are still queued.
  EXPECT_EQ(capture.take(), "");
  rt.runAll();
  // Flushed without waiting for the stream to go away: a killed process keeps its lines.
  EXPECT_EQ(capture.take(), "first\n\nShutdown.\n");
  out->print(std::string("later"));
  rt.runAll();
  EXPECT_EQ(capture.take(), "later\n");
}

struct AppCase {
  std::vector<std::string> args;
  bool root;
  std::string printed;
  std::optional<std::pair<std::string, std::uint64_t>> started;  // port text and limit
};

TEST(ServerAppTest, BannerUsesThePortTextOrRefusesWithoutAuthority) {
  // The port text is passed on unchecked, so abc reaches both banner and start function. A missing
  // or unreadable limit becomes 1000, while 0 is kept as 0.
  const AppCase cases[] = {
      {{"troupe"}, true, "Listening at port 3000\n", {{"3000", 1000}}},
      {{"troupe", "8080", "10"}, true, "Listening at port 8080\n", {{"8080", 10}}},
      {{"troupe", "abc"}, true, "Listening at port abc\n", {{"abc", 1000}}},
      {{"troupe", "80", "0x1F"}, true, "Listening at port 80\n", {{"80", 31}}},
      {{"troupe", "80", "0"}, true, "Listening at port 80\n", {{"80", 0}}},
      {{"troupe", "80", "12abc"}, true, "Listening at port 80\n", {{"80", 1000}}},
      {{"troupe", "8080", "10", "extra"}, true, "Listening at port 8080\n", {{"8080", 10}}},
      {{"troupe", "8080"}, false, "unable to use network\n", std::nullopt},
  };
  for (const auto& c : cases) {
    runtime::TestRuntime rt;
    ConsoleCapture capture;
    auto env = std::make_shared<Environment>();
    env->root = c.root ? &RootAuthority::instance() : nullptr;
    env->out = std::make_shared<ConsoleStream>(rt.nextExecutor(), capture.writeEnd());
    env->args = c.args;
    std::optional<std::pair<std::string, std::uint64_t>> started;
    bool bannerBeforeStart = false;
    auto app = std::make_shared<ServerApp>(
        rt.nextExecutor(), [&](std::shared_ptr<const Environment>, const std::string& port,
                               std::uint64_t limit) {
          started = {port, limit};
          // The banner is already queued to the console when the server starts.
          rt.runAll();
          // This take() empties the pipe, so a case that starts is compared here and only a
          // refused one reads the pipe after the run.
          bannerBeforeStart = capture.take() == c.printed;
        });
    app->create(env);
    rt.runAll();
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(started, c.started);
    if (c.started) {
      EXPECT_TRUE(bannerBeforeStart);
    } else {
      EXPECT_EQ(capture.take(), c.printed);
    }
  }
}

}  // namespace
}  // namespace troupe::app
