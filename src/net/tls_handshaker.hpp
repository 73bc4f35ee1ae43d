#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace troupe::net {

/// Runs the costly steps of TLS handshakes (key exchange, signature) off a worker thread, on a
/// helper thread of that worker's own: a worker that hands a step over goes on with the turns of
/// its other connections, so an answer owed on one of them never waits behind a queue of
/// handshakes. Each worker thread has its own handshaker, fed by that worker alone; no lock is
/// shared between workers.
class TlsHandshaker {
 public:
  /// The calling thread's handshaker, made at its first use and gone with the thread (its last
  /// steps run first).
  static TlsHandshaker& ofThisThread();

  TlsHandshaker();
  ~TlsHandshaker();
  TlsHandshaker(const TlsHandshaker&) = delete;
  TlsHandshaker& operator=(const TlsHandshaker&) = delete;

  /// Queues `step` to run on the helper thread, after the steps queued before it.
  void submit(std::function<void()> step);

  /// Waits until no step is queued or running: what a step hands back may have been handled
  /// already while the helper thread is still on its way out of it.
  void waitIdle();

  /// A session of this worker's has ended (its memory is free). Once many have, and a quiet
  /// second has followed, the heap's free memory goes back to the system: the allocator keeps
  /// what a flood of handshakes freed, tens of kilobytes each, however long the server idles.
  void sessionEnded();

  /// Sessions ended between trims that make one worth its cost.
  static constexpr unsigned TrimAfter = 256;
  /// How long the handshakes and ends must have stopped for before the trim.
  static constexpr std::chrono::seconds QuietBeforeTrim{1};

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool running_ = false;  // a step is running on the helper thread
  std::deque<std::function<void()>> steps_;
  bool stopping_ = false;
  unsigned endedHere_ = 0;   // counted on the worker's thread alone
  bool trimDue_ = false;     // enough have ended: trim once things are quiet
  bool activity_ = false;    // a step or an end since the helper last looked
  std::thread thread_;
};

}  // namespace troupe::net
