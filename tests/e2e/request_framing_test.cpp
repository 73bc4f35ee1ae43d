// Requests whose framing a front end could read another way, and the strict reading of --web:
// raw bytes against the built program, in both modes.

#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/server_fixture.hpp"
#include "support/combined_log.hpp"

namespace troupe::testing {
namespace {

using namespace std::chrono_literals;

const std::string kHidden = "GET /sub/a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kHiddenBody = "hidden-marker";
const std::string kFirst = "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";

// The status line of each response in `raw`, in order: each head, then as many body bytes as
// its Content-Length says.
std::vector<std::string> statusLines(std::string_view raw) {
  std::vector<std::string> out;
  while (!raw.empty()) {
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      out.push_back("partial: " + std::string(raw));
      break;
    }
    std::string_view head = raw.substr(0, end + 2);
    out.emplace_back(head.substr(0, head.find("\r\n")));
    std::uint64_t length = 0;
    std::size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string_view::npos) at = head.find("\r\nContent-length: ");
    if (at != std::string_view::npos) length = std::stoull(std::string(head.substr(at + 18, 20)));
    raw.remove_prefix(std::min<std::size_t>(raw.size(), end + 4 + length));
  }
  return out;
}

using Lines = std::vector<std::string>;

class FramingTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree.file("small.txt", "small\n");
    tree.file("sub/a.txt", kHiddenBody);
  }
};

struct SmugglingCase {
  const char* name;
  std::string request;         // sent after kFirst, with kHidden behind it
  bool strictReadsIt = false;  // --web reads this framing one way only, and answers it
};

// Every one would let a second request ride inside the first one's body, or the first inside
// another's, if a front end and this server ended the request at different bytes.
const SmugglingCase smuggling[] = {
    {"lengths that differ",
     "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 36\r\nContent-Length: 0\r\n\r\n"},
    {"coding then length",
     "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n"
     "\r\n0\r\n\r\n"},
    {"length then coding",
     "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n"
     "\r\n0\r\n\r\n"},
    {"chunked inside another token",
     "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n"},
    {"chunked not final",
     "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"},
    {"space before the colon", "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length : 0\r\n\r\n"},
    {"coding on HTTP/1.0",
     "POST /small.txt HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n"
     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"folded coding",
     "GET /small.txt HTTP/1.1\r\nHost: x\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"chunk data without its line end",
     "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     "3\r\nabcXX\r\n0\r\n\r\n"},
    // Read as a request line, this trailer asks for the hidden file.
    {"trailer field",
     "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\nX: /sub/a.txt HTTP/1.1\r\n\r\n",
     true},
};

// Sends kFirst, the case, then kHidden in one piece; what came back and whether it closed.
struct Seen {
  Lines statuses;
  bool closed = false;
  bool hiddenServed = false;
};

Seen sendSmuggled(int port, const std::string& request) {
  RawClient client(port, 1500ms);
  EXPECT_TRUE(client.connected());
  client.send(kFirst + request + kHidden);
  Seen seen;
  std::string raw = client.readAll(&seen.closed);
  seen.statuses = statusLines(raw);
  seen.hiddenServed = raw.find(kHiddenBody) != std::string::npos;
  return seen;
}

TEST_F(FramingTest, DefaultModeClosesOnFramingReadTwoWaysAfterWhatWasOwed) {
  startServer();
  for (const auto& c : smuggling) {
    SCOPED_TRACE(c.name);
    Seen seen = sendSmuggled(port, c.request);
    EXPECT_EQ(seen.statuses, Lines{"HTTP/1.1 200 OK"});
    EXPECT_TRUE(seen.closed);
    EXPECT_FALSE(seen.hiddenServed);
  }
  server->signal(SIGTERM);
  server->waitExit();
  EXPECT_EQ(server->output().find("/sub/a.txt"), std::string::npos) << server->output();
}

TEST_F(FramingTest, WebModeRefusesFramingReadTwoWaysWith400ThenCloses) {
  startServer({"--web"});
  for (const auto& c : smuggling) {
    SCOPED_TRACE(c.name);
    Seen seen = sendSmuggled(port, c.request);
    if (c.strictReadsIt) {
      // The trailer is read and dropped, as a front end reads it: the POST is answered, and the
      // request after it is a request in its own right, nothing hidden.
      EXPECT_EQ(seen.statuses,
                (Lines{"HTTP/1.1 200 OK", "HTTP/1.1 405 Method Not Allowed", "HTTP/1.1 200 OK"}));
      continue;
    }
    EXPECT_EQ(seen.statuses, (Lines{"HTTP/1.1 200 OK", "HTTP/1.1 400 Bad Request"}));
    EXPECT_TRUE(seen.closed);
    EXPECT_FALSE(seen.hiddenServed);
  }
  server->signal(SIGTERM);
  server->waitExit();
  // Printed once: the request after the trailer.
  const std::string& out = server->output();
  ASSERT_NE(out.find("/sub/a.txt"), std::string::npos) << out;
  EXPECT_EQ(out.find("/sub/a.txt"), out.rfind("/sub/a.txt")) << out;
}

// A request whose body fails gets no answer, even when the head arrived, and the handler had
// answered it, well before the bad chunk line.
TEST_F(FramingTest, RequestWhoseChunkedBodyFailsIsNeverAnswered) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string bodies[] = {"FFFFFFFFFFFFFFFFF\r\n", "\r\n"};
  for (bool web : {false, true}) {
    startServer(web ? std::vector<std::string>{"--web"} : std::vector<std::string>{});
    for (const auto& body : bodies) {
      for (bool split : {false, true}) {
        SCOPED_TRACE(std::string(web ? "--web " : "") + (split ? "split " : "whole ") + body);
        RawClient client(port, 1500ms);
        ASSERT_TRUE(client.connected());
        if (split) {
          client.send(head);
          std::this_thread::sleep_for(200ms);
          client.send(body);
        } else {
          client.send(head + body);
        }
        bool closed = false;
        std::string raw = client.readAll(&closed);
        EXPECT_EQ(statusLines(raw), web ? Lines{"HTTP/1.1 400 Bad Request"} : Lines{}) << raw;
        EXPECT_TRUE(closed);
      }
    }
    server->signal(SIGTERM);
    ASSERT_TRUE(server->waitExit());
  }
}

