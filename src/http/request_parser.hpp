#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/http_message.hpp"
#include "http/read_buffer.hpp"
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
  Failed,
  Done  // the last request the connection takes has ended: nothing more is parsed
};

/// What one parse call found: all it could take was well formed, or the input is malformed and
/// the connection should be closed.
enum class ParseResult { Ok, SyntaxFailure };

/// Turns the bytes received on one connection into requests for its session. Owned by the
/// connection's notify and run only in the connection actor's turn.
class RequestParser {
 public:
  /// Most bytes one request's head may take, from the first byte after the previous request
  /// (blank lines before a request line count) to the empty line ending it, line ends included;
  /// also the most one line of chunked framing may take.
  static constexpr std::size_t maxHeadBytes = 64 * 1024;
  /// Most header lines one request may carry.
  static constexpr std::size_t maxHeaderLines = 100;

  /// A parser feeding `sink`; every request record it fills gets `session` (may be null).
  RequestParser(std::shared_ptr<RequestSink> sink, std::shared_ptr<SessionRef> session);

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

  Step onRequestLine(ReadBuffer& buffer);
  Step onHeaders(ReadBuffer& buffer);
  Step onContentBody(ReadBuffer& buffer);
  Step onChunkSize(ReadBuffer& buffer);
  Step onChunkData(ReadBuffer& buffer);
  Step onChunkEnd(ReadBuffer& buffer);

  bool processHeader(std::string_view line);
  bool readCredentials(std::string_view value);
  void endRequest();
  Step fail();

  std::shared_ptr<RequestSink> sink_;
  std::shared_ptr<SessionRef> session_;
  ParserState state_ = ParserState::RequestLine;
  std::shared_ptr<HttpMessage> record_;
  std::uint64_t remaining_ = 0;
  bool chunkedBody_ = false;
  bool lastRequest_ = false;  // the request in progress closes the connection after it
  std::size_t headBytes_ = 0;
  std::size_t headerLines_ = 0;
  std::uint64_t headsParsed_ = 0;
};

}  // namespace troupe::http
