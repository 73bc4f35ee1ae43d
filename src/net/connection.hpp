#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "net/byte_sequence.hpp"

namespace troupe::net {

/// The send-only face of one connection: what the writers of its responses may ask of it. Every
/// operation is an asynchronous message to the connection's actor, handled in the order sent.
class Connection {
 public:
  virtual ~Connection() = default;

  /// Queues bytes to send; dropped once the connection is closing.
  virtual void write(ByteSequence data) = 0;

  /// The same as a write of each piece in turn; a connection may take them in one message.
  virtual void writeAll(std::vector<ByteSequence> pieces) {
    for (auto& piece : pieces) write(std::move(piece));
  }

  /// The same as writeAll, for pieces that make a whole answer: nothing is known to follow them,
  /// so a connection that waits for further writes to share a send need not wait for these.
  virtual void writeWhole(std::vector<ByteSequence> pieces) { writeAll(std::move(pieces)); }

  /// Suspends the hand-over of received bytes.
  virtual void mute() = 0;

  /// Resumes the hand-over of received bytes, starting with those held while muted.
  virtual void unmute() = 0;

  /// Closes: no more input is taken, queued bytes still go out, then the socket closes.
  virtual void dispose() = 0;

  /// The server is stopping: no more input is taken from here on (what still arrives is
  /// discarded), and closing waits on the peer for less. Queued and later writes still go out.
  virtual void serverStopping() {}

  /// A hint that further writes follow at once (the answers to requests already received), so
  /// that queued bytes may wait to share a send with them. The connection still sends once a
  /// send's worth is queued, and at sendHeld. A connection may ignore it.
  virtual void holdSends() {}

  /// Ends holdSends: what is queued goes out now.
  virtual void sendHeld() {}

  /// The peer must send something this end is waiting for by `deadline` (nothing: no such
  /// wait), or the connection closes hard; bytes that arrive meanwhile do not move it. For a
  /// session that tracks the waits itself (an HTTP/2 connection's preface, idleness, a stream
  /// held at a closed window). A connection without deadlines ignores it.
  virtual void requireInputBy(std::optional<std::chrono::steady_clock::time_point> deadline) {
    (void)deadline;
  }
};

}  // namespace troupe::net
