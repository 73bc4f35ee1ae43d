#include "http/request_parser.hpp"

#include "http/base64.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace troupe::http {

using net::ByteSequence;

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::uint64_t streamedAbove = 10000;

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// Without the blanks and line ends at either end; a plain test per byte, as this runs twice for
// every header line.
std::string_view trim(std::string_view text) {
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

// Without spaces and tabs at either end: the only padding strict rules allow around a value.
std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when `text` holds `lower` with its letters in any case.
bool containsFolded(std::string_view text, std::string_view lower) {
  for (std::size_t at = 0; at + lower.size() <= text.size(); ++at) {
    if (equalsFolded(text.substr(at, lower.size()), lower)) return true;
  }
  return false;
}

// A character a method or a field name may hold.
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// A control character other than the tab: never part of a field value or a request target.
bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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

// Takes the next complete line and tells how many buffered bytes it used, line end included.
// The line is a view, read before the buffer is used again.
std::optional<std::string_view> takeCountedLine(ReadBuffer& buffer, std::size_t& used) {
  std::size_t before = buffer.size();
  auto line = buffer.takeLineView();
  used = before - buffer.size();
  return line;
}

// Strict chunk size: one or more hexadecimal digits that fit in 64 bits, then nothing or an
// extension after a ";" (whose content is not looked at beyond its characters).
std::optional<std::uint64_t> strictChunkSize(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && digitValue(line[digits]) < 16) ++digits;
  if (digits == 0) return std::nullopt;
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if ((!rest.empty() && rest.front() != ';') || hasControl(rest)) return std::nullopt;
  return readNumber(line.substr(0, digits), 16);
}

// The major and minor digit of an "HTTP/x.y" protocol text.
struct Version {
  int major = 0;
  int minor = 0;
};

std::optional<Version> httpVersion(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() != 8 || !text.starts_with("HTTP/") || !digit(text[5]) || text[6] != '.' ||
      !digit(text[7])) {
    return std::nullopt;
  }
  return Version{text[5] - '0', text[7] - '0'};
}

}  // namespace

RequestParser::RequestParser(std::shared_ptr<RequestSink> sink, std::shared_ptr<SessionRef> session,
                             RequestRules rules)
    : sink_(std::move(sink)), session_(std::move(session)), rules_(rules) {}

ParseResult RequestParser::parse(ReadBuffer& buffer) {
  ParseResult result = parseSteps(buffer);
  // Lines are read as views of the received bytes; between parses the buffer holds only what is
  // still to be parsed.
  buffer.releaseViews();
  return result;
}

ParseResult RequestParser::parseSteps(ReadBuffer& buffer) {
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
      case ParserState::Trailers:
        step = onTrailers(buffer);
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
  if (!line) {
    // Strictly, a line too long is refused as such (414), so until it ends only its own length
    // is bounded: without a line feed, all that is buffered is this line, one carriage return
    // aside.
    if (strict()) {
      return buffer.size() > maxRequestLineBytes + 1 ? fail(HttpStatus::URITooLong) : Step::Wait;
    }
    return headBytes_ + buffer.size() >= maxHeadBytes ? failTooLarge() : Step::Wait;
  }
  if (strict() && line->size() > maxRequestLineBytes) return fail(HttpStatus::URITooLong);
  headBytes_ += used;
  if (headBytes_ > maxHeadBytes) return failTooLarge();
  if (line->empty()) return Step::Continue;
  headerLines_ = 0;
  remaining_ = 0;
  http10_ = false;
  sawLength_ = false;
  length_ = 0;
  sawCodings_ = false;
  chunkedLast_ = false;
  otherCoding_ = false;
  hosts_ = 0;
  // Made as a request begins, so that a connection between requests holds no record.
  if (!record_) {
    record_ = HttpMessage::empty(false);
    // Room for a browser's usual header lines, so that they are not moved as they come.
    record_->headers.reserve(8);
  }
  record_->session = session_;
  return readRequestLine(*line);
}

