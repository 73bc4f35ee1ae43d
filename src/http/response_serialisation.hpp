#pragma once

#include "http/http_message.hpp"
#include "net/byte_sequence.hpp"
#include "net/connection.hpp"

namespace troupe::http {

/// The HTTP/1.x bytes of a response, as the HTTP/1 session puts them on its connection: the
/// head (with a Buffered body) when the response is handed over, and the framing of a later
/// body's pieces. Response records say nothing about the wire; this is the one place that does.
class ResponseSerialisation {
 public:
  /// Writes the status line, the header block and a Buffered body to `connection`, each line as
  /// its own piece, all in one writeAll. `keepAlive` adds "Connection: keep-alive".
  static void writeHead(const HttpMessage& response, net::Connection& connection, bool keepAlive,
                        HeadOptions options = {});
  /// Writes one piece of a later body, framed as `mode` asks (a chunk for Chunked, as it is for
  /// Streamed). Returns the bytes put on the wire, framing included.
  static std::size_t writeBodyPiece(TransferMode mode, net::ByteSequence bytes,
                                    net::Connection& connection);
  /// Writes the end of a later body (the last chunk for Chunked, nothing for Streamed). Returns
  /// the bytes put on the wire.
  static std::size_t writeBodyEnd(TransferMode mode, net::Connection& connection);
};

}  // namespace troupe::http
