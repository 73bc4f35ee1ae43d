#include "http/request_parser.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace troupe::http {

using net::ByteSequence;

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::uint64_t streamedAbove = 10000;

// Without the blanks and line ends at either end; a plain test per byte, as this runs twice for
// every header line.
std::string_view trim(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
  };
  std::size_t first = 0;
  std::size_t end = text.size();
  while (first < end && blank(text[first])) ++first;
  while (end > first && blank(text[end - 1])) --end;
  return text.substr(first, end - first);
}

// True when `text` is `lower` (in lower case) with its letters in any case; no copy is made, as
// every header line of every request passes through here.
bool equalsFolded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Value of `c` as a digit: "0"-"9", then letters of either case from 10 up; 36 for anything else.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  return 36;
}

// Reads the number at the start of `text`, stopping at the first non-digit; "_" is skipped and a
// leading "-" reads as 0. Base 0 picks 16 or 2 from a "0x" or "0b" prefix, else 10. Nothing when
// the value does not fit in 64 bits.
std::optional<std::uint64_t> readNumber(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '-') return 0;
  if (base == 0) {
    base = 10;
    if (text.size() >= 3 && text[0] == '0') {
      if (text[1] == 'x' || text[1] == 'X') base = 16;
      if (text[1] == 'b' || text[1] == 'B') base = 2;
      if (base != 10) text.remove_prefix(2);
    }
  }
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c == '_') continue;
    unsigned digit = digitValue(c);
    if (digit >= base) break;
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// Value of a base64 letter, or -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes up to the first "=", skipping blanks and line ends; nothing on any other stray byte.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    if (c == '=') break;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    int value = base64Value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
      bits &= (1u << held) - 1;
    }
  }
  return out;
}

// Takes the next complete line and tells how many buffered bytes it used, line end included.
std::optional<ByteSequence> takeCountedLine(ReadBuffer& buffer, std::size_t& used) {
  std::size_t before = buffer.size();
  auto line = buffer.takeLine();
  used = before - buffer.size();
  return line;
}

}  // namespace

RequestParser::RequestParser(std::shared_ptr<RequestSink> sink, std::shared_ptr<SessionRef> session)
    : sink_(std::move(sink)), session_(std::move(session)) {}

ParseResult RequestParser::parse(ReadBuffer& buffer) {
  for (;;) {
    Step step = Step::Wait;
    switch (state_) {
      case ParserState::RequestLine:
        step = onRequestLine(buffer);
        break;
      case ParserState::Headers:
        step = onHeaders(buffer);
        break;
      case ParserState::ContentBody:
        step = onContentBody(buffer);
        break;
      case ParserState::ChunkSize:
        step = onChunkSize(buffer);
        break;
      case ParserState::ChunkData:
        step = onChunkData(buffer);
        break;
      case ParserState::ChunkEnd:
        step = onChunkEnd(buffer);
        break;
      case ParserState::Failed:
      case ParserState::Done:
        // The connection is closing; what still arrives is dropped so that a peer that keeps
        // sending cannot grow the buffer meanwhile.
        buffer.clear();
        return ParseResult::Ok;
    }
    if (step == Step::Wait) return ParseResult::Ok;
    if (step == Step::Fail) return ParseResult::SyntaxFailure;
  }
}

RequestParser::Step RequestParser::onRequestLine(ReadBuffer& buffer) {
  std::size_t used = 0;
  auto line = takeCountedLine(buffer, used);
  // A partial line that could not fit even once its line feed arrives fails now rather than
  // buffering without end.
  // Blank lines before a request line belong to its head: a peer that sends nothing else
  // reaches the cap like any other oversized head.
  if (!line) return headBytes_ + buffer.size() >= maxHeadBytes ? fail() : Step::Wait;
  headBytes_ += used;
  if (headBytes_ > maxHeadBytes) return fail();
  if (line->empty()) return Step::Continue;
  headerLines_ = 0;
  remaining_ = 0;
  chunkedBody_ = false;
  // Made as a request begins, so that a connection between requests holds no record.
  if (!record_) {
    record_ = HttpMessage::empty(false);
    // Room for a browser's usual header lines, so that they are not moved as they come.
    record_->headers.reserve(8);
  }
  record_->session = session_;

  // A malformed request line is consumed and fails, but leaves the state at RequestLine, with
  // the next line counted as a fresh head.
  auto malformed = [this] {
    headBytes_ = 0;
    return Step::Fail;
  };
  std::string_view text = line->view();
  std::size_t first = text.find(' ');
  if (first == npos) return malformed();
  std::size_t second = text.find(' ', first + 1);
  if (second == npos) return malformed();
  auto url = Url::validated(text.substr(first + 1, second - first - 1));
  if (!url) return malformed();
  record_->method = std::string(text.substr(0, first));
  record_->url = std::move(*url);
  record_->protocol = std::string(text.substr(second + 1));
  state_ = ParserState::Headers;
  return Step::Continue;
}

