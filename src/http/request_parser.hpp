#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/http_message.hpp"
#include "http/read_buffer.hpp"
#include "http/request_rules.hpp"
#include "http/request_sink.hpp"
#include "http/session_ref.hpp"

namespace troupe::http {

/// The step a request parser expects next.
enum class ParserState {
  RequestLine,
  Headers,
  ContentBody,
  ChunkSize,
  ChunkData,
  ChunkEnd,
  Trailers,  // after the last chunk: trailer fields (strict rules only) up to the empty line
  Failed,
  Done  // the last request the connection takes has ended: nothing more is parsed
};

/// What one parse call found: all it could take was well formed, or the input is malformed and
/// the connection should be closed.
enum class ParseResult { Ok, SyntaxFailure };

/// Reads an Authorization field's value: Basic credentials that decode go into `record`'s
/// username and password; any other scheme, and credentials that do not decode, are ignored.
/// False when the value cannot be a field of a request at all (empty, or a bare "Basic").
bool readBasicCredentials(std::string_view value, HttpMessage& record);

/// Turns the bytes received on one connection into requests for its session. Owned by the
/// connection's notify and run only in the connection actor's turn. Under either rules a request
/// whose framing a peer could read another way (two lengths, a length and a coding, a coding
/// list that is not plainly chunked, folded or padded framing fields, chunk data not ended by
/// its line end) fails; under strict rules each failure is also delivered, as a record that
/// carries the status to refuse it with.
class RequestParser {
 public:
  /// Most bytes one request's head may take, from the first byte after the previous request
  /// (blank lines before a request line count) to the empty line ending it, line ends included;
  /// also the most one line of chunked framing may take.
  static constexpr std::size_t maxHeadBytes = 64 * 1024;
  /// Most header lines one request may carry.
  static constexpr std::size_t maxHeaderLines = 100;
  /// Under strict rules, the longest request line, its line end aside.
  static constexpr std::size_t maxRequestLineBytes = 8 * 1024;

  /// A parser feeding `sink`; every request record it fills gets `session` (may be null).
  RequestParser(std::shared_ptr<RequestSink> sink, std::shared_ptr<SessionRef> session,
                RequestRules rules = RequestRules::Tolerant);

  /// Consumes as much of `buffer` as makes progress, sending what completes to the sink; waits
  /// (returns Ok) on incomplete input. After SyntaxFailure the connection is to be closed; once
  /// a request that does not keep the connection alive has ended, the state is Done and
  /// nothing more is taken.
  ParseResult parse(ReadBuffer& buffer);

  /// The step expected next.
  ParserState state() const { return state_; }

  /// Request heads completed so far, each handed to the sink.
  std::uint64_t headsParsed() const { return headsParsed_; }

 private:
  enum class Step { Continue, Wait, Fail };

  ParseResult parseSteps(ReadBuffer& buffer);

  Step onRequestLine(ReadBuffer& buffer);
  Step onHeaders(ReadBuffer& buffer);
  Step onContentBody(ReadBuffer& buffer);
  Step onChunkSize(ReadBuffer& buffer);
  Step onChunkData(ReadBuffer& buffer);
  Step onChunkEnd(ReadBuffer& buffer);
  Step onTrailers(ReadBuffer& buffer);

  Step readRequestLine(std::string_view text);
  Step endHeaders();
  Step processHeader(std::string_view line);
  Step readLength(std::string_view value);
  Step readCodings(std::string_view value);
  Step checkTrailer(std::string_view line);
  void endRequest();
  Step fail(const HttpStatus& status, ParserState next = ParserState::Failed);
  Step fail() { return fail(HttpStatus::BadRequest); }
  Step failTooLarge() { return fail(HttpStatus::RequestHeaderFieldsTooLarge); }
  bool strict() const { return rules_ == RequestRules::Strict; }

  std::shared_ptr<RequestSink> sink_;
  std::shared_ptr<SessionRef> session_;
  RequestRules rules_;
  ParserState state_ = ParserState::RequestLine;
  // What the head read so far says about framing; the flags lie together, as every idle
  // connection holds a parser.
  bool http10_ = false;       // the protocol is HTTP/1.0
  bool sawLength_ = false;    // a Content-Length field, its value in length_
  bool sawCodings_ = false;   // a Transfer-Encoding field
  bool chunkedLast_ = false;  // the last transfer coding listed so far is chunked
  bool otherCoding_ = false;  // a transfer coding other than chunked is listed
  bool lastRequest_ = false;  // the request in progress closes the connection after it
  std::shared_ptr<HttpMessage> record_;
  // The request whose body is being read, kept to name it in a refusal should the body fail.
  std::shared_ptr<const HttpMessage> inBody_;
  std::uint64_t remaining_ = 0;
  std::uint64_t length_ = 0;
  std::size_t hosts_ = 0;  // Host fields
  std::size_t headBytes_ = 0;
  std::size_t headerLines_ = 0;
  std::uint64_t headsParsed_ = 0;
};

}  // namespace troupe::http
