#include "app/console_stream.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

namespace troupe::app {

namespace {
// Past this much gathered output a line is written even while more are queued.
constexpr std::size_t flushThreshold = 64 * 1024;

// Lines printed on one worker thread that have yet to reach the stream's actor. Only the worker's
// thread touches it: it appends, and hands the lines over either in the flush queued on its own
// context or, earlier, just before it sends anything to another worker.
struct Batch {
  std::string lines;
  bool flushQueued = false;
};

struct LocalBatch {
  std::weak_ptr<ConsoleStream> stream;  // a stream gone leaves its entry expired
  const ConsoleStream* key;
  std::shared_ptr<Batch> batch;
};
// This thread's batches, one per stream it has printed to; there are seldom more than two.
thread_local std::vector<LocalBatch> localBatches;

// The worker's wait for the end of a gathering window: one per loop, going with it.
struct GatherTimer final : runtime::EventLoop::Service {
  explicit GatherTimer(const runtime::Executor& executor) : timer(executor) {}
  runtime::Timer timer;
};

// The calling thread's batch of lines for `stream`.
std::shared_ptr<Batch> batchFor(ConsoleStream& stream) {
  for (auto& local : localBatches) {
    if (local.key == &stream && !local.stream.expired()) return local.batch;
  }
  // Batches of streams that are gone go when a new one is needed.
  std::erase_if(localBatches, [](const LocalBatch& local) { return local.stream.expired(); });
  auto batch = std::make_shared<Batch>();
  localBatches.push_back({stream.weak_from_this(), &stream, batch});
  return batch;
}

}  // namespace

// Hands every batch of this thread to its stream. Called by the flush a batch queued on its own
// worker, and by the runtime before this thread sends to another worker: a line printed before a
// message must reach its stream before anything that message causes can print.
void ConsoleStream::releaseBatches() {
  // Nothing is held once this has run; the posts below must not call it again.
  runtime::holdUntilSend(nullptr);
  for (auto& local : localBatches) {
    if (local.batch->lines.empty()) continue;
    if (auto stream = local.stream.lock()) {
      stream->post(&ConsoleStream::onLines, std::exchange(local.batch->lines, {}));
    }
  }
}

ConsoleStream::ConsoleStream(runtime::Executor executor, int fd, std::chrono::milliseconds window)
    : Actor(std::move(executor)),
      fd_(fd),
      window_(window),
      pollFirst_(fillsUp(fd)),
      retry_(this->executor()) {}

// A regular file takes every write at once; anything else may have a reader that lags.
bool ConsoleStream::fillsUp(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
}

ConsoleStream::~ConsoleStream() {
  // The program is ending. A stream that takes nothing (a pipe nobody reads) must not keep it
  // from ending: what it has not taken within exitWait is dropped.
  writeAtExit(std::chrono::steady_clock::now() + exitWait);
}

void ConsoleStream::print(std::string_view data) {
  const runtime::Executor* here = runtime::currentExecutor();
  if (here == nullptr) {
    // Off the workers there is no turn to wait for: the line goes as a message of its own.
    post(&ConsoleStream::onPrint, std::string(data));
    return;
  }
  auto batch = batchFor(*this);
  // Whole lines only, and a batch no larger than what the stream may hold.
  if (batch->lines.size() + data.size() + 1 > maxHeld) return;
  batch->lines.append(data.data(), data.size());
  batch->lines.push_back('\n');
  runtime::holdUntilSend(&ConsoleStream::releaseBatches);
  if (window_ > std::chrono::milliseconds::zero() && batch->lines.size() < releaseAt) {
    // Held for the window: its end, a send to another worker or the worker's end releases it.
    runtime::Timer& timer = here->loop().service<GatherTimer>().timer;
    if (!timer.waiting()) timer.waitFor(window_, [] { releaseBatches(); });
    return;
  }
  if (batch->flushQueued) return;
  batch->flushQueued = true;
  // Queued behind whatever this worker already has, so every line printed meanwhile goes too.
  runtime::post(*here, [self = shared_from_this(), batch = std::move(batch)] {
    batch->flushQueued = false;
    releaseBatches();
    // Run on another thread (the pool runs what is left in the queues as it ends), this batch
    // is not among the thread's own and goes by itself.
    if (!batch->lines.empty()) self->post(&ConsoleStream::onLines, std::exchange(batch->lines, {}));
  });
}

void ConsoleStream::onPrint(std::string data) {
  // Whole lines only: a line that does not fit is dropped rather than cut.
  if (buffer_.size() - written_ + data.size() + 1 > maxHeld) return;
  buffer_.append(data.data(), data.size());
  buffer_.push_back('\n');
  afterHold();
}

void ConsoleStream::onLines(std::string lines) {
  // As many whole lines as fit; the rest are dropped.
  std::size_t room = maxHeld - std::min(maxHeld, buffer_.size() - written_);
  std::size_t take = lines.size();
  if (take > room) {
    std::size_t end = lines.rfind('\n', room == 0 ? 0 : room - 1);
    take = (room == 0 || end == std::string::npos) ? 0 : end + 1;
  }
  if (take == 0) return;
  if (buffer_.empty()) {
    lines.resize(take);
    buffer_ = std::move(lines);
  } else {
    buffer_.append(lines.data(), take);
  }
  afterHold();
}

void ConsoleStream::afterHold() {
  if (retrying_) return;
  if (buffer_.size() - written_ >= flushThreshold) {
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
  if (!retrying_) writeOut();
}

void ConsoleStream::onSwitch(int fd) {
  // Lines that the old descriptor is not taking now (a pipe nobody reads) go to the new one.
  if (!retrying_) writeOut();
  if (fd_ > 2) ::close(fd_);
  fd_ = fd;
  pollFirst_ = fillsUp(fd);
}

void ConsoleStream::onRetry() {
  retrying_ = false;
  writeOut();
}

// Runs in this actor's turn, on a worker that connections share: it writes only while the
// stream has room, at most PIPE_BUF bytes at a time (what a pipe that polls writable takes
// without waiting), and leaves the rest for the retry timer.
void ConsoleStream::writeOut() {
  while (written_ < buffer_.size()) {
    std::size_t chunk = buffer_.size() - written_;
    if (pollFirst_) {
      pollfd p{fd_, POLLOUT, 0};
      int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        retrying_ = true;
        retry_.waitFor(retryDelay, [self = shared_from_this()] { self->onRetry(); });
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
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;  // a closed or broken stream: the lines are lost, the server goes on
    written_ += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  written_ = 0;
}

// Blocks, as only the last holder's release at exit may: writes whatever is held, waiting for the
// stream to take it until `deadline`, and drops the rest.
void ConsoleStream::writeAtExit(std::chrono::steady_clock::time_point deadline) {
  while (written_ < buffer_.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLOUT) == 0) break;
    // A pipe that polls writable takes PIPE_BUF bytes without blocking; a file takes anything.
    std::size_t chunk = buffer_.size() - written_;
    if (pollFirst_) chunk = std::min<std::size_t>(chunk, PIPE_BUF);
    ssize_t n = ::write(fd_, buffer_.data() + written_, chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    written_ += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  written_ = 0;
}

}  // namespace troupe::app
