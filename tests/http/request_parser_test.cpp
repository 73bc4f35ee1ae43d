/*
 * Feeds requests to RequestParser and compares the events, the last result and the final state
 * with expected ones. For each ParseCase, feed cuts the input into blocks, appends them to a
 * ReadBuffer and parses after each one, while RecordingSink turns the parser's calls into text
 * through render. The outcome must be equal however the input is cut. One table covers the
 * tolerant rules and another the strict ones, under which a refused request is itself delivered
 * with a status. The tests at the end look at storage sharing and at parsing again after a
 * failure, which feed does not do.
 */
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "http/recording_fakes.hpp"

namespace troupe::http {
namespace {

using net::ByteSequence;

using Events = std::vector<std::string>;

// A request record in one line: start line, then each header, then what the parser derived.
std::string render(const HttpMessage& m) {
  // Fields that are empty leave no mark but the spaces around the target stay, so a record without
  // a method, path or query reads "  HTTP/1.1". The strict table relies on this to show how much
  // of a refused request was read.
  std::string out = m.method + " ";
  if (!m.url.scheme.empty()) {
    out += m.url.scheme + "://" + m.url.host + ":" + std::to_string(m.url.port);
  }
  out += m.url.path;
  if (!m.url.query.empty()) out += "?" + m.url.query;
  if (!m.url.fragment.empty()) out += "#" + m.url.fragment;
  out += " " + m.protocol;
  // Headers are written in the order the record holds them and with their names as received, so
  // expected events also fix order and letter case.
  for (const auto& [name, value] : m.headers) out += " | " + name + ": " + value;
  if (m.transferMode == TransferMode::Chunked) out += " ~chunked";
  if (m.transferMode == TransferMode::Streamed) out += " ~streamed";
  // Either part is enough to show both: a user without a password gives " @bob:", a password
  // without a user " @:pw".
  if (!m.username.empty() || !m.password.empty()) out += " @" + m.username + ":" + m.password;
  // Just the status code is compared; any other content of the refusal is not part of the event.
  if (m.refusal) out += " !" + std::to_string(m.refusal->code);
  return out;
}

// Logs what the parser sends as "D:<record>", "B:<body bytes>" and "E"; consecutive body pieces
// are joined, since how a body is cut depends on how the bytes arrived.
class RecordingSink : public RequestSink {
 public:
  // Must be given the same session as the parser, since deliver compares the two; null is fine if
  // both get it.
  explicit RecordingSink(std::shared_ptr<SessionRef> session) : session_(std::move(session)) {}

  void deliver(std::shared_ptr<const HttpMessage> request) override {
    EXPECT_EQ(request->session, session_);
    EXPECT_FALSE(request->isResponse);
    // Holds for requests with a Content-Length too: the record goes out ahead of its body, whose
    // bytes follow through bodyChunk.
    EXPECT_EQ(request->bodySize, 0u);
    events.push_back("D:" + render(*request));
    records.push_back(std::move(request));
  }
  void bodyChunk(ByteSequence data) override {
    // The parser must not report an empty piece, even when a block ends exactly where a body
    // begins.
    EXPECT_FALSE(data.empty());
    // Kept uncut and unjoined, so that a test can check the storage of each piece.
    pieces.push_back(data);
    // rfind with position 0 tests whether the last event starts with "B:". If it does, the bytes
    // are added to it, so "he" and "llo" give one "B:hello"; after a "D:" or "E" a new body event
    // is opened.
    if (events.empty() || events.back().rfind("B:", 0) != 0) events.emplace_back("B:");
    events.back() += data.view();
  }
  void bodyEnd() override { events.emplace_back("E"); }

  Events events;
  std::vector<std::shared_ptr<const HttpMessage>> records;
  std::vector<ByteSequence> pieces;

