#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace troupe::net {

/// How many bytes a connection's next receive asks for: the initial size at first, doubled up
/// to the maximum each time a receive fills a whole buffer of the current size, so a connection
/// that brings much reads it in few receives and an idle one holds small buffers. Owned by one
/// TcpStream and used only in its turns.
class ReceiveSizing {
 public:
  /// Largest receive made, whatever size is asked for.
  static constexpr std::size_t MaxReceive = std::size_t{1} << 30;

  /// Starts at `initial` and grows up to `most`, each kept from 1 byte to MaxReceive and `most`
  /// no smaller than `initial`.
  ReceiveSizing(std::size_t initial, std::size_t most)
      : next_(static_cast<std::uint32_t>(std::clamp<std::size_t>(initial, 1, MaxReceive))),
        most_(static_cast<std::uint32_t>(std::clamp<std::size_t>(most, next_, MaxReceive))) {}

  /// The size of the next fresh buffer.
  std::uint32_t next() const { return next_; }
  /// The size receives grow to at most.
  std::uint32_t most() const { return most_; }

  /// A receive brought `n` bytes. A receive into the tail of a buffer is always shorter than the
  /// size it was made with, so only one that filled a whole fresh buffer grows the next; true
  /// when this one did.
  bool received(std::size_t n) {
    if (n != next_) return false;
    next_ = static_cast<std::uint32_t>(std::min<std::size_t>(2 * n, most_));
    return true;
  }

 private:
  std::uint32_t next_;
  std::uint32_t most_;
};

}  // namespace troupe::net
