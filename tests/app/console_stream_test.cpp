#include "app/console_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/test_runtime.hpp"
#include "runtime/worker_pool.hpp"

namespace troupe::app {
namespace {

using namespace std::chrono_literals;

// A pipe with a blocking write end, as standard output usually is, whose reader stays away until
// the test has printed. Should a write block on the full pipe, a watchdog reads after a while so
// the test ends, and reports that it had to.
class UnreadPipe {
 public:
  UnreadPipe() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    watchdog_ = std::thread([this] {
      auto start = std::chrono::steady_clock::now();
      while (!printed_ && std::chrono::steady_clock::now() - start < 10s) {
        std::this_thread::sleep_for(10ms);
      }
      if (printed_) return;
      rescued_ = true;
      char buffer[4096];
      while (!printed_) {
        pollfd p{fds_[0], POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && read(fds_[0], buffer, sizeof buffer) <= 0) return;
      }
    });
  }
  ~UnreadPipe() {
    printed_ = true;
    close(fds_[1]);
    if (watchdog_.joinable()) watchdog_.join();
    close(fds_[0]);
  }

  int writeEnd() const { return fds_[1]; }

  /// Ends the wait; true when no write blocked meanwhile.
  bool printedWithoutBlocking() {
    printed_ = true;
    watchdog_.join();
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    return !rescued_;
  }

  void readAvailable(std::string& into) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fds_[2] = {-1, -1};
  std::atomic<bool> printed_{false};
  std::atomic<bool> rescued_{false};
  std::thread watchdog_;
};

// Prints numbered lines of about `lineSize` bytes until `total` bytes; returns what was printed.
std::string printLines(ConsoleStream& out, std::size_t total, std::size_t lineSize = 10) {
  std::string all;
  for (int i = 0; all.size() < total; ++i) {
    std::string line = std::to_string(i);
    line.resize(lineSize, '.');
    out.print(line);
    all += line + "\n";
  }
  return all;
}

TEST(ConsoleStreamTest, AFullPipeHoldsLinesWithoutBlockingAndTheyFollowOnceRead) {
  runtime::TestRuntime rt;
  UnreadPipe pipe;
  auto out = std::make_shared<ConsoleStream>(rt.nextExecutor(), pipe.writeEnd());
  // Several times what a pipe holds.
  std::string expected = printLines(*out, 256 * 1024);
  rt.runAll();
  ASSERT_TRUE(pipe.printedWithoutBlocking());

  std::string got;
  EXPECT_TRUE(rt.runUntil(
      [&] {
        pipe.readAvailable(got);
        return got.size() >= expected.size();
      },
      5s));
  EXPECT_EQ(got, expected);
}

TEST(ConsoleStreamTest, PastTheBoundWholeLinesAreDropped) {
  runtime::TestRuntime rt;
  UnreadPipe pipe;
  auto out = std::make_shared<ConsoleStream>(rt.nextExecutor(), pipe.writeEnd());
  std::string printed = printLines(*out, 3 * ConsoleStream::maxHeld, 100);
  rt.runAll();
  ASSERT_TRUE(pipe.printedWithoutBlocking());

  // Reads until the stream has written out all it held: a spell in which nothing more comes.
  // On a loaded machine that can take a while, so the spell ends the reading, not a fixed time.
  std::string got;
  for (std::size_t last = std::string::npos; got.size() != last;) {
    last = got.size();
    rt.runUntil(
        [&] {
          pipe.readAvailable(got);
          return false;
        },
        300ms);
  }
  // The lines that came out are the first ones, whole; the rest were dropped.
  ASSERT_GT(got.size(), ConsoleStream::maxHeld / 2);
  EXPECT_LT(got.size(), ConsoleStream::maxHeld + (1 << 20));
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(printed.compare(0, got.size(), got), 0);

  // Once the pipe is being read again, new lines come out as usual.
  out->print(std::string("after"));
  std::string later;
  EXPECT_TRUE(rt.runUntil(
      [&] {
        pipe.readAvailable(later);
        return later == "after\n";
      },
      2s));
}

// An actor that prints numbered lines a few at a time, one message after another, the way
// connections print on the workers they live on.
class LinePrinter : public runtime::Actor<LinePrinter> {
 public:
  LinePrinter(runtime::Executor ex, std::shared_ptr<ConsoleStream> out, int id)
      : Actor(std::move(ex)), out_(std::move(out)), id_(id) {}
  void start(int messages) { post(&LinePrinter::onStep, messages); }

