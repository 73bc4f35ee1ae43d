#pragma once

#include "net/byte_sequence.hpp"

#include <cstddef>
#include <vector>

namespace troupe::net {

class TcpStream;

/// How a TcpStream reports to its user. Every callback runs synchronously in the stream's turn,
/// so an implementation needs no locking and may call the stream's synchronous close.
class ConnectionNotify {
 public:
  virtual ~ConnectionNotify() = default;

  /// Just before a receive: brings toward the cache what received will read first, so that it
  /// is fetched from memory while the system copies the bytes. Only a hint.
  virtual void prefetch() const {}
  /// Once, at start, before the first receive is posted.
  virtual void accepted(TcpStream& stream) = 0;
  /// Sends in flight fell back to 15 or fewer after throttled.
  virtual void unthrottled(TcpStream& stream) = 0;
  /// A hand-over of received bytes, never empty. `chunks` is how many receives brought them:
  /// always 1, as each receive is handed over by itself. The result is not looked at; a notify
  /// that wants no more input says so with the stream's endInput or close.
  virtual bool received(TcpStream& stream, ByteSequence data, std::size_t chunks) = 0;
  /// Once, when the connection has closed hard.
  virtual void closed(TcpStream& stream) = 0;
  /// More than 32 sends are in flight.
  virtual void throttled(TcpStream& stream) = 0;
  /// Before every queued write: the bytes to send in place of `data`.
  virtual ByteSequence sent(TcpStream& stream, ByteSequence data) {
    (void)stream;
    return data;
  }
  /// Before the pieces of one writeAll are queued: the bytes to send in their place. Empty
  /// pieces are dropped, as for single writes.
  virtual std::vector<ByteSequence> sentAll(TcpStream& stream, std::vector<ByteSequence> pieces) {
    for (auto& piece : pieces) {
      if (!piece.empty()) piece = sent(stream, std::move(piece));
    }
    return pieces;
  }
  /// Once, when the connection is closing and its queued writes have gone, just before it ends
  /// (shuts down its sending direction or closes): the notify may queue its last bytes with
  /// writeRaw, and the end waits for them.
  virtual void sendingEnds(TcpStream& stream) { (void)stream; }
  /// The peer ended its stream. Return true to keep the stream writing until dispose (so the
  /// answers to requests already received still go out); false closes as soon as the queued
  /// writes are done.
  virtual bool peerEnded(TcpStream& stream) {
    (void)stream;
    return false;
  }
};

}  // namespace troupe::net
