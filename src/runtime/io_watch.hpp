#pragma once

#include <cstdint>
#include <memory>

#include "runtime/executor.hpp"

namespace troupe::runtime {

class EventLoop;

/// What a watched descriptor's owner implements: called in a turn of the owner's loop whenever
/// new readiness has arrived.
class IoHandler {
 public:
  /// `events` holds the IoWatch bits that arrived since the last call.
  virtual void ioReady(unsigned events) = 0;

 protected:
  ~IoHandler() = default;
};

/// One descriptor's registration with its owner's loop, made once for the descriptor's life:
/// readiness for reading (and writing, when asked) is reported edge-triggered, so the owner never
/// re-arms it. Readiness is kept in ready() until the owner finds it used up (an operation that
/// would block) and clears it; the next edge sets it again. Used only on its loop's thread.
class IoWatch {
 public:
  static constexpr unsigned Readable = 1;
  static constexpr unsigned Writable = 2;
  /// The peer has ended its stream or hung up; stays set.
  static constexpr unsigned PeerClosed = 4;
  /// The descriptor has an error pending; stays set.
  static constexpr unsigned Failed = 8;

  IoWatch() = default;
  ~IoWatch() { detach(); }
  IoWatch(const IoWatch&) = delete;
  IoWatch& operator=(const IoWatch&) = delete;

  /// Registers `fd` with the loop behind `executor` (whose thread must be calling), for reading,
  /// and for writing too when `writes`. `handler` hears of readiness until detach. `keeper`, held
  /// while attached, is what keeps the handler alive; the loop lets go of it if it is torn down
  /// first. False when the system refuses the registration.
  bool attach(const Executor& executor, int fd, bool writes, IoHandler& handler,
              std::shared_ptr<void> keeper = {});
  /// As attach, for reading only, for a descriptor that the loops of several workers watch at
  /// once (a listening socket): the system tells of an arrival only the loops it wakes (one of
  /// those that sleep, or, with none asleep, those it reaches first), not every one.
  bool attachShared(const Executor& executor, int fd, IoHandler& handler,
                    std::shared_ptr<void> keeper = {});

  /// Ends the registration: the handler hears nothing more, and the keeper is let go of once the
  /// current turn is over.
  void detach() { detach(false); }
  /// The same, for a descriptor about to be closed by its owner (no other copy of it open): the
  /// close itself takes it out of the loop's set, so that costs no call of its own.
  void detachForClose() { detach(true); }

  /// While reports for other watches run ahead of this one's, the loop brings the `bytes` at
  /// `state` (what the handler reads first: its own object) into the cache, so that the handler
  /// does not wait for memory when its turn comes. Only a hint; none by default.
  void prefetchOnReport(const void* state, std::uint32_t bytes) {
    hot_ = state;
    hotBytes_ = bytes;
  }

  bool attached() const { return loop_ != nullptr; }
  /// Readiness seen and not yet cleared.
  unsigned ready() const { return ready_; }
  /// A read would not block: bytes, the peer's end or an error are waiting.
  bool readable() const { return (ready_ & (Readable | PeerClosed | Failed)) != 0; }
  /// A write would not block, or would fail at once.
  bool writable() const { return (ready_ & (Writable | Failed)) != 0; }
  /// An operation found the readiness in `bits` used up; the next edge brings it back.
  void clear(unsigned bits) { ready_ &= ~bits; }

 private:
  friend class EventLoop;
  bool attach(const Executor& executor, int fd, unsigned mode, IoHandler& handler,
              std::shared_ptr<void> keeper);
  void detach(bool closing);

  EventLoop* loop_ = nullptr;
  IoHandler* handler_ = nullptr;
  int fd_ = -1;
  std::shared_ptr<void> keeper_;
  const void* hot_ = nullptr;
  std::uint32_t hotBytes_ = 0;
  unsigned ready_ = 0;
  unsigned arrived_ = 0;  // bits arrived since the handler last ran
  // On the loop's list of watches with readiness to report.
  IoWatch* readyNext_ = nullptr;
  IoWatch* readyPrev_ = nullptr;
  bool queued_ = false;
  // On the loop's list of every attached watch.
  IoWatch* next_ = nullptr;
  IoWatch* prev_ = nullptr;
};

}  // namespace troupe::runtime
