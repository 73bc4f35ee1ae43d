#include "app/console_stream.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace troupe::app {

namespace {
// Past this much gathered output a line is written even while more are queued.
constexpr std::size_t flushThreshold = 64 * 1024;
}

ConsoleStream::ConsoleStream(runtime::Executor executor, int fd)
    : Actor(std::move(executor)), fd_(fd), retry_(this->executor()) {
  // A regular file takes every write at once; anything else may have a reader that lags.
  struct stat info {};
  pollFirst_ = ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode);
}

ConsoleStream::~ConsoleStream() { writeOut(/*mayWait=*/true); }

void ConsoleStream::print(http::ByteSequence data) { post(&ConsoleStream::onPrint, std::move(data)); }

void ConsoleStream::onPrint(http::ByteSequence data) {
  // Whole lines only: a line that does not fit is dropped rather than cut.
  if (buffer_.size() - written_ + data.size() + 1 > maxHeld) return;
  buffer_.append(data.data(), data.size());
  buffer_.push_back('\n');
  if (retrying_) return;
  if (buffer_.size() - written_ >= flushThreshold) {
    writeOut(false);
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
  if (!retrying_) writeOut(false);
}

void ConsoleStream::onRetry(const std::error_code&) {
  retrying_ = false;
  writeOut(false);
}

// Runs in this actor's turn, on a worker that connections share: unless `mayWait`, it writes
// only while the stream has room, at most PIPE_BUF bytes at a time (what a pipe that polls
// writable takes without waiting), and leaves the rest for the retry timer.
void ConsoleStream::writeOut(bool mayWait) {
  while (written_ < buffer_.size()) {
    std::size_t chunk = buffer_.size() - written_;
    if (pollFirst_ && !mayWait) {
      pollfd p{fd_, POLLOUT, 0};
      int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        retrying_ = true;
        retry_.expires_after(retryDelay);
        retry_.async_wait(runtime::counted(
            [self = shared_from_this()](const std::error_code& ec) { self->onRetry(ec); }));
        // Keep the held bytes from growing by what is already out.
        buffer_.erase(0, written_);
        written_ = 0;
        return;
      }
      if (ready < 0 || (p.revents & POLLOUT) == 0) break;  // closed or broken: lines are lost
      chunk = std::min<std::size_t>(chunk, PIPE_BUF);
    }
    ssize_t n = ::write(fd_, buffer_.data() + written_, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !mayWait) continue;
    if (n <= 0) break;  // a closed or broken stream: the lines are lost, the server goes on
    written_ += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  written_ = 0;
}

}  // namespace troupe::app
