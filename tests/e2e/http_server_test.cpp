/*
 * Drives a running server over real sockets and checks what a client would see: the bytes of the
 * answers, whether the connection ends, what the server prints and how it exits. Files go into the
 * tree first, then the server starts, then raw clients, one-shot exchanges or curl send requests.
 * Most tests compare against one exact response for a five-byte file, so a changed header or
 * header order fails several of them together.
 */
#include "e2e/server_fixture.hpp"

#include <csignal>
#include <string>

namespace troupe::testing {
namespace {

class HttpServerTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree.file("a.txt", "hello");
    tree.file("docs/x.html", "<p>x</p>");
    startServer();
  }
};

const std::string helloResponse =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-type: text/plain\r\n"
    "Content-Length: 5\r\n\r\nhello";

TEST_F(HttpServerTest, AnswersAFileWithExactBytesAndPrintsItsPath) {
  // Starts at the opposite of the expected value, so the check below fails if the exchange leaves
  // it unset.
  bool closed = true;
  EXPECT_EQ(exchange("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", &closed), helloResponse);
  EXPECT_FALSE(closed);  // kept alive
  EXPECT_TRUE(server->waitForOutput("\n/a.txt\n"));
}

TEST_F(HttpServerTest, ConnectionHandlingFollowsTheRequest) {
  struct Case {
    std::string request;
    std::string connectionLine;
    bool closes;
  };
  // HTTP/1.0 closes by default and HTTP/1.1 stays open; the second and third rows show a
  // Connection header overriding each default.
  const Case cases[] = {
      {"GET /a.txt HTTP/1.0\r\n\r\n", "Connection: close\r\n", true},
      {"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "Connection: keep-alive\r\n",
       false},
      {"GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n", "Connection: close\r\n", true},
      {"GET /a.txt HTTP/1.1\r\n\r\n", "Connection: keep-alive\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    bool closed = false;
    std::string got = exchange(c.request, &closed);
    EXPECT_NE(got.find(c.connectionLine), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 5), "hello");
    EXPECT_EQ(closed, c.closes);
  }
}

TEST_F(HttpServerTest, PipelinedRequestsGetTheirResponsesInOrder) {
  // The missing file comes last and must still get an error text, in its turn.
  std::string three = "GET /a.txt HTTP/1.1\r\n\r\nGET /docs/x.html HTTP/1.1\r\n\r\n"
                      "GET /missing HTTP/1.1\r\n\r\n";
  std::string got = exchange(three);
  auto first = got.find("hello");
  auto second = got.find("<p>x</p>");
  auto third = got.find("Error opening file");
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(second, std::string::npos) << got;
  ASSERT_NE(third, std::string::npos) << got;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(HttpServerTest, ManyPipelinedRequestsInOneBlockAreAllAnswered) {
  std::string many;
  // 50 requests of 23 bytes make 1150 bytes, handed over in one call.
  for (int i = 0; i < 50; ++i) many += "GET /a.txt HTTP/1.1\r\n\r\n";
  std::string got = exchange(many);
  std::size_t count = 0;
  for (std::size_t at = 0; (at = got.find(helloResponse, at)) != std::string::npos; ++count) {
    // Steps past the whole match, so the next search can't count the same response twice.
    at += helloResponse.size();
  }
  EXPECT_EQ(count, 50u);
}

TEST_F(HttpServerTest, MalformedRequestsCloseWithoutAByte) {
  // In turn: a request line without its parts, a header line without a colon, and a percent escape
  // whose digits aren't hexadecimal.
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET /a.txt HTTP/1.1\r\nNo colon here\r\n\r\n",
                          "GET /a%zz HTTP/1.1\r\n\r\n"}) {
    bool closed = false;
    EXPECT_EQ(exchange(bad, &closed), "") << bad;
    EXPECT_TRUE(closed) << bad;
  }
}

