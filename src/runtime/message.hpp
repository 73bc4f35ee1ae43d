#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "runtime/message_pool.hpp"

namespace troupe::runtime {

/// One queued message: a node that links into a mailbox, and the call it carries. Its memory
/// comes from the worker's node pool, so queueing a message costs no heap allocation once the
/// pool has warmed up.
struct Message {
  Message* next = nullptr;
  // Runs the call (run = true) or only lets it go (false), then gives the node back.
  void (*finish)(Message* self, bool run) = nullptr;
};

namespace detail {

template <class F>
struct MessageOf final : Message {
  explicit MessageOf(F fn) : f(std::move(fn)) { finish = &MessageOf::complete; }
  static void complete(Message* message, bool run) {
    auto* self = static_cast<MessageOf*>(message);
    // The call's captures go inside the turn: what they let go of may send messages too.
    if (run) self->f();
    self->~MessageOf();
    giveNode(self, sizeof(MessageOf));
  }
  F f;
};

template <class F>
Message* makeMessage(F&& f) {
  using Node = MessageOf<std::decay_t<F>>;
  static_assert(alignof(Node) <= alignof(std::max_align_t), "message captures over-aligned");
  return new (takeNode(sizeof(Node))) Node(std::forward<F>(f));
}

}  // namespace detail

/// Runs a message and lets it go.
inline void runMessage(Message* message) {
  message->finish(message, true);
}

/// Lets a message go without running it (its worker is being torn down).
inline void dropMessage(Message* message) {
  message->finish(message, false);
}

/// A first-in first-out list of messages linked through their nodes; used by one thread.
class MessageList {
 public:
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }

  void push(Message* message) {
    message->next = nullptr;
    if (tail_ == nullptr) {
      head_ = message;
    } else {
      tail_->next = message;
    }
    tail_ = message;
    ++size_;
  }

  /// Appends `count` messages linked oldest first from `first` to `last`.
  void append(Message* first, Message* last, std::size_t count) {
    last->next = nullptr;
    if (tail_ == nullptr) {
      head_ = first;
    } else {
      tail_->next = first;
    }
    tail_ = last;
    size_ += count;
  }

  Message* pop() {
    Message* message = head_;
    if (message == nullptr) return nullptr;
    head_ = message->next;
    if (head_ == nullptr) tail_ = nullptr;
    --size_;
    return message;
  }

 private:
  Message* head_ = nullptr;
  Message* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace troupe::runtime
