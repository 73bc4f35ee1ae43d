#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "runtime/message_pool.hpp"

namespace troupe::runtime {

/// A first-in first-out queue on one vector. An empty Fifo holds no memory, unlike std::deque,
/// which allocates a block as soon as it exists: a server keeps such queues in every idle
/// connection, so that block is paid ten thousand times over. For the same reason a queue that
/// empties gives its memory back, and one that starts filling takes room for a few items at once;
/// the room goes to, and comes from, a few spares the thread keeps, so a connection that fills
/// and empties its queue for every request reaches the heap only while warming up.
template <class T>
class Fifo {
 public:
  Fifo() = default;
  Fifo(Fifo&& other) noexcept
      : items_(std::move(other.items_)), head_(std::exchange(other.head_, 0)) {}
  Fifo& operator=(Fifo&& other) noexcept {
    items_ = std::move(other.items_);
    head_ = std::exchange(other.head_, 0);
    other.items_.clear();
    return *this;
  }
  ~Fifo() { clear(); }

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }

  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  T& operator[](std::size_t i) { return items_[head_ + i]; }
  const T& operator[](std::size_t i) const { return items_[head_ + i]; }

  void push_back(T item) {
    if (items_.capacity() == 0) takeRoom();
    items_.push_back(std::move(item));
  }

  void pop_front() {
    items_[head_] = T{};  // let go of what the item holds now, not at the next compaction
    ++head_;
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  /// Removes the last item.
  void pop_back() {
    items_.pop_back();
    if (empty()) clear();
  }

  /// Empties the queue and gives its memory back (to the thread's spares when it is small).
  void clear() {
    items_.clear();
    head_ = 0;
    if (items_.capacity() == 0) return;
    Spares& spares = sparesHere();
    if (spares.alive && items_.capacity() <= maxSpareRoom && spares.rooms.size() < maxSpares) {
      spares.rooms.push_back(std::move(items_));
      detail::noteSpare();
    }
    std::vector<T>().swap(items_);
  }

  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }

 private:
  static constexpr std::size_t initialRoom = 4;
  // Spares kept per thread and item type, and the largest room kept.
  static constexpr std::size_t maxSpares = 16;
  static constexpr std::size_t maxSpareRoom = 16;

  struct Spares {
    Spares() { detail::addSpareTrimmer(&Fifo::trimHere); }
    ~Spares() { alive = false; }
    std::vector<std::vector<T>> rooms;
    bool alive = true;  // a queue let go of as the thread ends finds its spares gone
  };
  static Spares& sparesHere() {
    thread_local Spares spares;
    return spares;
  }
  static void trimHere() { std::vector<std::vector<T>>().swap(sparesHere().rooms); }

  void takeRoom() {
    Spares& spares = sparesHere();
    if (spares.alive && !spares.rooms.empty()) {
      items_ = std::move(spares.rooms.back());
      spares.rooms.pop_back();
      return;
    }
    items_.reserve(initialRoom);
  }

  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace troupe::runtime