 private:
  void onStep(int left) {
    for (int i = 0; i < 3; ++i)
      out_->print("sender " + std::to_string(id_) + " " + std::to_string(n_++));
    if (left > 1) post(&LinePrinter::onStep, left - 1);
  }
  std::shared_ptr<ConsoleStream> out_;
  int id_;
  int n_ = 0;
};

// Each worker hands its lines over once it has run what was queued, or gathers them for a window.
class ConsoleOnWorkersTest : public ::testing::TestWithParam<std::chrono::milliseconds> {};

INSTANTIATE_TEST_SUITE_P(Windows, ConsoleOnWorkersTest,
                         ::testing::Values(0ms, ConsoleStream::serverWindow),
                         [](const auto& info) { return std::to_string(info.param.count()) + "ms"; });

TEST_P(ConsoleOnWorkersTest, LinesFromSeveralWorkersArriveWholeInEachSendersOrder) {
  char name[] = "/tmp/console-test-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  constexpr int senders = 6;
  constexpr int messages = 2000;
  {
    runtime::WorkerPool pool(2);
    auto out = std::make_shared<ConsoleStream>(pool.executorAt(1), fd, GetParam());
    std::vector<std::shared_ptr<LinePrinter>> printers;
    for (int id = 0; id < senders; ++id) {
      printers.push_back(std::make_shared<LinePrinter>(pool.executorAt(id), out, id));
      printers.back()->start(messages);
    }
    // The pool ends once nothing is queued: every batch must have reached the stream by then.
    ASSERT_TRUE(pool.run());
  }
  close(fd);
  std::ifstream in(name);
  std::map<int, int> next;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    int id = -1;
    int n = -1;
    ASSERT_TRUE(words >> word >> id >> n) << line;
    ASSERT_EQ(word, "sender");
    EXPECT_EQ(n, next[id]++) << "sender " << id << " out of order";
    ++lines;
  }
  std::remove(name);
  EXPECT_EQ(lines, senders * messages * 3);
  EXPECT_EQ(next.size(), static_cast<std::size_t>(senders));
}

// A start-up message prints a line, then passes a turn along `route` (worker indexes) to an actor
// that prints a second line; the start-up worker then stays busy, as one that goes on creating
// things does. The second line was caused by a message sent after the first was printed.
TEST_P(ConsoleOnWorkersTest, ALineComesOutBeforeLinesOfWhatItLedTo) {
  struct Case {
    const char* name;
    std::vector<std::size_t> route;
  };
  const Case cases[] = {
      {"to another worker", {1}},
      {"through an actor on the same worker", {0, 1}},
      {"over several workers", {3, 5, 0, 6}},
  };
  for (const Case& c : cases) {
    char name[] = "/tmp/console-test-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    {
      runtime::WorkerPool pool(8);
      auto out = std::make_shared<ConsoleStream>(pool.executorAt(7), fd, GetParam());
      std::function<void(std::size_t)> hop = [&](std::size_t i) {
        if (i == c.route.size()) {
          out->print(std::string("Failed to listen."));
          return;
        }
        runtime::post(pool.executorAt(c.route[i]), [&hop, i] { hop(i + 1); });
      };
      runtime::post(pool.executorAt(0), [&] {
        out->print(std::string("Listening at port 1"));
        hop(0);
        std::this_thread::sleep_for(30ms);
      });
      ASSERT_TRUE(pool.run());
    }
    close(fd);
    std::ifstream in(name);
    std::stringstream got;
    got << in.rdbuf();
    std::remove(name);
    EXPECT_EQ(got.str(), "Listening at port 1\nFailed to listen.\n") << c.name;
  }
}

// A worker that has printed and then has nothing more to do: its line still comes out while the
// program runs on, once the window is over, and reaches the stream's worker, which was asleep.
TEST(ConsoleStreamTest, AGatheredLineComesOutWhileTheProgramRunsOn) {
  char name[] = "/tmp/console-test-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  bool appeared = false;
  {
    runtime::WorkerPool pool(2);
    auto out = std::make_shared<ConsoleStream>(pool.executorAt(1), fd, ConsoleStream::serverWindow);
    pool.addNoisy();  // a listening socket, say: the program does not end by itself
    runtime::post(pool.executorAt(0), [&] { out->print("GET one"); });
    std::thread watcher([&] {
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!appeared && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(name);
        std::stringstream got;
        got << in.rdbuf();
        appeared = got.str() == "GET one\n";
        if (!appeared) std::this_thread::sleep_for(5ms);
      }
      pool.removeNoisy();
    });
    ASSERT_TRUE(pool.run());
    watcher.join();
  }
  close(fd);
  std::remove(name);
  EXPECT_TRUE(appeared);
}

}  // namespace
}  // namespace troupe::app
