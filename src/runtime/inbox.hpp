#pragma once

#include <atomic>
#include <cstddef>

#include "runtime/message.hpp"

namespace troupe::runtime {

/// The part of a worker's mailbox that other threads post to: a lock-free list that any number
/// of threads push runs of messages onto, each run with one compare-and-swap, and that the worker
/// takes whole with one exchange. Runs keep their order, and so do the messages in each: a run
/// pushed after another (in any thread's view) is taken behind it.
class Inbox {
 public:
  /// Pushes a run linked newest first, from `newest` to `oldest`.
  void push(Message* newest, Message* oldest) {
    Message* top = top_.load(std::memory_order_relaxed);
    do {
      oldest->next = top;
    } while (!top_.compare_exchange_weak(top, newest, std::memory_order_seq_cst,
                                         std::memory_order_relaxed));
  }

  /// True when nothing waits; seq_cst, for the sleep check against a pusher's wake check.
  bool empty() const { return top_.load(std::memory_order_seq_cst) == nullptr; }

  /// Takes everything pushed so far into `into`, oldest first; returns how many.
  std::size_t takeInto(MessageList& into) {
    if (top_.load(std::memory_order_relaxed) == nullptr) return 0;
    Message* newest = top_.exchange(nullptr, std::memory_order_acquire);
    // Linked newest first: turned around, it is in the order pushed.
    Message* oldest = nullptr;
    Message* last = newest;
    std::size_t count = 0;
    while (newest != nullptr) {
      Message* next = newest->next;
      newest->next = oldest;
      oldest = newest;
      newest = next;
      ++count;
    }
    if (count != 0) into.append(oldest, last, count);
    return count;
  }

 private:
  std::atomic<Message*> top_{nullptr};
};

}  // namespace troupe::runtime