TEST_F(HttpServerTest, PeerHalfCloseStillGetsItsAnswer) {
  RawClient c(port);
  c.send("GET /a.txt HTTP/1.1\r\n\r\nGET /a.txt HTTP/1.1\r\n\r\n");
  c.shutdownSend();
  bool closed = false;
  // Both answers say keep-alive, yet the connection ends after them because the client can send
  // nothing more.
  EXPECT_EQ(c.readAll(&closed), helloResponse + helloResponse);
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, CurlReusesTheConnectionAndHeadHasNoBody) {
  // curl writes its connection messages to stderr, so 2>&1 is needed to find them in the captured
  // text.
  std::string verbose = run("curl -sv " + url("/a.txt") + " " + url("/a.txt") + " 2>&1");
  EXPECT_NE(verbose.find("Re-using existing connection"), std::string::npos) << verbose;
  auto first = verbose.find("hello");
  ASSERT_NE(first, std::string::npos) << verbose;
  EXPECT_NE(verbose.find("hello", first + 5), std::string::npos) << verbose;

  std::string head = run("curl -sI --max-time 5 " + url("/a.txt"));
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("hello"), std::string::npos) << head;

  // A HEAD then a GET on one connection: the HEAD carries no body bytes to confuse the GET.
  std::string both = exchange("HEAD /a.txt HTTP/1.1\r\n\r\nGET /a.txt HTTP/1.1\r\n\r\n");
  // Dropping the 5 bytes of "hello" leaves the headers and blank line, with Content-Length still
  // 5.
  std::string headOnly = helloResponse.substr(0, helloResponse.size() - 5);
  EXPECT_EQ(both, headOnly + helloResponse);
}

TEST_F(HttpServerTest, IdleConnectionsCloseOnSigtermAndTheServerExitsCleanly) {
  RawClient a(port), b(port);
  a.send("GET /a.txt HTTP/1.1\r\n\r\n");
  b.send("GET /a.txt HTTP/1.1\r\n\r\n");
  // Reading exactly one response leaves the connection idle before the signal, so any byte read
  // later would be an unexpected one.
  EXPECT_EQ(a.readBytes(helloResponse.size()), helloResponse);
  EXPECT_EQ(b.readBytes(helloResponse.size()), helloResponse);
  server->signal(SIGTERM);
  bool closedA = false, closedB = false;
  EXPECT_EQ(a.readAll(&closedA), "");
  EXPECT_EQ(b.readAll(&closedB), "");
  EXPECT_TRUE(closedA);
  EXPECT_TRUE(closedB);
  a.shutdownSend();
  b.shutdownSend();
  EXPECT_EQ(server->waitExit(), 0);
  const std::string& out = server->output();
  EXPECT_EQ(out.substr(out.size() - 10), "Shutdown.\n") << out;
}

// Has no SetUp, since its test must write the large file before starting the server.
class DownloadTest : public ServerFixture {};

TEST_F(DownloadTest, SigtermDuringADownloadLetsItComplete) {
  std::string big(8 << 20, '\0');
  // The pattern repeats every 23 bytes, which doesn't divide a power of two: losing a 4096-byte
  // block shifts the letters by 2 (4096 % 23), so the comparison notices it.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  tree.file("big.bin", big);
  startServer();
  RawClient c(port);
  c.send("GET /big.bin HTTP/1.1\r\n\r\n");
  // Takes only the start of the 8 MiB answer, so over 8 million bytes are still unread when the
  // signal is sent.
  std::string got = c.readBytes(100'000);
  server->signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bool closed = false;
  got += c.readAll(&closed);
  EXPECT_TRUE(closed);
  c.shutdownSend();  // as a client does on seeing the server's end
  auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // The 4 is the length of the blank-line marker that `body` points at.
  EXPECT_EQ(got.size() - body - 4, big.size());
  EXPECT_TRUE(got.compare(body + 4, std::string::npos, big) == 0);
  EXPECT_EQ(server->waitExit(), 0);
}

}  // namespace
}  // namespace troupe::testing
