#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/byte_sequence.hpp"
#include "runtime/fifo.hpp"

namespace troupe::http {

/// The bytes received on one connection that its parser has not consumed yet: a queue of the
/// received blocks themselves, shared rather than copied. Owned by the connection's notify and
/// used only in the connection actor's turn.
class ReadBuffer {
 public:
  /// Adds a received block at the end; its bytes are shared, never copied.
  void append(net::ByteSequence block);

  /// Number of buffered bytes.
  std::size_t size() const { return size_; }
  /// True when no byte is buffered.
  bool empty() const { return size_ == 0; }

  /// Removes the bytes up to and including the first line feed and returns them without it and
  /// without one carriage return right before it. Nothing, and nothing removed, when no line feed
  /// is buffered yet.
  std::optional<net::ByteSequence> takeLine();

  /// As takeLine, for a reader that copies out what it keeps: the line is a view, valid until the
  /// buffer is next used, of the received bytes (or, for a line that spans blocks, of one joined
  /// copy). No handle on the bytes is taken.
  std::optional<std::string_view> takeLineView();

  /// Lets go of the bytes the last view still refers to; for the end of a parse, so that a
  /// connection between requests holds no received block.
  void releaseViews() {
    spent_ = {};
    joined_.clear();
  }

  /// Removes and returns the next `n` bytes (at most size()); a slice of the front block when they
  /// lie inside it, else one joined copy.
  net::ByteSequence takeBlock(std::size_t n);

  /// Drops every buffered byte.
  void clear();

 private:
  std::optional<std::size_t> lineFeed();
  void drop(std::size_t n);

  runtime::Fifo<net::ByteSequence> blocks_;
  // The block last taken off the front, kept while a view may refer to it, and the joined copy
  // of a line that spanned blocks.
  net::ByteSequence spent_;
  std::string joined_;
  std::size_t size_ = 0;
  // Where the last unsuccessful search for a line feed stopped: no byte before offset scanOffset_
  // of block scanBlock_ is a line feed, so a line that trickles in a few bytes at a time is
  // scanned once, not once per block. scanBefore_ counts the bytes of the blocks ahead of it.
  std::size_t scanBlock_ = 0;
  std::size_t scanOffset_ = 0;
  std::size_t scanBefore_ = 0;
};

}  // namespace troupe::http
