#pragma once

#include "http/header_table.hpp"
#include "http/request_rules.hpp"
#include "http/session_ref.hpp"
#include "http/url.hpp"
#include "net/byte_sequence.hpp"
#include "runtime/message_pool.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace troupe::http {

/// A response status: its code and the text written on the status line.
struct HttpStatus {
  std::uint16_t code;
  std::string_view text;

  /// The status every answer of the default handler carries: 200, "200 OK".
  static const HttpStatus OK;
  // The rest are used only by the web handler, which is chosen at start-up.
  static const HttpStatus NoContent;
  static const HttpStatus PartialContent;
  static const HttpStatus MovedPermanently;
  static const HttpStatus NotModified;
  static const HttpStatus BadRequest;
  static const HttpStatus Unauthorized;
  static const HttpStatus Forbidden;
  static const HttpStatus NotFound;
  static const HttpStatus MethodNotAllowed;
  static const HttpStatus NotAcceptable;
  static const HttpStatus RangeNotSatisfiable;
  // Refusals of requests read under strict rules.
  static const HttpStatus URITooLong;
  static const HttpStatus RequestHeaderFieldsTooLarge;
  static const HttpStatus NotImplemented;
  static const HttpStatus HTTPVersionNotSupported;
};

/// How a message's body travels.
enum class TransferMode { Buffered, Chunked, Streamed };

/// Choices the session makes about a response's head beyond keep-alive.
struct HeadOptions {
  bool closing = false;   // the connection closes after this response: say "Connection: close"
  bool headOnly = false;  // a HEAD exchange: the head alone, never body bytes
};

/// One HTTP request or response on its way through the server, whatever the protocol version. Built and changed by one
/// holder, then handed over once and only read from then on.
class HttpMessage {
 public:
  /// A request record with `method` and `url`.
  static std::shared_ptr<HttpMessage> request(std::string method, Url url);
  /// A blank record, a response when `isResponse`.
  static std::shared_ptr<HttpMessage> empty(bool isResponse);
  /// A response record with `status`.
  static std::shared_ptr<HttpMessage> response(const HttpStatus& status);

  /// Stores a header, merging a repeated name's values with ",".
  HttpMessage& addHeader(std::string name, std::string value);
  /// The same for a header whose texts the caller holds as views (a parser's received line):
  /// they are copied once, into place.
  HttpMessage& addReceivedHeader(std::string_view name, std::string_view value);
  /// The value stored under exactly `name`; nothing when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  /// The value stored under `name` compared without letter case (exact names are found first);
  /// for headers a client may spell as it likes. Nothing when absent.
  std::optional<std::string_view> headerAnyCase(std::string_view name) const;
  /// Declares a Streamed body of `length` bytes, or a Chunked one when there is no length.
  void setLength(std::optional<std::uint64_t> length);
  /// Appends a piece of a Buffered body.
  HttpMessage& addBodyChunk(net::ByteSequence bytes);
  /// Whether a body follows the head (responses) or the header block (requests).
  bool hasBody() const;

  /// Sends one piece of a later body through the record's session, which frames it for its
  /// protocol; empty pieces are dropped.
  void sendBodyChunk(net::ByteSequence bytes) const;
  /// Ends a later body through the record's session.
  void finishBody() const;
  /// Ends a later body that cannot be completed: no closing chunk, and the connection closes.
  void abandonBody() const;

  std::string protocol = "HTTP/1.1";
  std::uint16_t status = 0;
  std::string method;
  Url url;
  std::uint64_t bodySize = 0;
  TransferMode transferMode = TransferMode::Buffered;
  std::shared_ptr<SessionRef> session;
  HeaderTable headers;
  // Made and let go of with the record, on the worker that handles it.
  std::vector<net::ByteSequence, runtime::PoolAllocator<net::ByteSequence>> bodyChunks;
  bool isResponse = false;
  std::string username;
  std::string password;
  /// Request: the parser sends its body after it (bodyChunk, then bodyEnd).
  bool bodyFollows = false;
  /// Request: the parser refused it under strict rules; it is answered with this status alone
  /// and the connection closes after it.
  std::optional<HttpStatus> refusal;
};

/// Whether the connection stays open after the exchange `request` begins. Tolerant: not when it
/// says "Connection: close" (exactly, as the header name is), nor for HTTP/1.0 without that
/// header. Strict: not when a Connection field in any letter case lists the token close, nor
/// for HTTP/1.0 unless one lists keep-alive. Never after a refused request.
bool keepsAlive(const HttpMessage& request, RequestRules rules = RequestRules::Tolerant);

}  // namespace troupe::http