 private:
  std::shared_ptr<SessionRef> session_;
};

// What one run of the parser amounts to. Equality covers all three members, so a run with the
// right events but the wrong final state still fails.
struct Outcome {
  Events events;
  ParseResult result = ParseResult::Ok;
  ParserState state = ParserState::RequestLine;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The state is
// printed as its number in the enum.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.result == ParseResult::Ok ? "Ok" : "SyntaxFailure") << " in state "
      << static_cast<int>(o.state) << ", events:";
  // Some cases have bodies or headers of many thousand bytes, so events are cut to 200 characters
  // here. The comparison itself uses the full text.
  for (const auto& e : o.events) *os << "\n  " << (e.size() > 200 ? e.substr(0, 200) + "..." : e);
}

// Feeds `input` cut at `cuts` (ascending offsets), one parse per block, as the connection does;
// stops at the first failure, after which the connection would close.
Outcome feed(const std::string& input, const std::vector<std::size_t>& cuts,
             RequestRules rules = RequestRules::Tolerant) {
  // The parser and the sink share this one session, which deliver checks on each record.
  auto session = std::make_shared<testing::RecordingSession>();
  auto sink = std::make_shared<RecordingSink>(session);
  RequestParser parser(sink, session, rules);
  ReadBuffer buffer;
  Outcome outcome;
  std::size_t start = 0;
  // Runs once more than there are cuts, the last block reaching to the end of the input. For 10
  // bytes and cuts {3, 7} the blocks are [0, 3), [3, 7) and [7, 10).
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t end = i < cuts.size() ? cuts[i] : input.size();
    // A cut at 0 or at the input's size makes one block empty, so parsing with nothing new is
    // covered as well. Cuts must ascend, or end - start would wrap around.
    buffer.append(ByteSequence(input.substr(start, end - start)));
    start = end;
    outcome.result = parser.parse(buffer);
    // Going on would overwrite the failure: a failed parser drops later bytes and returns Ok, and
    // one that stumbled over a request line reads the next request.
    if (outcome.result == ParseResult::SyntaxFailure) break;
  }
  outcome.events = sink->events;
  outcome.state = parser.state();
  return outcome;
}

// One row of the tables. The defaults describe input made of complete requests on a connection
// that stays open: parsing succeeds and the parser is back at waiting for a request line.
struct ParseCase {
  std::string name;
  std::string input;
  Events events;
  ParseResult result = ParseResult::Ok;
  ParserState state = ParserState::RequestLine;
  RequestRules rules = RequestRules::Tolerant;
};

// Without this, GoogleTest would describe the parameter by its raw contents, which can be very
// long.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestParserTest : public ::testing::TestWithParam<ParseCase> {};

// Feeds the case whole, then cut in two at many offsets, then in random pieces. The whole feed
// shows whether the expectation is right; the others catch state lost between two calls of parse,
// such as a line, a chunk size or a body count that is split.
TEST_P(RequestParserTest, SameOutcomeHoweverTheBytesArrive) {
  const auto& c = GetParam();
  const Outcome expected{c.events, c.result, c.state};
  const std::size_t size = c.input.size();
  EXPECT_EQ(feed(c.input, {}, c.rules), expected) << "fed whole";

  // Every cut point for small inputs; a spread of them for the large ones.
  const std::size_t step = size <= 4096 ? 1 : size / 301 + 1;
  // Both ends are included. For an input of 70000 bytes the step is 70000 / 301 + 1 = 233, which
  // gives 301 cut points instead of 70001.
  for (std::size_t cut = 0; cut <= size; cut += step) {
    Outcome split = feed(c.input, {cut}, c.rules);
    // Equal outcomes skip the assertion, and the first unequal one is reported before the loop
    // stops. One broken case thus prints a single offset, not the same failure for each cut.
    if (split == expected) continue;
    EXPECT_EQ(split, expected) << "split at " << cut;
    break;
  }

  // The fixed seed makes the pieces the same in each run with the same standard library, so a
  // failing round can be repeated.
  std::mt19937 random(20240611);
  // Pieces of at most 16 bytes cut small inputs in many places; for large ones that would mean
  // thousands of parses per round.
  const std::size_t largestPiece = size <= 4096 ? 16 : 4096;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> cuts;
    // Each step is at least 1, so the cuts ascend strictly. An offset that reaches the size is not
    // stored, because feed adds the last block itself.
    for (std::size_t at = 0; at < size;) {
      at += std::uniform_int_distribution<std::size_t>(1, largestPiece)(random);
      if (at < size) cuts.push_back(at);
    }
    Outcome pieces = feed(c.input, cuts, c.rules);
    if (pieces == expected) continue;
    EXPECT_EQ(pieces, expected) << "random pieces, round " << round;
    break;
  }
}

// Has no Host header, which the tolerant rules accept and the strict ones refuse for HTTP/1.1.
const std::string kGet = "GET / HTTP/1.1\r\n\r\n";
// Placed behind another request to show where that one ended. If the parser took a byte too many
// or too few from a body, this request would be misread and its event would differ.
const std::string kNext = "GET /next HTTP/1.1\r\n\r\n";
const std::string kNextEvent = "D:GET /next HTTP/1.1";

// Builds a request whose Content-Length is written as `value` and must be read as `bodyBytes`. For
// "0x1F" the body is 31 bytes and for "12abc" it is 12; a wrong reading would shift the start of
// kNext.
ParseCase withLength(std::string name, std::string value, std::size_t bodyBytes) {
  std::string body(bodyBytes, 'b');
  std::string head = "PUT /f HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n";
  // The header keeps the text as written, not the number read from it. A body of 10000 bytes is
  // not yet marked as streamed, one of 10001 is.
  Events events{"D:PUT /f HTTP/1.1 | Content-Length: " + value +
                (bodyBytes > 10000 ? " ~streamed" : "")};
  // A length of 0 produces neither a body event nor an end event; the record alone is the complete
  // request.
  if (bodyBytes > 0) events.insert(events.end(), {"B:" + body, "E"});
  events.push_back(kNextEvent);
  return {std::move(name), head + body + kNext, events};
}

