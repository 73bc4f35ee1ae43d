#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/byte_sequence.hpp"
#include "runtime/fifo.hpp"

namespace troupe::http {

/// The body bytes an HTTP/2 stream has been handed and not yet put into frames: pieces in
/// order, in memory or still in a file, taken from the front a frame's worth at a time as
/// slices of those pieces, so no body byte is copied on its way to the connection (unless the
/// owner asks for a copy of a few, cheaper than a piece of their own). Owned by the stream's
/// session.
class BodyQueue {
 public:
  /// Appends a piece; an empty one adds nothing.
  void push(net::ByteSequence piece) {
    if (piece.empty()) return;
    bytes_ += piece.size();
    pieces_.push_back(std::move(piece));
  }

  /// Bytes queued.
  std::uint64_t bytes() const { return bytes_; }
  bool empty() const { return bytes_ == 0; }

  /// Moves the first `n` bytes (all of them when fewer are queued) to the end of `out`, as
  /// slices of the queued pieces.
  void take(std::size_t n, std::vector<net::ByteSequence>& out) {
    while (n > 0 && !pieces_.empty()) {
      net::ByteSequence& front = pieces_.front();
      if (front.size() <= n) {
        n -= front.size();
        bytes_ -= front.size();
        out.push_back(std::move(front));
        pieces_.pop_front();
        continue;
      }
      out.push_back(front.slice(0, n));
      front.removePrefix(n);
      bytes_ -= n;
      n = 0;
    }
  }

  /// Whether the first `n` bytes (all of them when fewer are queued) are in memory, none of
  /// them still in a file.
  bool inMemory(std::size_t n) const {
    for (std::size_t i = 0, seen = 0; i < pieces_.size() && seen < n; ++i) {
      if (pieces_[i].fileRegion() != nullptr) return false;
      seen += pieces_[i].size();
    }
    return true;
  }

  /// Copies the first `n` bytes (all of them when fewer are queued), which are in memory, to
  /// `out` and takes them off the queue.
  void takeCopy(std::size_t n, char* out) {
    while (n > 0 && !pieces_.empty()) {
      net::ByteSequence& front = pieces_.front();
      std::size_t part = front.size() < n ? front.size() : n;
      std::memcpy(out, front.data(), part);
      out += part;
      n -= part;
      bytes_ -= part;
      if (part == front.size()) {
        pieces_.pop_front();
      } else {
        front.removePrefix(part);
      }
    }
  }

  /// Lets go of every queued piece.
  void clear() {
    pieces_.clear();
    bytes_ = 0;
  }

 private:
  runtime::Fifo<net::ByteSequence> pieces_;
  std::uint64_t bytes_ = 0;
};

}  // namespace troupe::http