RequestParser::Step RequestParser::readRequestLine(std::string_view text) {
  // A malformed request line is consumed and fails, but leaves the state at RequestLine, with
  // the next line counted as a fresh head.
  auto malformed = [this] {
    headBytes_ = 0;
    return fail(HttpStatus::BadRequest, ParserState::RequestLine);
  };
  std::size_t first = text.find(' ');
  if (first == npos) return malformed();
  std::size_t second = text.find(' ', first + 1);
  if (second == npos) return malformed();
  std::string_view method = text.substr(0, first);
  std::string_view target = text.substr(first + 1, second - first - 1);
  std::string_view protocol = text.substr(second + 1);
  if (strict()) {
    // Named in the refusal, should there be one.
    record_->method = std::string(method);
    record_->protocol = std::string(protocol);
    auto version = httpVersion(protocol);
    if (!isToken(method) || target.empty() || hasControl(target) || !version) return fail();
    if (version->major != 1) return fail(HttpStatus::HTTPVersionNotSupported);
  }
  auto url = Url::validated(target);
  if (!url) return malformed();
  record_->method.assign(method);
  record_->url = std::move(*url);
  record_->protocol.assign(protocol);
  http10_ = protocol == "HTTP/1.0";
  state_ = ParserState::Headers;
  return Step::Continue;
}

RequestParser::Step RequestParser::onHeaders(ReadBuffer& buffer) {
  std::size_t used = 0;
  auto line = takeCountedLine(buffer, used);
  if (!line) return headBytes_ + buffer.size() >= maxHeadBytes ? failTooLarge() : Step::Wait;
  headBytes_ += used;
  if (headBytes_ > maxHeadBytes) return failTooLarge();
  if (line->empty()) return endHeaders();
  if (++headerLines_ > maxHeaderLines) return failTooLarge();
  return processHeader(*line);
}

RequestParser::Step RequestParser::endHeaders() {
  if (strict()) {
    // HTTP/1.1 names its host exactly once; HTTP/1.0 may leave it out, but never repeat it.
    if (hosts_ > 1 || (hosts_ == 0 && !http10_)) return fail();
    // Without chunked as the final coding the body's end could not be found.
    if (sawCodings_ && !chunkedLast_) return fail();
    if (otherCoding_) return fail(HttpStatus::NotImplemented);
  }
  bool hasBody = chunkedLast_ || remaining_ != 0;
  if (chunkedLast_) record_->transferMode = TransferMode::Chunked;
  record_->bodyFollows = hasBody;
  lastRequest_ = !keepsAlive(*record_, rules_);
  // The record is handed over here and never touched again; the next request fills a new one.
  ++headsParsed_;
  if (hasBody) inBody_ = record_;
  sink_->deliver(std::move(record_));
  if (!hasBody) {
    endRequest();
    return Step::Continue;
  }
  state_ = chunkedLast_ ? ParserState::ChunkSize : ParserState::ContentBody;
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
  // Leniently, anything after the digits, such as a chunk extension, is ignored.
  auto size = strict() ? strictChunkSize(*line) : readNumber(*line, 16);
  if (!size) return fail(HttpStatus::BadRequest, ParserState::ChunkSize);
  if (*size > 0) {
    remaining_ = *size;
    state_ = ParserState::ChunkData;
    return Step::Continue;
  }
  // The last chunk; the body ends with the empty line that closes the trailer section.
  headBytes_ = 0;
  headerLines_ = 0;
  state_ = ParserState::Trailers;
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
  // A chunk's data ends with its line end and nothing else: bytes here mean the peer counted
  // the chunk otherwise, and would find its next chunk, or its next request, elsewhere.
  if (!line->empty()) return fail();
  state_ = ParserState::ChunkSize;
  return Step::Continue;
}

RequestParser::Step RequestParser::onTrailers(ReadBuffer& buffer) {
  std::size_t used = 0;
  auto line = takeCountedLine(buffer, used);
  if (!line) return headBytes_ + buffer.size() >= maxHeadBytes ? failTooLarge() : Step::Wait;
  headBytes_ += used;
  if (headBytes_ > maxHeadBytes) return failTooLarge();
  if (line->empty()) {
    sink_->bodyEnd();
    endRequest();
    return Step::Continue;
  }
  // Leniently trailers are not taken: a trailer field would otherwise be read as the next
  // request line, where a peer that honours trailers sees none.
  if (!strict()) return fail();
  if (++headerLines_ > maxHeaderLines) return failTooLarge();
  return checkTrailer(*line);
}

// Strict rules read a trailer field as a header field and then drop it: nothing served depends
// on one.
RequestParser::Step RequestParser::checkTrailer(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == npos || !isToken(line.substr(0, colon))) return fail();
  if (hasControl(trimSpaces(line.substr(colon + 1)))) return fail();
  return Step::Continue;
}

