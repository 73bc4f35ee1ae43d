#include "app/console_stream.hpp"

#include <unistd.h>

#include <cerrno>

namespace troupe::app {

namespace {
// Past this much gathered output a line is written even while more are queued.
constexpr std::size_t flushThreshold = 64 * 1024;
}

ConsoleStream::ConsoleStream(runtime::Executor executor, int fd)
    : Actor(std::move(executor)), fd_(fd) {}

ConsoleStream::~ConsoleStream() { writeOut(); }

void ConsoleStream::print(http::ByteSequence data) { post(&ConsoleStream::onPrint, std::move(data)); }

void ConsoleStream::onPrint(http::ByteSequence data) {
  buffer_.append(data.data(), data.size());
  buffer_.push_back('\n');
  if (buffer_.size() >= flushThreshold) {
    writeOut();
    return;
  }
  // The flush queues behind every message already waiting, prints among them, so lines that
  // are already on their way share one write.
  if (!flushQueued_) {
    flushQueued_ = true;
    post(&ConsoleStream::onFlush);
  }
}

void ConsoleStream::onFlush() {
  flushQueued_ = false;
  writeOut();
}

void ConsoleStream::writeOut() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a closed or broken stream: the lines are lost, the server goes on
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

}  // namespace troupe::app
