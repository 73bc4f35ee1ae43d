#pragma once

#include <functional>
#include <string_view>

#include "net/byte_sequence.hpp"

namespace troupe::app {

/// Turns a body's bytes into another coding as they pass on their way to the connection, such
/// as a compressor does. Owned by the body it codes and called only in its session's turns.
class BodyEncoder {
 public:
  /// Receives each finished piece of coded output, in order.
  using Sink = std::function<void(net::ByteSequence)>;

  virtual ~BodyEncoder() = default;

  /// Codes `input`, the next bytes of the body, passing on whatever output is ready; with
  /// `last`, also everything still held, ending the coded stream. False when the coder failed,
  /// after which nothing more is passed on.
  virtual bool encode(std::string_view input, bool last, const Sink& out) = 0;
};

}  // namespace troupe::app
