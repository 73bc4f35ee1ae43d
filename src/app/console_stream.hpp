#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "net/byte_sequence.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

namespace troupe::app {

/// The actor that writes lines to one standard stream. A line printed on a worker waits in that
/// worker's own batch until the worker has run what was already queued on it, or until it sends
/// anything to another worker, and the batch then reaches the actor as one message: a busy
/// worker hands over many lines at a time, each sender's lines keep their order, whole, and a
/// line never comes out after one printed by something it led to. The actor gathers batches while
/// more are queued and writes them together once its mailbox holds no further line, so a busy
/// server makes few writes and an idle one shows each line at once. A stream made with a gathering
/// window keeps a worker's lines for up to that long (or until they fill releaseAt, or the worker
/// sends to another), so that a worker answering one request after another wakes the stream and
/// writes once per window rather than once per line; the lines' order is the same, and what is
/// held goes out when the workers end. A console or pipe that is not taking output never holds up
/// the worker: lines wait, up to a bound, and are dropped past it.
class ConsoleStream : public runtime::Actor<ConsoleStream> {
 public:
  /// Most bytes of lines held while the stream takes nothing; later lines are dropped.
  static constexpr std::size_t maxHeld = 1 << 20;
  /// How long held lines wait before the stream is tried again.
  static constexpr std::chrono::milliseconds retryDelay{10};
  /// How long the last release waits, at exit, for a stream that takes nothing.
  static constexpr std::chrono::milliseconds exitWait{1000};
  /// The gathering window of the server's standard output and log: lines reach them at most this
  /// long after they are printed.
  static constexpr std::chrono::milliseconds serverWindow{50};
  /// Bytes of a worker's lines that are handed over at once, whatever the window.
  static constexpr std::size_t releaseAt = 16 * 1024;

  /// A console stream bound to file descriptor `fd` (1 for standard output, 2 for error), with
  /// the gathering window `window` (none: each worker hands its lines over once it has run what
  /// was queued).
  ConsoleStream(runtime::Executor executor, int fd,
                std::chrono::milliseconds window = std::chrono::milliseconds::zero());
  /// Writes whatever is still gathered, waiting up to exitWait for the stream to take it.
  ~ConsoleStream();

  /// Writes the bytes and "\n". On a worker the bytes are copied into its batch at once, so the
  /// caller keeps its text and nothing is allocated for the line.
  void print(std::string_view text);
  /// Writes the bytes and "\n".
  void print(const net::ByteSequence& data) { print(data.view()); }
  /// Writes the text and "\n".
  void print(const std::string& text) { print(std::string_view(text)); }
  void print(const char* text) { print(std::string_view(text)); }
  /// Writes to `fd` from now on: the lines held so far go to the old descriptor first, which is
  /// then closed unless it is a standard stream. For a log file that was moved aside.
  void switchTo(int fd) { post(&ConsoleStream::onSwitch, fd); }

 private:
  void onPrint(std::string text);
  void onLines(std::string lines);
  void afterHold();
  void onFlush();
  void onSwitch(int fd);
  void onRetry();
  void writeOut();
  void writeAtExit(std::chrono::steady_clock::time_point deadline);
  static void releaseBatches();
  static bool fillsUp(int fd);

  int fd_;
  const std::chrono::milliseconds window_;  // read on the printing workers; never changes
  bool pollFirst_;  // the stream can fill up (a pipe, a console): write only what it takes now
  std::string buffer_;
  std::size_t written_ = 0;  // bytes of buffer_ already out
  bool flushQueued_ = false;
  bool retrying_ = false;  // the stream was full; the retry timer writes next
  runtime::Timer retry_;
};

}  // namespace troupe::app
