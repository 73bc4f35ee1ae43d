#pragma once

#include "runtime/runtime.hpp"

#include <utility>

namespace troupe::net {

/// The subscription of one socket to the actor that owns it. It is noisy: while it is held the
/// runtime does not consider the program finished. Completions of the socket's operations reach
/// the owner as messages on the owner's executor; releasing the subscription sends the owner one
/// final notification, after which the owner may drop the record.
class SocketEvent {
 public:
  /// Completion kinds, as bit values: receives and accepts, and sends.
  static constexpr unsigned ReceiveKind = 1;
  static constexpr unsigned SendKind = 2;

  /// Subscribes `socket` for `kinds` to the actor whose mailbox is `owner`.
  SocketEvent(runtime::Runtime& runtime, runtime::Executor owner, int socket, unsigned kinds)
      : runtime_(&runtime), owner_(std::move(owner)), socket_(socket), kinds_(kinds) {
    runtime_->addNoisy();
  }

  // A record dropped while still subscribed (its owner went away without releasing it) must not
  // keep the program alive for ever.
  ~SocketEvent() {
    if (kinds_ != 0) runtime_->removeNoisy();
  }

  SocketEvent(const SocketEvent&) = delete;
  SocketEvent& operator=(const SocketEvent&) = delete;

  /// The subscribed socket's handle, as it was when subscribed.
  int socket() const { return socket_; }

  /// The completion kinds subscribed for; 0 once released.
  unsigned kinds() const { return kinds_; }

  /// True until unsubscribe.
  bool subscribed() const { return kinds_ != 0; }

  /// Releases the subscription: queues `final` (the owner's final notification) in the owner's
  /// mailbox, then gives up the noisy count. Does nothing when already released.
  template <class F>
  void unsubscribe(F&& final) {
    if (kinds_ == 0) return;
    kinds_ = 0;
    // Queue first: the runtime must never see no noisy subscription and no queued work while the
    // final notification is still to come.
    runtime::post(owner_, std::forward<F>(final));
    runtime_->removeNoisy();
  }

 private:
  runtime::Runtime* runtime_;
  runtime::Executor owner_;
  int socket_;
  unsigned kinds_;
};

}  // namespace troupe::net