// `derived` is what render adds for the credentials, such as " @alice:secret", or empty when the
// header must be ignored without failing the request. The header itself stays in the record either
// way.
ParseCase withAuthorization(std::string name, std::string value, std::string derived) {
  return {std::move(name),
          "GET / HTTP/1.1\r\nAuthorization: " + value + "\r\n\r\n",
          {"D:GET / HTTP/1.1 | Authorization: " + value + derived}};
}

// A tolerant case that ends in a failure. `events` lists what was delivered before it, so it stays
// empty if the first head is at fault. The state is Failed except for faults such as a bad request
// line or an overflowing chunk size, which leave the parser in the state it was in.
ParseCase failing(std::string name, std::string input, Events events = {},
                  ParserState state = ParserState::Failed) {
  return {std::move(name), std::move(input), std::move(events), ParseResult::SyntaxFailure, state};
}

// The number in each name keeps the fields distinct, so they are not merged and each line adds its
// own entry to the record: X0, X1 and so on.
std::string headerLines(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "X" + std::to_string(i) + ": v\r\n";
  return out;
}

// A request whose head, from its request line to the empty line ending it, is `total` bytes.
std::string headOfSize(std::size_t total) {
  // The start is 19 bytes, 16 for the request line with its end and 3 for "X: ", and the two
  // closing line ends are 4. So total - 23 letters fill the value, the same 23 that the expected
  // event of HeadAtTheLimit subtracts. A total below 23 would wrap around.
  std::string start = "GET / HTTP/1.1\r\nX: ";
  return start + std::string(total - start.size() - 4, 'v') + "\r\n\r\n";
}

