/*
 * Checks what response serialisation writes to a connection, and what a message passes to its
 * session when its body is sent piece by piece. Head tests run from a table: each row builds a
 * message, writes it into a recording connection and compares the list of writes, so the
 * boundaries between writes matter as well as the bytes. Later tests call the body framing
 * functions directly, then send pieces through messages attached to a recording session. Several
 * tests also compare storage, which shows that body bytes are passed on without being copied.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "http/http_message.hpp"
#include "http/recording_fakes.hpp"
#include "http/response_serialisation.hpp"

namespace troupe::http {
namespace {

using net::ByteSequence;

using testing::RecordingConnection;
using testing::RecordingSession;
using Writes = std::vector<std::string>;

std::shared_ptr<HttpMessage> okResponse() {
  return HttpMessage::response(HttpStatus::OK);
}

// One row of the head table. It holds a builder instead of a message, so the message is made while
// the test runs and not while the table is registered. Rows that expect no body write leave the
// last field out.
struct HeadCase {
  const char* name;
  std::function<std::shared_ptr<HttpMessage>()> build;
  bool keepAlive;
  HeadOptions options;
  Writes headLines;  // the head, line by line, which goes as one write
  Writes body = {};  // the writes that follow it
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the same namespace
// as HeadCase. Without it, a failure would print the row as raw bytes instead of its name.
void PrintTo(const HeadCase& c, std::ostream* os) {
  *os << c.name;
}

class WriteToTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(WriteToTest, WritesTheHeadWholeThenEachBodyPiece) {
  const auto& c = GetParam();
  RecordingConnection connection;
  ResponseSerialisation::writeHead(*c.build(), connection, c.keepAlive, c.options);
  // Starts with one empty string so that all the head lines join into the first element. The
  // KeepAlive row thus expects exactly two writes, the complete head and "hello"; a head sent in
  // several writes fails even if its bytes are right.
  Writes expected{""};
  for (const auto& line : c.headLines) expected.front() += line;
  expected.insert(expected.end(), c.body.begin(), c.body.end());
  EXPECT_EQ(connection.texts(), expected);
}

std::shared_ptr<HttpMessage> htmlPage() {
  auto m = okResponse();
  m->addHeader("Content-type", "text/html");
  m->addBodyChunk(ByteSequence(std::string("hello")));
  return m;
}

// The empty piece in the middle adds nothing to the length, 2 + 0 + 3 = 5, and must not cause a
// write of its own.
std::shared_ptr<HttpMessage> twoPieces() {
  auto m = okResponse();
  m->addBodyChunk(ByteSequence(std::string("ab")));
  m->addBodyChunk(ByteSequence());
  m->addBodyChunk(ByteSequence::literal("cde"));
  return m;
}

// Declares a length without holding any body, so the head announces 1234 bytes and no body write
// follows it.
std::shared_ptr<HttpMessage> streamed() {
  auto m = okResponse();
  m->addHeader("Content-type", "image/png");
  m->setLength(1234);
  return m;
}

// Setting an empty length differs from never setting one: the head then carries Transfer-Encoding:
// chunked, where an untouched message gets a computed Content-Length.
std::shared_ptr<HttpMessage> chunked() {
  auto m = okResponse();
  m->setLength(std::nullopt);
  return m;
}

// Expected heads follow one order: status line, Connection line if there is one, added headers as
// they were added, the computed length, blank line. The closing lambda turns row names into test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Heads, WriteToTest,
    ::testing::Values(
        HeadCase{"Bare",
                 okResponse,
                 false,
                 {},
                 {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "\r\n"}},
        HeadCase{"KeepAlive",
                 htmlPage,
                 true,
                 {},
                 {"HTTP/1.1 200 OK\r\n", "Connection: keep-alive\r\n",
                  "Content-type: text/html\r\n", "Content-Length: 5\r\n", "\r\n"}, {"hello"}},
        HeadCase{"NotKeepAlive",
                 htmlPage,
                 false,
                 {},
                 {"HTTP/1.1 200 OK\r\n", "Content-type: text/html\r\n", "Content-Length: 5\r\n",
                  "\r\n"}, {"hello"}},
        HeadCase{"Closing",
                 htmlPage,
                 false,
                 {.closing = true},
                 {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "Content-type: text/html\r\n",
                  "Content-Length: 5\r\n", "\r\n"}, {"hello"}},
        // The session never asks for both; keep-alive is what was decided for the request.
        HeadCase{
            "KeepAliveWinsOverClosing",
            okResponse,
            true,
            {.closing = true},
            {"HTTP/1.1 200 OK\r\n", "Connection: keep-alive\r\n", "Content-Length: 0\r\n", "\r\n"}},
        HeadCase{"HeadOnly",
                 htmlPage,
                 true,
                 {.headOnly = true},
                 {"HTTP/1.1 200 OK\r\n", "Connection: keep-alive\r\n",
                  "Content-type: text/html\r\n", "Content-Length: 5\r\n", "\r\n"}},
        HeadCase{"HeadOnlyClosing",
                 htmlPage,
                 false,
                 {.closing = true, .headOnly = true},
                 {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "Content-type: text/html\r\n",
                  "Content-Length: 5\r\n", "\r\n"}},
        HeadCase{"PiecesInOrderEmptySkipped",
                 twoPieces,
                 false,
                 {},
                 {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}, {"ab", "cde"}},
        HeadCase{
            "HostSkippedLowerHostWritten",
            [] {
              auto m = okResponse();
              // Only the exact spelling "Host" is left out of the head; the other two spellings
              // are written as ordinary headers.
              m->addHeader("Host", "a").addHeader("host", "b").addHeader("HOST", "c");
              return m;
            },
            false,
            {},
            {"HTTP/1.1 200 OK\r\n", "host: b\r\n", "HOST: c\r\n", "Content-Length: 0\r\n", "\r\n"}},
        // More lines than a head usually has: every one still goes out whole and in order.
        HeadCase{"ManyHeaderLines",
                 [] {
                   auto m = okResponse();
                   // Adds nine headers, X-a to X-i, which makes a head of 13 lines with the
                   // status, Connection, length and blank lines.
                   for (char c = 'a'; c <= 'i'; ++c) m->addHeader(std::string("X-") + c, "v");
                   m->addBodyChunk(ByteSequence::literal("z"));
                   return m;
                 },
                 true,
                 {},
                 {"HTTP/1.1 200 OK\r\n", "Connection: keep-alive\r\n", "X-a: v\r\n", "X-b: v\r\n",
                  "X-c: v\r\n", "X-d: v\r\n", "X-e: v\r\n", "X-f: v\r\n", "X-g: v\r\n",
                  "X-h: v\r\n", "X-i: v\r\n", "Content-Length: 1\r\n", "\r\n"}, {"z"}},
        HeadCase{"LowerCaseLengthIsNotTheLength",
                 [] {
                   auto m = okResponse();
                   // The length header is matched by exact case, so this one is written as an
                   // ordinary header and the computed length of 2 is still added.
                   m->addHeader("content-length", "9");
                   m->addBodyChunk(ByteSequence::literal("xy"));
                   return m;
                 },
                 false,
                 {},
                 {"HTTP/1.1 200 OK\r\n", "content-length: 9\r\n", "Content-Length: 2\r\n", "\r\n"}, {"xy"}},
        HeadCase{"ExplicitLengthReplacesComputedOne",
                 [] {
                   auto m = okResponse();
                   // With the exact spelling, the line appears once, at the place where it was
                   // added, and no computed length follows X.
                   m->addHeader("Content-Length", "2");
                   // An empty value still produces a line, with the space after the colon kept.
                   m->addHeader("X", "");
                   m->addBodyChunk(ByteSequence::literal("xy"));
                   return m;
                 },
                 false,
                 {},
                 {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "X: \r\n", "\r\n"}, {"xy"}},
        HeadCase{"StreamedHeadOnly",
                 streamed,
                 true,
                 {},
                 {"HTTP/1.1 200 OK\r\n", "Connection: keep-alive\r\n",
                  "Content-type: image/png\r\n", "Content-Length: 1234\r\n", "\r\n"}},
        HeadCase{"StreamedIgnoresHeldChunks",
                 [] {
                   auto m = streamed();
                   // The five held bytes leave the declared length at 1234. This row also sets
                   // headOnly, so it is the length line that tells the two apart.
                   m->addBodyChunk(ByteSequence::literal("never"));
                   return m;
                 },
                 false,
                 {.headOnly = true},
                 {"HTTP/1.1 200 OK\r\n", "Content-type: image/png\r\n", "Content-Length: 1234\r\n",
                  "\r\n"}},
        HeadCase{"Chunked",
                 chunked,
                 false,
                 {},
                 {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}},
        HeadCase{"OtherProtocolAndStatusText",
                 [] {
                   auto m = okResponse();
                   m->protocol = "HTTP/1.0";
                   m->status = 404;
                   // For a response, this field supplies the code and reason in the status line,
                   // so the expected text is the protocol, a space and this string.
                   m->method = "404 Not Found";
                   return m;
                 },
                 false,
                 {},
                 {"HTTP/1.0 404 Not Found\r\n", "Content-Length: 0\r\n", "\r\n"}},
        // A 304 has no body of its own: a length line would claim its 200's was zero.
        HeadCase{"NotModifiedGetsNoComputedLength",
                 [] { return HttpMessage::response(HttpStatus::NotModified); },
                 false,
                 {},
                 {"HTTP/1.1 304 Not Modified\r\n", "\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Write 0 is the head, so the two pieces are writes 1 and 2. Both an owned string and a literal
// must arrive as the same storage that was added.
TEST(WriteTo, BodyPiecesAreTheAddedStorage) {
  auto m = okResponse();
  ByteSequence piece(std::string(100, 'x'));
  ByteSequence fixed = ByteSequence::literal("tail");
  m->addBodyChunk(piece).addBodyChunk(fixed);
  RecordingConnection connection;
  ResponseSerialisation::writeHead(*m, connection, true);
  ASSERT_EQ(connection.writes.size(), 3u);
  EXPECT_TRUE(connection.writes[1].sameStorage(piece));
  EXPECT_TRUE(connection.writes[2].sameStorage(fixed));
}

// GoogleTest builds a new fixture for each test, so the session starts empty, but all records made
// within one test share it.
struct BodyFixture : ::testing::Test {
  std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();

  // An empty length gives a chunked record and a number gives a streamed one. Either way setLength
  // is called, which is what separates these from a buffered message.
  std::shared_ptr<HttpMessage> record(std::optional<std::uint64_t> length) {
    auto m = okResponse();
    m->setLength(length);
    m->session = session;
    return m;
  }
};

// Each piece becomes four writes: size, line break, data, line break. The sizes are 26 = 1A, 32768
// = 8000 and 10 = A, without prefix or leading zeros, and the end marker is a single write.
TEST(BodyFraming, ChunkedPiecesAreFramedWithUpperCaseHex) {
  std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  ByteSequence piece(alphabet);
  RecordingConnection connection;
  std::size_t wire = 0;
  for (const auto& p : {piece, ByteSequence(std::string(32768, 'z')),
                        ByteSequence::literal("0123456789")}) {
    wire += ResponseSerialisation::writeBodyPiece(TransferMode::Chunked, p, connection);
  }
  wire += ResponseSerialisation::writeBodyEnd(TransferMode::Chunked, connection);
  EXPECT_EQ(connection.texts(),
            (Writes{"1A", "\r\n", alphabet, "\r\n", "8000", "\r\n", std::string(32768, 'z'),
                    "\r\n", "A", "\r\n", "0123456789", "\r\n", "0\r\n\r\n"}));
  // Write 2 is the data of the first piece, after its size and line break. The braced list above
  // holds a copy of the piece, so this also relies on copies sharing storage.
  EXPECT_TRUE(connection.writes[2].sameStorage(piece));
  // The returned counts include the framing: 32 + 32776 + 15 for the pieces and 5 for the end
  // marker, 32828 in total.
  std::size_t total = 0;
  for (const auto& w : connection.writes) total += w.size();
  EXPECT_EQ(wire, total);
}

TEST(BodyFraming, StreamedPiecesGoAsTheyAreAndEndWithNothing) {
  ByteSequence piece(std::string("abc"));
  RecordingConnection connection;
  EXPECT_EQ(ResponseSerialisation::writeBodyPiece(TransferMode::Streamed, piece, connection), 3u);
  EXPECT_EQ(ResponseSerialisation::writeBodyEnd(TransferMode::Streamed, connection), 0u);
  ASSERT_EQ(connection.writes.size(), 1u);
  EXPECT_TRUE(connection.writes[0].sameStorage(piece));
}

// The record is chunked, yet the session receives bare "abc" and "def" with no sizes around them.
// Finishing shows up in events but not in writes, hence three events and two writes.
TEST_F(BodyFixture, RecordsHandPiecesToTheirSessionUnframed) {
  auto m = record(std::nullopt);
  ByteSequence first(std::string("abc"));
  ByteSequence second(std::string("def"));
  m->sendBodyChunk(first);
  m->sendBodyChunk(second);
  m->finishBody();
  EXPECT_EQ(session->events, (Writes{"abc", "def", "<finish>"}));
  ASSERT_EQ(session->writes.size(), 2u);
  EXPECT_TRUE(session->writes[0].sameStorage(first));
  EXPECT_TRUE(session->writes[1].sameStorage(second));
}

// In chunked coding a size of zero ends the body, so an empty piece must never reach the framing.
// Both records share the session, and only "ab" may arrive from the two together.
TEST_F(BodyFixture, EmptyPiecesAreSkipped) {
  auto chunkedRecord = record(std::nullopt);
  chunkedRecord->sendBodyChunk(ByteSequence());
  chunkedRecord->sendBodyChunk(ByteSequence::literal("ab"));
  chunkedRecord->sendBodyChunk(ByteSequence::literal(""));
  auto streamedRecord = record(2);
  streamedRecord->sendBodyChunk(ByteSequence());
  EXPECT_EQ(session->events, (Writes{"ab"}));
}

// Covers both conditions for sending: the first message has a session but no streaming length, the
// others have a streaming mode but no session. Sending and finishing must then do nothing.
TEST_F(BodyFixture, BufferedOrSessionlessRecordsSendNothing) {
  auto buffered = okResponse();
  buffered->session = session;
  buffered->sendBodyChunk(ByteSequence::literal("x"));
  buffered->finishBody();

  // Runs once for a chunked record and once for a streamed one. The helper attaches the session,
  // so it has to be cleared again before sending.
  for (auto length : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3}}) {
    auto detached = record(length);
    detached->session = nullptr;
    detached->sendBodyChunk(ByteSequence::literal("x"));
    detached->finishBody();
  }
  EXPECT_TRUE(session->events.empty());
}

}  // namespace
}  // namespace troupe::http
