#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace troupe::runtime {

/// A first-in first-out queue on one vector. An empty Fifo holds no memory, unlike std::deque,
/// which allocates a block as soon as it exists: a server keeps such queues in every idle
/// connection, so that block is paid ten thousand times over. For the same reason a queue that
/// empties gives its memory back, and one that starts filling takes room for a few items at once.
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

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }

  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  T& operator[](std::size_t i) { return items_[head_ + i]; }
  const T& operator[](std::size_t i) const { return items_[head_ + i]; }

  void push_back(T item) {
    if (items_.capacity() == 0) items_.reserve(initialRoom);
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

  /// Empties the queue and returns its memory.
  void clear() {
    std::vector<T>().swap(items_);
    head_ = 0;
  }

  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }

 private:
  static constexpr std::size_t initialRoom = 4;

  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace troupe::runtime