RequestParser::Step RequestParser::onHeaders(ReadBuffer& buffer) {
  std::size_t used = 0;
  auto line = takeCountedLine(buffer, used);
  if (!line) return headBytes_ + buffer.size() >= maxHeadBytes ? fail() : Step::Wait;
  headBytes_ += used;
  if (headBytes_ > maxHeadBytes) return fail();
  if (!line->empty()) {
    if (++headerLines_ > maxHeaderLines) return fail();
    return processHeader(line->view()) ? Step::Continue : fail();
  }

  // The order matters: a chunked mode means a body even without a length, and a length read
  // after a chunked Transfer-Encoding still leaves the body chunked.
  bool hasBody = true;
  ParserState next = ParserState::ContentBody;
  if (record_->transferMode == TransferMode::Chunked) {
    next = ParserState::ChunkSize;
  } else if (remaining_ == 0) {
    hasBody = false;
  } else if (chunkedBody_) {
    next = ParserState::ChunkSize;
  }
  lastRequest_ = !keepsAlive(*record_);
  // The record is handed over here and never touched again; the next request fills a new one.
  ++headsParsed_;
  sink_->deliver(std::move(record_));
  if (!hasBody) {
    endRequest();
    return Step::Continue;
  }
  state_ = next;
  return Step::Continue;
}

RequestParser::Step RequestParser::onContentBody(ReadBuffer& buffer) {
  if (buffer.empty()) return Step::Wait;
  // Pieces go on as they arrive, slices of the received blocks; the body is never collected.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
  remaining_ -= n;
  sink_->bodyChunk(buffer.takeBlock(n));
  if (remaining_ == 0) {
    sink_->bodyEnd();
    endRequest();
  }
  return Step::Continue;
}

RequestParser::Step RequestParser::onChunkSize(ReadBuffer& buffer) {
  std::size_t used = 0;
  auto line = takeCountedLine(buffer, used);
  if (!line) return buffer.size() >= maxHeadBytes ? fail() : Step::Wait;
  if (used > maxHeadBytes) return fail();
  if (line->empty()) {
    remaining_ = 0;
    return fail();
  }
  // Anything after the digits, such as a chunk extension, is ignored.
  auto size = readNumber(line->view(), 16);
  if (!size) return Step::Fail;
  if (*size > 0) {
    remaining_ = *size;
    state_ = ParserState::ChunkData;
    return Step::Continue;
  }
  // Trailer fields are not read: whatever follows the last chunk is taken for the next request.
  sink_->bodyEnd();
  endRequest();
  return Step::Continue;
}

RequestParser::Step RequestParser::onChunkData(ReadBuffer& buffer) {
  if (buffer.empty()) return Step::Wait;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
  remaining_ -= n;
  sink_->bodyChunk(buffer.takeBlock(n));
  if (remaining_ == 0) state_ = ParserState::ChunkEnd;
  return Step::Continue;
}

RequestParser::Step RequestParser::onChunkEnd(ReadBuffer& buffer) {
  std::size_t used = 0;
  auto line = takeCountedLine(buffer, used);
  if (!line) return buffer.size() >= maxHeadBytes ? fail() : Step::Wait;
  if (used > maxHeadBytes) return fail();
  // The line after a chunk's data is discarded whatever it holds.
  state_ = ParserState::ChunkSize;
  return Step::Continue;
}

bool RequestParser::processHeader(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == npos) return false;
  std::string_view name = trim(line.substr(0, colon));
  std::string_view value = trim(line.substr(colon + 1));

  // Later lines override earlier ones, so the last framing header decides the transfer mode.
  if (equalsFolded(name, "content-length")) {
    auto length = readNumber(value, 0);
    if (!length) return false;
    remaining_ = *length;
    record_->transferMode =
        remaining_ > streamedAbove ? TransferMode::Streamed : TransferMode::Buffered;
  } else if (equalsFolded(name, "transfer-encoding")) {
    if (value.find("chunked") != npos) {
      record_->transferMode = TransferMode::Chunked;
      chunkedBody_ = true;
    }
  } else if (equalsFolded(name, "authorization")) {
    if (!readCredentials(value)) return false;
  }
  record_->addHeader(std::string(name), std::string(value));
  return true;
}

bool RequestParser::readCredentials(std::string_view value) {
  if (value.empty()) return false;
  std::size_t space = value.find(' ');
  if (!equalsFolded(value.substr(0, space), "basic")) return true;
  if (space == npos) return false;
  std::string_view encoded = value.substr(space + 1);
  encoded = encoded.substr(0, encoded.find(' '));
  // Credentials that do not decode are ignored, not refused.
  auto decoded = decodeBase64(encoded);
  if (!decoded || decoded->empty()) return true;
  std::string_view text = *decoded;
  std::size_t colon = text.find(':');
  record_->username = std::string(text.substr(0, colon));
  if (colon != npos) {
    std::string_view rest = text.substr(colon + 1);
    record_->password = std::string(rest.substr(0, rest.find(':')));
  }
  return true;
}

void RequestParser::endRequest() {
  remaining_ = 0;
  chunkedBody_ = false;
  headBytes_ = 0;
  // Whatever follows the request that closes the connection is never parsed.
  state_ = lastRequest_ ? ParserState::Done : ParserState::RequestLine;
}

RequestParser::Step RequestParser::fail() {
  state_ = ParserState::Failed;
  return Step::Fail;
}

}  // namespace troupe::http