struct StrictCase {
  const char* name;
  std::string request;
  const char* statusLine;
};

std::string withHead(const std::string& fields) {
  return "GET /small.txt HTTP/1.1\r\n" + fields + "\r\n";
}

TEST_F(FramingTest, WebModeAnswersEachRefusalWithItsStatusThenCloses) {
  const StrictCase cases[] = {
      {"length not digits", withHead("Host: x\r\nContent-Length: 0x5\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {"host missing", withHead(""), "HTTP/1.1 400 Bad Request"},
      {"host repeated", withHead("Host: x\r\nHost: y\r\n"), "HTTP/1.1 400 Bad Request"},
      {"undecodable target", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"header without colon", withHead("Host: x\r\nno colon\r\n"), "HTTP/1.1 400 Bad Request"},
      {"request line over 8 KiB",
       "GET /" + std::string(8 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"head over 64 KiB", withHead("Host: x\r\nX: " + std::string(64 * 1024, 'v') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"unknown transfer coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"other major version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported"},
  };
  startServer({"--web"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    std::string raw = exchange(kFirst + c.request + kFirst, &closed, 1500ms);
    EXPECT_EQ(statusLines(raw), (Lines{"HTTP/1.1 200 OK", c.statusLine})) << raw;
    EXPECT_NE(raw.find(std::string(c.statusLine).substr(9) + "</h1>"), std::string::npos);
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(closed);
  }
}

// Connection is a token list in any letter case under --web, and matched exactly by default.
TEST_F(FramingTest, ConnectionTokensCloseOnlyUnderWeb) {
  const std::string values[] = {"Close", "keep-alive, close"};
  for (bool web : {false, true}) {
    startServer(web ? std::vector<std::string>{"--web"} : std::vector<std::string>{});
    for (const auto& value : values) {
      SCOPED_TRACE(std::string(web ? "--web " : "") + value);
      bool closed = false;
      std::string raw =
          exchange(withHead("Host: x\r\nConnection: " + value + "\r\n") + kFirst, &closed, 1000ms);
      EXPECT_EQ(closed, web);
      EXPECT_EQ(statusLines(raw).size(), web ? 1u : 2u) << raw;
    }
    server->signal(SIGTERM);
    ASSERT_TRUE(server->waitExit());
  }
}

// The size field is the answer's body, however large the request's.
TEST_F(FramingTest, LoggedSizeIsTheResponseBodyNotTheRequestBody) {
  startServer({"--log", "-"});
  {
    RawClient client(port);
    client.send(
        "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n"
        "Connection: close\r\n\r\n" +
        std::string(20000, 'b'));
    bool closed = false;
    std::string raw = client.readAll(&closed);
    EXPECT_EQ(statusLines(raw), Lines{"HTTP/1.1 200 OK"});
    EXPECT_TRUE(closed);
  }
  server->signal(SIGTERM);
  ASSERT_TRUE(server->waitExit());
  std::vector<CombinedLine> logged;
  std::istringstream lines(server->output());
  for (std::string line; std::getline(lines, line);) {
    if (auto fields = parseCombined(line)) logged.push_back(*fields);
  }
  ASSERT_EQ(logged.size(), 1u) << server->output();
  EXPECT_EQ(logged[0].request, "POST /small.txt HTTP/1.1");
  EXPECT_EQ(logged[0].status, "200");
  EXPECT_EQ(logged[0].bytes, "6");
}

}  // namespace
}  // namespace troupe::testing
