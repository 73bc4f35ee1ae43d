#pragma once

namespace troupe::http {

/// How strictly a connection's requests are read. Chosen at start-up by the handler factory and
/// the same for every connection of a server.
enum class RequestRules {
  /// The server's own reading: any method and protocol text, lengths read leniently, malformed
  /// input closing the connection without an answer. Framing that could be read two ways is
  /// still refused.
  Tolerant,
  /// HTTP/1.1 message syntax to the letter: a request that breaks it is answered with its 4xx or
  /// 5xx status and the connection then closes.
  Strict,
};

}  // namespace troupe::http