RequestParser::Step RequestParser::processHeader(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == npos) return fail();
  std::string_view rawName = line.substr(0, colon);
  std::string_view rawValue = line.substr(colon + 1);
  std::string_view name;
  std::string_view value;
  if (strict()) {
    // A token right up to the colon: no padding, and no leading blank, which would make the
    // line a folded continuation of the one before.
    if (!isToken(rawName)) return fail();
    name = rawName;
    value = trimSpaces(rawValue);
    if (hasControl(value)) return fail();
  } else {
    // A blank before the colon makes the name one a peer may not recognise, while it is
    // recognised here.
    if (!rawName.empty() && blank(rawName.back())) return fail();
    name = trim(rawName);
    value = trim(rawValue);
  }

  bool isLength = equalsFolded(name, "content-length");
  bool isCodings = !isLength && equalsFolded(name, "transfer-encoding");
  // A framing field after a leading blank: a peer that unfolds lines reads it as part of the
  // field before, and so frames the body otherwise.
  if ((isLength || isCodings) && blank(line.front())) return fail();
  if (isLength) {
    if (Step step = readLength(value); step != Step::Continue) return step;
  } else if (isCodings) {
    if (Step step = readCodings(rawValue); step != Step::Continue) return step;
  } else if (equalsFolded(name, "authorization")) {
    if (!readBasicCredentials(value, *record_)) return fail();
  } else if (equalsFolded(name, "host")) {
    ++hosts_;
  }
  record_->addReceivedHeader(name, value);
  return Step::Continue;
}

// A Content-Length field. Each value must agree with any before it, and none may come with a
// transfer coding: either way two readers could find the body's end at different bytes.
RequestParser::Step RequestParser::readLength(std::string_view value) {
  if (sawCodings_) return fail();
  std::optional<std::uint64_t> length;
  if (strict()) {
    if (!allDigits(value)) return fail();
    length = readNumber(value, 10);
  } else {
    length = readNumber(value, 0);
  }
  if (!length || (sawLength_ && *length != length_)) return fail();
  sawLength_ = true;
  length_ = *length;
  remaining_ = *length;
  record_->transferMode =
      remaining_ > streamedAbove ? TransferMode::Streamed : TransferMode::Buffered;
  return Step::Continue;
}

// A Transfer-Encoding field, its value as received: the codings listed, across every such field
// in order. Chunked counts only as the bare token (in any letter case) and only as the final
// coding; any other spelling of it fails, as another reader could take it either way.
RequestParser::Step RequestParser::readCodings(std::string_view value) {
  if (sawLength_ || http10_) return fail();
  sawCodings_ = true;
  for (;;) {
    std::size_t comma = value.find(',');
    std::string_view coding = trimSpaces(value.substr(0, comma));
    if (!coding.empty()) {
      if (chunkedLast_) return fail();
      if (equalsFolded(coding, "chunked")) {
        chunkedLast_ = true;
      } else if (containsFolded(coding, "chunked")) {
        return fail();
      } else {
        otherCoding_ = true;
      }
    }
    if (comma == npos) return Step::Continue;
    value.remove_prefix(comma + 1);
  }
}

bool readBasicCredentials(std::string_view value, HttpMessage& record) {
  if (value.empty()) return false;
  std::size_t space = value.find(' ');
  if (!equalsFolded(value.substr(0, space), "basic")) return true;
  if (space == npos) return false;
  std::string_view encoded = value.substr(space + 1);
  encoded = encoded.substr(0, encoded.find(' '));
  // Credentials that do not decode are ignored, not refused.
  auto decoded = decodeBase64(encoded, Base64Form::Lenient);
  if (!decoded || decoded->empty()) return true;
  std::string_view text = *decoded;
  std::size_t colon = text.find(':');
  record.username = std::string(text.substr(0, colon));
  if (colon != npos) {
    std::string_view rest = text.substr(colon + 1);
    record.password = std::string(rest.substr(0, rest.find(':')));
  }
  return true;
}

void RequestParser::endRequest() {
  remaining_ = 0;
  headBytes_ = 0;
  inBody_.reset();
  // Whatever follows the request that closes the connection is never parsed.
  state_ = lastRequest_ ? ParserState::Done : ParserState::RequestLine;
}

// Leniently a failure only stops the parser (in `next`); under strict rules it is delivered
// too, as a record naming what was read of the request, and nothing further is parsed.
RequestParser::Step RequestParser::fail(const HttpStatus& status, ParserState next) {
  if (!strict()) {
    state_ = next;
    return Step::Fail;
  }
  state_ = ParserState::Failed;
  std::shared_ptr<HttpMessage> refused = std::move(record_);
  if (!refused) {
    refused = inBody_ ? std::make_shared<HttpMessage>(*inBody_) : HttpMessage::empty(false);
  }
  inBody_.reset();
  refused->session = session_;
  refused->bodyFollows = false;
  refused->refusal = status;
  sink_->deliver(std::move(refused));
  return Step::Fail;
}

}  // namespace troupe::http