// Tolerant rules. The event of kNext appears where parsing goes on and must be absent once the
// parser has failed or is Done. Fields spelled alike are merged with a comma, as in "Accept: a,b",
// while Host and host stay apart. In the case with a chunk extension, size 1a is 16 + 10 = 26
// letters, and the 3 of the next chunk join them in one body event. The cases with blank lines put
// 3 bytes before the head, so a head of maxHeadBytes - 3 just fits and one of maxHeadBytes - 2 is
// one byte too many.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestParserTest,
    ::testing::Values(
        ParseCase{"Simple", kGet, {"D:GET / HTTP/1.1"}},
        ParseCase{"TwoInOneBlock", kGet + kNext, {"D:GET / HTTP/1.1", kNextEvent}},
        ParseCase{"BareLineFeeds",
                  "GET /a HTTP/1.1\nHost: x\n\n" + kNext,
                  {"D:GET /a HTTP/1.1 | Host: x", kNextEvent}},
        // Nothing behind the request that closes the connection is parsed, its body aside.
        ParseCase{"ConnectionCloseIsTheLastRequest",
                  kGet + "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n" + kNext,
                  {"D:GET / HTTP/1.1", "D:GET /last HTTP/1.1 | Connection: close"},
                  ParseResult::Ok,
                  ParserState::Done},
        ParseCase{"Http10WithoutKeepAliveIsTheLastRequest",
                  "GET /a HTTP/1.0\r\n\r\n" + kNext + "GARBAGE\r\n",
                  {"D:GET /a HTTP/1.0"},
                  ParseResult::Ok,
                  ParserState::Done},
        ParseCase{"LastRequestKeepsItsBody",
                  "POST /p HTTP/1.1\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello" + kNext,
                  {"D:POST /p HTTP/1.1 | Connection: close | Content-Length: 5", "B:hello", "E"},
                  ParseResult::Ok,
                  ParserState::Done},
        ParseCase{"Http10KeepAliveGoesOn",
                  "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kNext,
                  {"D:GET /a HTTP/1.0 | Connection: keep-alive", kNextEvent}},
        ParseCase{"OneCarriageReturnDropped", "GET / HTTP/1.1\r\r\n\r\n", {"D:GET / HTTP/1.1\r"}},
        ParseCase{"EmptyLinesBeforeRequestSkipped", "\r\n\n\r\n" + kGet, {"D:GET / HTTP/1.1"}},
        ParseCase{"AnyMethodAndProtocol",
                  "BREW /pot?sugar=2#top HTTCPCP/1.0 extra words\r\n\r\n",
                  {"D:BREW /pot?sugar=2#top HTTCPCP/1.0 extra words"}},
        ParseCase{"EmptyProtocol", "GET / \r\n\r\n", {"D:GET / "}},
        ParseCase{"EmptyTarget", "GET  HTTP/1.1\r\n\r\n", {"D:GET / HTTP/1.1"}},
        ParseCase{"AbsoluteTarget",
                  "GET http://h:81/x HTTP/1.1\r\n\r\n",
                  {"D:GET http://h:81/x HTTP/1.1"}},
        ParseCase{"AsteriskTarget", "OPTIONS * HTTP/1.1\r\n\r\n", {"D:OPTIONS * HTTP/1.1"}},
        ParseCase{"HeadersTrimmedMergedAndKeptAsWritten",
                  "GET / HTTP/1.1\r\nHost: h:80\r\n \tAccept: a \f\r\nAccept:b\r\n"
                  "host:  other\r\nEmpty:\r\n\r\n",
                  {"D:GET / HTTP/1.1 | Host: h:80 | Accept: a,b | host: other | Empty: "}},
        ParseCase{"ContentLengthBody",
                  "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + kNext,
                  {"D:POST /p HTTP/1.1 | Content-Length: 5", "B:hello", "E", kNextEvent}},
        ParseCase{"ContentLengthNameInAnyCase",
                  "POST /p HTTP/1.1\r\ncontent-LENGTH: 3\r\n\r\nabc" + kNext,
                  {"D:POST /p HTTP/1.1 | content-LENGTH: 3", "B:abc", "E", kNextEvent}},
        ParseCase{"EqualLengthsAgree",
                  "POST /p HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab" + kNext,
                  {"D:POST /p HTTP/1.1 | Content-Length: 2 | content-length: 2", "B:ab", "E",
                   kNextEvent}},
        ParseCase{"BodyStillToCome",
                  "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello",
                  {"D:POST /p HTTP/1.1 | Content-Length: 10", "B:hello"},
                  ParseResult::Ok,
                  ParserState::ContentBody},
        ParseCase{"HeadStillToCome",
                  "GET / HTTP/1.1\r\nHost: x\r\n",
                  {},
                  ParseResult::Ok,
                  ParserState::Headers},
        withLength("LengthBufferedUpTo10000", "10000", 10000),
        withLength("LengthStreamedAbove10000", "10001", 10001), withLength("LengthHex", "0x1F", 31),
        withLength("LengthBinary", "0B101", 5), withLength("LengthUnderscores", "1_0", 10),
        withLength("LengthStopsAtNonDigit", "12abc", 12),
        withLength("LengthShortPrefixIsDecimal", "0x", 0),
        withLength("LengthNegativeIsZero", "-5", 0), withLength("LengthNotANumberIsZero", "abc", 0),
        ParseCase{"LengthLargest",
                  "PUT /f HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nab",
                  {"D:PUT /f HTTP/1.1 | Content-Length: 18446744073709551615 ~streamed", "B:ab"},
                  ParseResult::Ok,
                  ParserState::ContentBody},
        ParseCase{
            "Chunked",
            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + kNext,
            {"D:POST / HTTP/1.1 | Transfer-Encoding: chunked ~chunked", "B:hello", "E",
             kNextEvent}},
        ParseCase{"ChunkExtensionAndCodingsBeforeChunked",
                  "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                  "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\nABC\r\n0\r\n\r\n" +
                      kNext,
                  {"D:POST / HTTP/1.1 | Transfer-Encoding: gzip, chunked ~chunked",
                   "B:abcdefghijklmnopqrstuvwxyzABC", "E", kNextEvent}},
        ParseCase{"ChunkSizeWithoutDigitsEndsBody",
                  "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n" + kNext,
                  {"D:POST / HTTP/1.1 | Transfer-Encoding: chunked ~chunked", "E", kNextEvent}},
        // Coding names are matched in any letter case, and across fields in order.
        ParseCase{"ChunkedInAnyCaseAndAcrossFields",
                  "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\ntransfer-encoding: CHUNKED\r\n"
                  "\r\n1\r\nx\r\n0\r\n\r\n" +
                      kNext,
                  {"D:POST / HTTP/1.1 | Transfer-Encoding: gzip | transfer-encoding: CHUNKED "
                   "~chunked",
                   "B:x", "E", kNextEvent}},
        ParseCase{"TransferEncodingWithoutChunked",
                  "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" + kNext,
                  {"D:POST / HTTP/1.1 | Transfer-Encoding: gzip", kNextEvent}},
        withAuthorization("BasicUserAndPassword", "Basic YWxpY2U6c2VjcmV0", " @alice:secret"),
        withAuthorization("BasicUserOnly", "basic Ym9i", " @bob:"),
        withAuthorization("BasicThirdPieceDropped", "BASIC YTpiOmM=", " @a:b"),
        withAuthorization("BasicEmptyUser", "Basic OnB3", " @:pw"),
        withAuthorization("BasicStopsAtPadding", "Basic YQ==!!", " @a:"),
        withAuthorization("BasicSkipsTabs", "Basic YWxp\tY2U6eA==", " @alice:x"),
        withAuthorization("BasicUndecodableIgnored", "Basic !!!", ""),
        withAuthorization("BasicEmptyPieceIgnored", "Basic  YWxpY2U6eA==", ""),
        withAuthorization("OtherSchemeIgnored", "Bearer YWxpY2U6eA==", ""),
        failing("RequestLineWithoutSpace", "GET\r\n" + kNext, {}, ParserState::RequestLine),
        failing("RequestLineWithOneSpace", "GET /\r\n" + kNext, {}, ParserState::RequestLine),
        failing("InvalidEscapeInTarget", "GET /a%zz HTTP/1.1\r\n\r\n", {},
                ParserState::RequestLine),
        failing("BadPortInTarget", "GET http://h:65536/ HTTP/1.1\r\n\r\n", {},
                ParserState::RequestLine),
        failing("HeaderWithoutColon", kGet + "GET /b HTTP/1.1\r\nNo colon here\r\n\r\n",
                {"D:GET / HTTP/1.1"}),
        failing("LengthOverflows",
                "PUT / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"),
        failing("ChunkSizeOverflows",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
                {"D:POST / HTTP/1.1 | Transfer-Encoding: chunked ~chunked"},
                ParserState::ChunkSize),
        failing("EmptyChunkSizeLine",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n\r\n",
                {"D:POST / HTTP/1.1 | Transfer-Encoding: chunked ~chunked", "B:a"}),
        failing("AuthorizationEmpty", "GET / HTTP/1.1\r\nAuthorization:  \r\n\r\n"),
        failing("BasicAlone", "GET / HTTP/1.1\r\nAuthorization: Basic \r\n\r\n"),
        // A trailer field would otherwise be read as a request line ("X: /hidden HTTP/1.1"
        // asks for /hidden); the body never ends, so its request is not complete.
        failing("TrailerRefused",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
                "X: /hidden HTTP/1.1\r\n\r\n",
                {"D:POST / HTTP/1.1 | Transfer-Encoding: chunked ~chunked"}),
        // Framing a peer could read another way: the request fails, nothing behind it is read.
        failing("LengthsThatDiffer",
                "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 36\r\n"
                "Content-Length: 0\r\n\r\n" +
                    kNext),
        failing("LengthThenCoding",
                "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    kNext),
        failing("CodingThenLength",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n"
                "0\r\n\r\n" +
                    kNext),
        failing("ChunkedInsideAnotherToken",
                "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n" + kNext),
        failing("ChunkedNotFinal",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + kNext),
        failing("ChunkedNotFinalAcrossFields",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"
                "\r\n0\r\n\r\n" +
                    kNext),
        failing("ChunkedTwice",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"),
        failing("ChunkedWithParameter",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n"),
        failing("ChunkedPaddedWithAControl",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\v\r\n\r\n0\r\n\r\n"),
        failing("CodingOnHttp10",
                "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
                "\r\n0\r\n\r\n" +
                    kNext),
        failing("SpaceBeforeColon", "POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello" + kNext),
        failing("TabBeforeColonOfAnyField", "GET / HTTP/1.1\r\nHost\t: x\r\n\r\n" + kNext),
        failing("FramingFieldFolded",
                "GET / HTTP/1.1\r\nHost: x\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
                    kNext),
        failing("ChunkDataNotEndedByLineEnd",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXX\r\n0\r\n\r\n" +
                    kNext,
                {"D:POST / HTTP/1.1 | Transfer-Encoding: chunked ~chunked", "B:abc"}),
        // Limits on what one request's head may buffer.
        ParseCase{"HundredHeaderLines",
                  "GET / HTTP/1.1\r\n" + headerLines(100) + "\r\n",
                  {"D:GET / HTTP/1.1" +
                   [] {
                     // Renders the fields of headerLines(100), X0 to X99. One line more fails in
                     // the next case, so the two together fix the limit at exactly 100.
                     std::string out;
                     for (int i = 0; i < 100; ++i) out += " | X" + std::to_string(i) + ": v";
                     return out;
                   }()}},
        failing("HundredAndOneHeaderLines", "GET / HTTP/1.1\r\n" + headerLines(101) + "\r\n"),
        ParseCase{"HeadAtTheLimit",
                  headOfSize(RequestParser::maxHeadBytes),
                  {"D:GET / HTTP/1.1 | X: " + std::string(RequestParser::maxHeadBytes - 23, 'v')}},
        failing("HeadPastTheLimit", headOfSize(RequestParser::maxHeadBytes + 1)),
        // Blank lines before a request line count toward its head.
        ParseCase{"BlankLinesAndHeadAtTheLimit",
                  "\r\n\n" + headOfSize(RequestParser::maxHeadBytes - 3),
                  {"D:GET / HTTP/1.1 | X: " + std::string(RequestParser::maxHeadBytes - 26, 'v')}},
        failing("BlankLinesAndHeadPastTheLimit",
                "\r\n\n" + headOfSize(RequestParser::maxHeadBytes - 2)),
        failing("OnlyBlankLinesPastTheLimit",
                [] {
                  // Adds 2 bytes at a time until the limit is passed. No request line ever comes,
                  // so the blank lines alone must make the parser fail; skipping them uncounted
                  // would let input of this kind go on without end.
                  std::string lines;
                  while (lines.size() <= RequestParser::maxHeadBytes) lines += "\r\n";
                  return lines;
                }()),
        failing("RequestLineWithoutLineFeedPastTheLimit", "GET /" + std::string(65 * 1024, 'a')),
        failing("HeaderWithoutLineFeedPastTheLimit",
                "GET / HTTP/1.1\r\nX: " + std::string(65 * 1024, 'a')),
        failing("ChunkLineWithoutLineFeedPastTheLimit",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1" +
                    std::string(65 * 1024, ' '),
                {"D:POST / HTTP/1.1 | Transfer-Encoding: chunked ~chunked"})),
    [](const auto& info) { return info.param.name; });

// Strict rules: what is read as the tolerant rules read it, or else a refusal record, delivered
// as the last event, naming what was read of the refused request and its status.
ParseCase strictly(std::string name, std::string input, Events events,
                   ParserState state = ParserState::RequestLine) {
  // A case that the strict rules accept. Pass ParserState::Done when the request is the last one
  // on its connection, as with "Connection: close" or HTTP/1.0 without keep-alive.
  return {std::move(name), std::move(input),    std::move(events), ParseResult::Ok,
          state,           RequestRules::Strict};
}

// A case that the strict rules refuse. Unlike in failing, the last event is the refused request
// itself, ending in "!" and its status, and the state is Failed for a bad request line too.
ParseCase refused(std::string name, std::string input, Events events) {
  return {std::move(name),     std::move(input),    std::move(events), ParseResult::SyntaxFailure,
          ParserState::Failed, RequestRules::Strict};
}

// The strict counterpart of kNext, with the Host field that HTTP/1.1 needs there. Used behind
// requests to show whether parsing goes on after them.
const std::string kHostNext = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kHostNextEvent = "D:GET /next HTTP/1.1 | Host: x";
// A head that is valid under the strict rules, so cases that append a faulty body fail in the body
// and not earlier.
const std::string kChunkedHead =
    "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
// Cases with a faulty chunked body expect this twice: first for the request as delivered when its
// head was complete, then with " !400" added for the refusal.
const std::string kChunkedEvent =
    "D:POST /up HTTP/1.1 | Host: x | Transfer-Encoding: chunked ~chunked";

// A head with one field line `field`.
std::string withField(const std::string& field) {
  // `field` goes in without its line end. It may hold a line end of its own to make two field
  // lines, as in "Content-Length: 1\r\nContent-Length: 2", or a folded one.
  return "GET / HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n";
}

// Strict rules. A refusal shows how far reading got: "GET  HTTP/1.1 !400" has no path because the
// target was not accepted, and "  HTTP/1.1 !414" lacks the method too. A field line that is itself
// refused is left out of the record, while those before it stay. The limit on the request line
// does not count its line end: "GET /" is 5 bytes and " HTTP/1.1" is 9, so maxRequestLineBytes -
// 14 letters make a line of exactly the limit, which passes.
INSTANTIATE_TEST_SUITE_P(
    StrictRequests, RequestParserTest,
    ::testing::Values(
        strictly("Simple", "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + kHostNext,
                 {"D:GET / HTTP/1.1 | Host: x", kHostNextEvent}),
        strictly("Http10NeedsNoHost", "GET / HTTP/1.0\r\n\r\n", {"D:GET / HTTP/1.0"},
                 ParserState::Done),
        strictly("LaterMinorVersion", "GET / HTTP/1.7\r\nHost: x\r\n\r\n",
                 {"D:GET / HTTP/1.7 | Host: x"}),
        // Connection is a list of tokens in any letter case.
        strictly("ConnectionCloseInAnyCase", withField("Connection: Close") + kHostNext,
                 {"D:GET / HTTP/1.1 | Host: x | Connection: Close"}, ParserState::Done),
        strictly("ConnectionListEndingInClose",
                 withField("connection: keep-alive, close") + kHostNext,
                 {"D:GET / HTTP/1.1 | Host: x | connection: keep-alive, close"}, ParserState::Done),
        strictly("Http10WithoutKeepAliveTokenCloses",
                 "GET / HTTP/1.0\r\nConnection: te\r\n\r\n" + kHostNext,
                 {"D:GET / HTTP/1.0 | Connection: te"}, ParserState::Done),
        strictly("Http10KeepAliveTokenGoesOn",
                 "GET / HTTP/1.0\r\nConnection: TE, Keep-Alive\r\n\r\n" + kHostNext,
                 {"D:GET / HTTP/1.0 | Connection: TE, Keep-Alive", kHostNextEvent}),
        strictly("ChunkedWithExtensionAndTrailersDropped",
                 kChunkedHead + "3 ;a=b\r\nabc\r\n0\r\nX-Sum: 1\r\nY:\t2\r\n\r\n" + kHostNext,
                 {kChunkedEvent, "B:abc", "E", kHostNextEvent}),
        strictly("EqualLengths",
                 "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
                 {"D:PUT / HTTP/1.1 | Host: x | Content-Length: 2,2", "B:ab", "E"}),
        // The request line.
        refused("MethodNotAToken", "GE(T / HTTP/1.1\r\nHost: x\r\n\r\n", {"D:GE(T  HTTP/1.1 !400"}),
        refused("TwoSpacesBeforeProtocol", "GET /  HTTP/1.1\r\nHost: x\r\n\r\n",
                {"D:GET   HTTP/1.1 !400"}),
        refused("WordsAfterProtocol", "GET / HTTP/1.1 x\r\nHost: x\r\n\r\n",
                {"D:GET  HTTP/1.1 x !400"}),
        refused("ProtocolNotHttp", "GET / HTTCPCP/1.0\r\n\r\n", {"D:GET  HTTCPCP/1.0 !400"}),
        refused("OtherMajorVersion", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", {"D:GET  HTTP/2.0 !505"}),
        refused("NoSecondSpace", "GET /\r\n\r\n", {"D:  HTTP/1.1 !400"}),
        refused("UndecodableTarget", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                {"D:GET  HTTP/1.1 !400"}),
        refused("RequestLineTooLong",
                "GET /" + std::string(RequestParser::maxRequestLineBytes, 'a') +
                    " HTTP/1.1\r\nHost: x\r\n\r\n",
                {"D:  HTTP/1.1 !414"}),
        refused("RequestLineTooLongWithoutLineFeed",
                "GET /" + std::string(RequestParser::maxRequestLineBytes, 'a'),
                {"D:  HTTP/1.1 !414"}),
        strictly("RequestLineAtTheLimit",
                 "GET /" + std::string(RequestParser::maxRequestLineBytes - 14, 'a') +
                     " HTTP/1.1\r\nHost: x\r\n\r\n",
                 {"D:GET /" + std::string(RequestParser::maxRequestLineBytes - 14, 'a') +
                  " HTTP/1.1 | Host: x"}),
        // Field lines.
        refused("HostMissing", "GET / HTTP/1.1\r\n\r\n", {"D:GET / HTTP/1.1 !400"}),
        refused("HostRepeated", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n",
                {"D:GET / HTTP/1.0 | Host: a | host: b !400"}),
        refused("FoldedLine", withField("X: a\r\n b"), {"D:GET / HTTP/1.1 | Host: x | X: a !400"}),
        refused("NameNotAToken", withField("X Y: a"), {"D:GET / HTTP/1.1 | Host: x !400"}),
        refused("EmptyName", withField(": a"), {"D:GET / HTTP/1.1 | Host: x !400"}),
        refused("ControlInValue", withField(std::string("X: a\0b", 6)),
                {"D:GET / HTTP/1.1 | Host: x !400"}),
        refused("CarriageReturnInValue", withField("X: a\rb"), {"D:GET / HTTP/1.1 | Host: x !400"}),
        refused("HeaderTooLarge",
                "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(RequestParser::maxHeadBytes, 'v') +
                    "\r\n\r\n",
                {"D:GET / HTTP/1.1 | Host: x !431"}),
        refused("TooManyFieldLines", "GET / HTTP/1.1\r\nHost: x\r\n" + headerLines(100) + "\r\n",
                {"D:GET / HTTP/1.1 | Host: x" +
                 [] {
                   // Host takes one of the 100 allowed lines, so X0 to X98 are kept and X99, the
                   // 101st line, brings the 431. That is why this counts to 99 although the input
                   // has 100 such fields.
                   std::string out;
                   for (int i = 0; i < 99; ++i) out += " | X" + std::to_string(i) + ": v";
                   return out;
                 }() +
                 " !431"}),
        refused("AuthorizationEmpty", withField("Authorization:"),
                {"D:GET / HTTP/1.1 | Host: x !400"}),
        // Framing.
        refused("LengthNotDigits", withField("Content-Length: 0x5"),
                {"D:GET / HTTP/1.1 | Host: x !400"}),
        refused("LengthSigned", withField("Content-Length: +5"),
                {"D:GET / HTTP/1.1 | Host: x !400"}),
        refused("LengthList", withField("Content-Length: 5, 5"),
                {"D:GET / HTTP/1.1 | Host: x !400"}),
        refused("LengthEmpty", withField("Content-Length:"), {"D:GET / HTTP/1.1 | Host: x !400"}),
        refused("LengthOverflows", withField("Content-Length: 18446744073709551616"),
                {"D:GET / HTTP/1.1 | Host: x !400"}),
        refused("LengthsThatDiffer", withField("Content-Length: 1\r\nContent-Length: 2"),
                {"D:GET / HTTP/1.1 | Host: x | Content-Length: 1 !400"}),
        refused("LengthAndCoding", withField("Transfer-Encoding: chunked\r\nContent-Length: 0"),
                {"D:GET / HTTP/1.1 | Host: x | Transfer-Encoding: chunked !400"}),
        refused("CodingNotChunked", withField("Transfer-Encoding: gzip"),
                {"D:GET / HTTP/1.1 | Host: x | Transfer-Encoding: gzip !400"}),
        refused("ChunkedNotFinal", withField("Transfer-Encoding: chunked, gzip"),
                {"D:GET / HTTP/1.1 | Host: x !400"}),
        refused("OtherCodingBeforeChunked", withField("Transfer-Encoding: gzip, chunked"),
                {"D:GET / HTTP/1.1 | Host: x | Transfer-Encoding: gzip, chunked !501"}),
        refused("CodingOnHttp10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
                {"D:POST / HTTP/1.0 !400"}),
        refused("ChunkSizeNotHex", kChunkedHead + "zz\r\n\r\n",
                {kChunkedEvent, kChunkedEvent + " !400"}),
        refused("ChunkSizeAfterBlank", kChunkedHead + " 5\r\nhello\r\n0\r\n\r\n",
                {kChunkedEvent, kChunkedEvent + " !400"}),
        refused("ChunkSizeWithWordsAfter", kChunkedHead + "5 x\r\nhello\r\n0\r\n\r\n",
                {kChunkedEvent, kChunkedEvent + " !400"}),
        refused("ChunkSizeOverflows", kChunkedHead + "10000000000000000\r\n",
                {kChunkedEvent, kChunkedEvent + " !400"}),
        refused("ChunkSizeLineEmpty", kChunkedHead + "\r\n",
                {kChunkedEvent, kChunkedEvent + " !400"}),
        refused("ChunkDataNotEndedByLineEnd", kChunkedHead + "3\r\nabcXX\r\n0\r\n\r\n",
                {kChunkedEvent, "B:abc", kChunkedEvent + " !400"}),
        refused("TrailerWithoutColon", kChunkedHead + "0\r\nno colon\r\n\r\n",
                {kChunkedEvent, kChunkedEvent + " !400"})),
    [](const auto& info) { return info.param.name; });

// Body bytes must be passed on without copying. The content length of 11 is split as 5 bytes in
// the first block and 6 in the second, so one piece shares its block with the head and the other
// is a whole block.
TEST(RequestParser, BodyPiecesAreSlicesOfTheReceivedBlock) {
  auto sink = std::make_shared<RecordingSink>(nullptr);
  RequestParser parser(sink, nullptr);
  ReadBuffer buffer;
  std::string head = "PUT / HTTP/1.1\r\nContent-Length: 11\r\n\r\n";
  ByteSequence block(head + "hello");
  buffer.append(block);
  // The 5 bytes at hand go to the sink at once; the parser returns Ok and does not wait for the
  // other 6.
  ASSERT_EQ(parser.parse(buffer), ParseResult::Ok);
  ByteSequence second(std::string(" world"));
  buffer.append(second);
  ASSERT_EQ(parser.parse(buffer), ParseResult::Ok);
  // Asserted, not just expected, because the lines below index into pieces.
  ASSERT_EQ(sink->pieces.size(), 2u);
  // The piece starts right behind the head, at the same address in the received block.
  EXPECT_TRUE(sink->pieces[0].sameStorage(block.slice(head.size())));
  EXPECT_TRUE(sink->pieces[1].sameStorage(second));
  // A parser built without a session still delivers records, with a null session in them.
  EXPECT_EQ(sink->records.at(0)->session, nullptr);
}

// "BAD" has no spaces and is refused as a request line, but that line is already consumed and the
// parser still waits for a request line. Calling parse again therefore reads the next request from
// what is left in the buffer. This holds for the tolerant rules, which are in effect here as no
// rules are passed; a caller that must not go on has to stop at the failure itself.
TEST(RequestParser, MalformedRequestLineLeavesTheRestParseable) {
  auto sink = std::make_shared<RecordingSink>(nullptr);
  RequestParser parser(sink, nullptr);
  ReadBuffer buffer;
  buffer.append(ByteSequence("BAD\r\n" + kNext));
  EXPECT_EQ(parser.parse(buffer), ParseResult::SyntaxFailure);
  EXPECT_TRUE(sink->events.empty());
  EXPECT_EQ(parser.parse(buffer), ParseResult::Ok);
  EXPECT_EQ(sink->events, Events{kNextEvent});
}

// The line "broken" has no colon, and a fault in a header line is final, unlike one in the request
// line. Where the message ends is no longer known, so what follows must not be read as a request.
TEST(RequestParser, AfterFailureLaterBytesAreDropped) {
  auto sink = std::make_shared<RecordingSink>(nullptr);
  RequestParser parser(sink, nullptr);
  ReadBuffer buffer;
  buffer.append(ByteSequence("GET / HTTP/1.1\r\nbroken\r\n\r\n" + kNext));
  EXPECT_EQ(parser.parse(buffer), ParseResult::SyntaxFailure);
  EXPECT_EQ(parser.state(), ParserState::Failed);
  for (int i = 0; i < 3; ++i) {
    buffer.append(ByteSequence(kNext));
    // The failure is reported once. Later calls return Ok while dropping what they are given, so
    // Ok here does not mean that the parser has recovered; state() still tells.
    EXPECT_EQ(parser.parse(buffer), ParseResult::Ok);
    // Emptying the buffer each time keeps a failed connection from piling up bytes. The first
    // round also clears whatever the failing call left behind.
    EXPECT_TRUE(buffer.empty());
  }
  // Neither the broken request nor any of the valid ones sent after it reached the sink.
  EXPECT_TRUE(sink->events.empty());
}

}  // namespace
}  // namespace troupe::http
