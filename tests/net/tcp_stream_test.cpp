#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_support.hpp"

namespace troupe::net::testing {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t size, std::size_t seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (seed + i) % 26);
  return bytes;
}

// The server's end of `client`: the test owns both ends, so it can set options on it.
int serverSideOf(const RawClient& client, std::uint16_t serverPort) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in self{};
    sockaddr_in peer{};
    socklen_t selfLength = sizeof self;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    if (self.sin_family == AF_INET && ntohs(self.sin_port) == serverPort &&
        ntohs(peer.sin_port) == client.localPort()) {
      return fd;
    }
  }
  return -1;
}

// ---- receive sizes

struct SizesCase {
  const char* name;
  std::vector<std::size_t> pieces;    // sent one after another, each once the last is handed over
  std::vector<std::size_t> expected;  // sizes of the received calls
};

void PrintTo(const SizesCase& c, std::ostream* os) {
  *os << c.name;
}

class ReceiveSizes : public ListeningFixture, public ::testing::WithParamInterface<SizesCase> {};

TEST_P(ReceiveSizes, GrowOnlyAfterAReceiveFilledAFreshBuffer) {
  listen();
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(acceptStreams(1));
  std::string all;
  for (std::size_t piece : GetParam().pieces) {
    std::string bytes = pattern(piece, all.size());
    all += bytes;
    ASSERT_TRUE(client.send(bytes));
    // Everything is in the server's receive queue before the stream reads any of it, so every
    // receive takes as much as its buffer holds.
    ASSERT_TRUE(client.waitDelivered());
    ASSERT_TRUE(rt.runUntil([&] { return stream(0).bytes.size() == all.size(); }));
  }
  EXPECT_EQ(stream(0).sizes, GetParam().expected);
  EXPECT_EQ(stream(0).bytes, all);
  EXPECT_FALSE(stream(0).badChunks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveSizes,
    ::testing::Values(SizesCase{"FastSender",
                                {64 + 128 + 256 + 512 + 1024 + 2048 + 4096 + 8192 + 16384 + 16384},
                                {64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 16384}},
                      SizesCase{"TenBytesThenMore", {10, 200}, {10, 64, 128, 8}},
                      SizesCase{"MostOfABuffer", {50, 200}, {50, 64, 128, 8}},
                      SizesCase{"Exactly64", {64, 200}, {64, 128, 72}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each connection's first receive is sized by the ones before it on the same listener: it starts
// at the initial size and doubles, up to the acceptor's cap, while first receives fill it.
struct FirstSizesCase {
  const char* name;
  std::vector<std::size_t>
      firsts;  // what each connection sends first, one connection after another
  std::vector<std::size_t> expected;  // the size of each connection's first received call
};

void PrintTo(const FirstSizesCase& c, std::ostream* os) {
  *os << c.name;
}

class FirstReceiveSizes : public ListeningFixture,
                          public ::testing::WithParamInterface<FirstSizesCase> {};

TEST_P(FirstReceiveSizes, FollowWhatEarlierConnectionsFirstSent) {
  listen();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < GetParam().firsts.size(); ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    RawClient& client = *clients.back();
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(acceptStreams(i + 1));
    std::string bytes = pattern(GetParam().firsts[i]);
    ASSERT_TRUE(client.send(bytes));
    ASSERT_TRUE(client.waitDelivered());
    ASSERT_TRUE(rt.runUntil([&] { return stream(i).bytes.size() == bytes.size(); }));
    EXPECT_EQ(stream(i).bytes, bytes);
  }
  std::vector<std::size_t> firsts;
  for (std::size_t i = 0; i < GetParam().firsts.size(); ++i)
    firsts.push_back(stream(i).sizes.at(0));
  EXPECT_EQ(firsts, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstReceiveSizes,
                         ::testing::Values(
                             FirstSizesCase{
                                 "GrowWhileTheyFill", {300, 300, 300, 300}, {64, 128, 256, 300}},
                             FirstSizesCase{"ShortOnesLeaveItAlone", {50, 64, 300}, {50, 64, 128}},
                             FirstSizesCase{"StopAtTheCap",
                                            {5000, 5000, 5000, 5000, 5000, 5000, 5000},
                                            {64, 128, 256, 512, 1024, TcpAcceptor::FirstReadCap,
                                             TcpAcceptor::FirstReadCap}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListeningFixture, AcceptedStreamSeesThePeerAddressAndSendsWithoutDelay) {
  listen();
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  auto text = addressToText(stream(0).peer, false, false);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->host, "127.0.0.1");
  EXPECT_EQ(text->service, std::to_string(client.localPort()));

  int serverSide = serverSideOf(client, port);
  ASSERT_GE(serverSide, 0);
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(::getsockopt(serverSide, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
}

// A stream keeps its peer's address in less room than the system's general record: an IPv6
// one, the longest it takes, must come back whole.
TEST_F(ListeningFixture, AnIpv6PeerAddressComesBackWhole) {
  listen(0, std::chrono::milliseconds::zero(), "::1");
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<std::uint16_t>(port));
  to.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in6 local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  ASSERT_TRUE(acceptStreams(1));
  SocketAddress peer = stream(0).peer;
  ASSERT_EQ(peer.family(), AF_INET6);
  EXPECT_EQ(std::memcmp(peer.ipv6(), &local, sizeof local), 0);
  EXPECT_EQ(numericHost(peer), std::string("::1"));
  ::close(fd);
  ASSERT_TRUE(rt.runUntil([&] { return stream(0).closed == 1; }));
}

// ---- mute and unmute

TEST_F(ListeningFixture, UnmuteHandsOverHeldBytesAtOnceInOrder) {
  listen();
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  s.stream->mute();
  rt.runAll();
  for (const char* piece : {"hello", ", world"}) {
    ASSERT_TRUE(client.send(piece));
    ASSERT_TRUE(client.waitDelivered());
    runFor(50ms);  // the receive completes while muted
  }
  EXPECT_TRUE(s.sizes.empty());

  // The peer sends nothing more: the held bytes must not wait for another receive.
  s.stream->unmute();
  ASSERT_TRUE(rt.runUntil([&] { return !s.sizes.empty(); }, 2s));
  EXPECT_EQ(s.sizes, std::vector<std::size_t>{12});
  EXPECT_EQ(s.bytes, "hello, world");

  ASSERT_TRUE(client.send("!!!"));
  ASSERT_TRUE(rt.runUntil([&] { return s.bytes.size() == 15; }));
  EXPECT_EQ(s.bytes, "hello, world!!!");
  EXPECT_EQ(s.sizes, (std::vector<std::size_t>{12, 3}));
  EXPECT_FALSE(s.badChunks);
}

TEST_F(ListeningFixture, FullBufferWhileMutedIsNotEndOfStream) {
  listen();
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  s.stream->mute();
  rt.runAll();
  std::string bytes = pattern(100);
  ASSERT_TRUE(client.send(bytes));
  client.shutdownSend();
  ASSERT_TRUE(client.waitDelivered());
  runFor(100ms);
  std::string got;
  client.readAvailable(got);
  EXPECT_FALSE(client.ended);  // the stream did not take the full buffer for the peer's end
  EXPECT_EQ(s.closed, 0);
  EXPECT_EQ(s.peerEnded, 0);
  EXPECT_TRUE(s.sizes.empty());

  s.stream->unmute();
  ASSERT_TRUE(readUntil(client, got, [&] { return s.closed == 1 && client.ended; }));
  EXPECT_EQ(s.sizes, (std::vector<std::size_t>{64, 36}));
  EXPECT_EQ(s.bytes, bytes);
  EXPECT_EQ(s.peerEnded, 1);
}

// ---- throttling

TEST_F(ListeningFixture, ThrottlesAtThe33rdUnconfirmedWriteAndReleasesAt15) {
  listen();
  RawClient client(port, {.receiveBuffer = 4096});
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  // A small send buffer keeps every send completion under one write's size, so the unconfirmed
  // count falls one by one and the release point is exact.
  int serverSide = serverSideOf(client, port);
  ASSERT_GE(serverSide, 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(serverSide, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  constexpr std::size_t writes = 40;
  constexpr std::size_t pieceSize = 128 * 1024;
  std::string expected;
  for (std::size_t i = 0; i < writes; ++i) {
    std::string piece(pieceSize, static_cast<char>('A' + i % 26));
    expected += piece;
    s.stream->write(net::ByteSequence(std::move(piece)));
  }
  ASSERT_TRUE(rt.runUntil([&] { return s.throttled == 1; }));
  EXPECT_EQ(s.pendingAtThrottled, 33u);

  std::string got;
  bool releasedEarly = false;
  ASSERT_TRUE(readUntil(
      client, got,
      [&] {
        if (s.unthrottled == 0 && s.stream->pendingWrites() <= 15) releasedEarly = true;
        return got.size() == expected.size();
      },
      60s));
  EXPECT_FALSE(releasedEarly);
  EXPECT_EQ(s.throttled, 1);
  EXPECT_EQ(s.unthrottled, 1);
  EXPECT_EQ(s.pendingAtUnthrottled, 15u);
  EXPECT_EQ(s.sent, static_cast<int>(writes));
  EXPECT_TRUE(got == expected);
}

// ---- graceful close

struct DisposeCase {
  const char* name;
  std::vector<std::string> before;  // written before dispose
  std::vector<std::string> after;   // written after dispose
  std::string expected;             // what the peer reads before the end of stream
  int sentCalls;                    // writes that reached the notify's sent
};

void PrintTo(const DisposeCase& c, std::ostream* os) {
  *os << c.name;
}

class Dispose : public ListeningFixture, public ::testing::WithParamInterface<DisposeCase> {};

TEST_P(Dispose, SendsWhatWasQueuedThenClosesWithoutWaitingForThePeer) {
  listen();
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  for (const std::string& piece : GetParam().before) s.stream->write(net::ByteSequence(piece));
  s.stream->dispose();
  for (const std::string& piece : GetParam().after) s.stream->write(net::ByteSequence(piece));

  // The client keeps its socket open: nothing unread waits from it, so nothing is waited for.
  std::string got;
  ASSERT_TRUE(readUntil(client, got, [&] { return client.ended && s.closed == 1; }));
  EXPECT_EQ(got, GetParam().expected);
  EXPECT_EQ(s.sent, GetParam().sentCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dispose,
    ::testing::Values(
        DisposeCase{"NothingPending", {}, {}, "", 0},
        DisposeCase{"ThreeWritesPending", {"one ", "two ", "three"}, {}, "one two three", 3},
        DisposeCase{"WriteAfterDispose", {}, {"late"}, "", 0},
        // An empty write is no write: no send, no sent call, and no failed-send close.
        DisposeCase{"EmptyWritesSkipped", {"", "x", ""}, {}, "x", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- held sends

TEST_F(ListeningFixture, HeldSendsWaitForSendHeldUnlessTheyFillASendOrTheStreamCloses) {
  listen();
  struct Case {
    const char* name;
    std::size_t pieces;      // writes of 100 bytes made under the hold
    bool sentBeforeRelease;  // the peer has them before sendHeld
  };
  const Case cases[] = {
      {"a few small writes wait", 3, false},
      {"a send's worth goes at once", TcpStream::HoldWrites, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(acceptStreams(log->streams.size() + 1));
    StreamLog& s = *log->streams.back();
    s.stream->holdSends();
    std::string expected;
    for (std::size_t i = 0; i < c.pieces; ++i) {
      expected += pattern(100, i);
      s.stream->write(net::ByteSequence(pattern(100, i)));
    }
    runFor(50ms);
    std::string got;
    client.readAvailable(got);
    EXPECT_EQ(got.size(), c.sentBeforeRelease ? expected.size() : 0u);
    s.stream->sendHeld();
    ASSERT_TRUE(readUntil(client, got, [&] { return got.size() >= expected.size(); }));
    EXPECT_EQ(got, expected);
  }

  // A hold never outlives the connection: closing sends what it kept back.
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(log->streams.size() + 1));
  StreamLog& s = *log->streams.back();
  s.stream->holdSends();
  s.stream->write(net::ByteSequence(std::string("last words")));
  s.stream->dispose();
  std::string got;
  ASSERT_TRUE(readUntil(client, got, [&] { return client.ended; }));
  EXPECT_EQ(got, "last words");
}

// Pieces a body may follow wait a turn of the flush for it, so that the two share a send; a whole
// answer goes at the flush's first turn.
TEST_F(ListeningFixture, AWholeAnswerIsSentWithoutWaitingForWritesBehindIt) {
  listen();
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "writeWhole" : "writeAll");
    RawClient client(port);
    ASSERT_TRUE(acceptStreams(log->streams.size() + 1));
    StreamLog& s = *log->streams.back();
    rt.runAll();  // nothing left over from the accept
    std::vector<net::ByteSequence> pieces{net::ByteSequence(std::string("head|")),
                                          net::ByteSequence(std::string("body"))};
    if (whole) {
      s.stream->writeWhole(std::move(pieces));
    } else {
      s.stream->writeAll(std::move(pieces));
    }
    // The write's turn and the flush's first.
    ASSERT_EQ(rt.step(), 1u);
    ASSERT_EQ(rt.step(), 1u);
    std::string got;
    for (int i = 0; i < 20 && got.size() < 9; ++i) {
      std::this_thread::sleep_for(5ms);
      client.readAvailable(got);
    }
    EXPECT_EQ(got, whole ? "head|body" : "");
    ASSERT_TRUE(readUntil(client, got, [&] { return got.size() >= 9; }));
    EXPECT_EQ(got, "head|body");
  }
}

// ---- runs of a file

// A file of `bytes` for runs to be sent from; the descriptor closes with the last holder.
std::shared_ptr<int> fileWith(const std::string& bytes) {
  char name[] = "/tmp/stream-run-XXXXXX";
  int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  ::unlink(name);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
}

net::ByteSequence run(const std::shared_ptr<int>& file, std::uint64_t offset, std::size_t size) {
  return net::ByteSequence::inFile(file, *file, offset, size);
}

TEST_F(ListeningFixture, RunsOfAFileGoOutInOrderAmongOtherWrites) {
  listen();
  // A reader with a small buffer, so that the socket fills and the sends from the file wait.
  RawClient client(port, {.receiveBuffer = 4096});
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  const std::string content = pattern(3 << 20, 5);
  auto file = fileWith(content);
  s.stream->write(net::ByteSequence(std::string("head|")));
  s.stream->write(run(file, 0, 1 << 20));
  s.stream->write(run(file, 1 << 20, 1 << 20));  // adjacent: may share one send
  s.stream->write(net::ByteSequence(std::string("|middle|")));
  s.stream->write(run(file, 5, 100).slice(10, 50));
  s.stream->write(run(file, 2 << 20, 1 << 20));
  s.stream->write(net::ByteSequence(std::string("|tail")));
  std::string expected = "head|" + content.substr(0, 2 << 20) + "|middle|" +
                         content.substr(15, 50) + content.substr(2 << 20) + "|tail";
  std::string got;
  ASSERT_TRUE(readUntil(client, got, [&] { return got.size() >= expected.size(); }));
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(s.closed, 0);
  EXPECT_EQ(s.stream->pendingWrites(), 0u);
}

TEST_F(ListeningFixture, ARunPastTheEndOfItsFileClosesTheConnection) {
  listen();
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  const std::string content = pattern(1000);
  auto file = fileWith(content);
  // The file is shorter than the run announced: the bytes it has go out, then the body cannot
  // be completed and the connection ends.
  s.stream->write(run(file, 0, 5000));
  std::string got;
  ASSERT_TRUE(readUntil(client, got, [&] { return client.ended; }));
  EXPECT_EQ(got, content);
  ASSERT_TRUE(rt.runUntil([&] { return s.closed == 1; }));
}

TEST_F(ListeningFixture, CloseInsideReceivedStopsWritingAndReadingAndClosesAtOnce) {
  listen();
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  s.onReceived = [](TcpStream& stream) {
    stream.close();
    stream.write(net::ByteSequence(std::string("dropped")));
  };
  ASSERT_TRUE(client.send("a"));
  std::string got;
  ASSERT_TRUE(readUntil(client, got, [&] { return client.ended && s.closed == 1; }));
  EXPECT_EQ(got, "");
  EXPECT_EQ(s.bytes, "a");
}

// ---- input after the decision to close

TEST_F(ListeningFixture, InputAfterEndInputIsNeverHandedOverAndWritesStillGo) {
  listen();
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  s.onReceived = [](TcpStream& stream) { stream.endInput(); };
  ASSERT_TRUE(client.send("first"));
  ASSERT_TRUE(rt.runUntil([&] { return s.bytes == "first"; }));
  ASSERT_TRUE(client.send("later"));
  ASSERT_TRUE(client.waitDelivered());
  runFor(50ms);
  s.stream->write(net::ByteSequence(std::string("answer")));
  std::string got;
  ASSERT_TRUE(readUntil(client, got, [&] { return got == "answer"; }));
  EXPECT_EQ(s.bytes, "first");
  EXPECT_EQ(s.closed, 0);
  s.stream->dispose();
  client.shutdownSend();
  ASSERT_TRUE(readUntil(client, got, [&] { return client.ended && s.closed == 1; }));
  EXPECT_EQ(got, "answer");
  EXPECT_EQ(s.bytes, "first");
}

// Input unread at the close is discarded behind our end of stream, so that closing does not reset
// the connection under the answer; the peer gets at most DrainTime or DrainBytes of that.
struct DrainCase {
  const char* name;
  std::size_t floodBytes;  // sent by the client after the close (0: it sends nothing more)
  bool peerEnds;           // the client shuts down its sending direction after reading the end
  bool stopping;           // the server is stopping
  std::chrono::milliseconds bound;  // the stream has closed by then
};

void PrintTo(const DrainCase& c, std::ostream* os) {
  *os << c.name;
}

class Drain : public ListeningFixture, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(Drain, UnreadInputIsDiscardedBehindTheAnswerForABoundedTime) {
  const DrainCase& c = GetParam();
  listen();
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  s.onReceived = [](TcpStream& stream) { stream.endInput(); };
  ASSERT_TRUE(client.send("request"));
  ASSERT_TRUE(rt.runUntil([&] { return s.bytes == "request"; }));
  ASSERT_TRUE(client.send("unread"));
  ASSERT_TRUE(client.waitDelivered());
  if (c.stopping) s.stream->serverStopping();
  s.stream->write(net::ByteSequence(std::string("answer")));
  s.stream->dispose();

  std::string flood(16 * 1024, 'f');
  std::size_t flooded = 0;
  std::string got;
  bool closed = readUntil(
      client, got,
      [&] {
        if (client.ended && c.peerEnds) client.shutdownSend();
        if (flooded < c.floodBytes) {
          ssize_t n = ::send(client.fd(), flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) flooded += static_cast<std::size_t>(n);
        }
        return s.closed == 1;
      },
      c.bound);
  EXPECT_TRUE(closed) << "open after " << c.bound.count() << " ms";
  EXPECT_TRUE(got.empty() || got == "answer") << got;
  EXPECT_EQ(s.bytes, "request");
  if (c.peerEnds) {
    EXPECT_EQ(got, "answer");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Drain,
    ::testing::Values(
        // The peer reads the answer and ends its stream: closed then, at once.
        DrainCase{"PeerEndsAfterTheAnswer", 0, true, false, 1000ms},
        // A peer that keeps its socket and sends nothing more: closed after DrainTime.
        DrainCase{"SilentPeer", 0, false, false, TcpStream::DrainTime + 2000ms},
        // A peer that keeps sending: closed once DrainBytes are discarded.
        DrainCase{"FloodingPeer", 1 << 20, false, false, TcpStream::DrainTime + 2000ms},
        // While the server stops, a drain is short.
        DrainCase{"SilentPeerWhileStopping", 0, false, true, 1000ms}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the peer's end of stream

TEST_F(ListeningFixture, PeerEndClosesOnceQueuedWritesAreDoneByDefault) {
  listen();
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  s.stream->write(net::ByteSequence(std::string("queued")));
  client.shutdownSend();
  std::string got;
  ASSERT_TRUE(readUntil(client, got, [&] { return client.ended && s.closed == 1; }));
  EXPECT_EQ(got, "queued");
  EXPECT_EQ(s.peerEnded, 1);
  s.stream->write(net::ByteSequence(std::string("after")));
  rt.runAll();
  EXPECT_EQ(s.sent, 1);
}

TEST_F(ListeningFixture, PeerEndKeepsWritingUntilDisposeWhenTheNotifyAsks) {
  log->keepWritingAfterPeerEnd = true;
  listen();
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  client.shutdownSend();
  ASSERT_TRUE(rt.runUntil([&] { return s.peerEnded == 1; }));
  runFor(50ms);
  EXPECT_EQ(s.closed, 0);

  // The answer to a request received before the peer's end still reaches it.
  s.stream->write(net::ByteSequence(std::string("answer")));
  std::string got;
  ASSERT_TRUE(readUntil(client, got, [&] { return got == "answer"; }));
  runFor(50ms);
  client.readAvailable(got);
  EXPECT_FALSE(client.ended);

  s.stream->write(net::ByteSequence(std::string(" and more")));
  s.stream->dispose();
  ASSERT_TRUE(readUntil(client, got, [&] { return client.ended && s.closed == 1; }));
  EXPECT_EQ(got, "answer and more");
  EXPECT_EQ(s.bytes, "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(ListeningFixture, PeerEndWhileMutedIsReportedOnlyAfterTheHeldBytes) {
  log->keepWritingAfterPeerEnd = true;
  listen();
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  s.stream->mute();
  runFor(20ms);
  ASSERT_TRUE(client.send("held request"));
  client.shutdownSend();
  runFor(100ms);
  // The end of the stream waits behind the bytes that are held.
  EXPECT_EQ(s.peerEnded, 0);
  EXPECT_EQ(s.bytes, "");
  s.onReceived = [&](TcpStream&) { EXPECT_EQ(s.peerEnded, 0); };
  s.stream->unmute();
  ASSERT_TRUE(rt.runUntil([&] { return s.peerEnded == 1; }));
  EXPECT_EQ(s.bytes, "held request");
  EXPECT_EQ(s.closed, 0);
  s.stream->dispose();
  ASSERT_TRUE(rt.runUntil([&] { return s.closed == 1; }));
}

// ---- hard close

TEST_F(ListeningFixture, PeerResetWhileMutedWithAFullBufferIsNoticed) {
  listen();
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  s.stream->mute();
  rt.runAll();
  ASSERT_TRUE(client.send(pattern(1000)));  // more than the first buffer holds
  ASSERT_TRUE(client.waitDelivered());
  runFor(50ms);
  EXPECT_EQ(s.closed, 0);
  client.reset();
  ASSERT_TRUE(rt.runUntil([&] { return s.closed == 1; }, 2s));
  EXPECT_TRUE(s.sizes.empty());
}

TEST_F(ListeningFixture, PeerResetMidTransferClosesOnceAndLeavesNoDescriptor) {
  listen();
  int before = openDescriptors();
  {
    RawClient client(port, {.receiveBuffer = 4096});
    ASSERT_TRUE(acceptStreams(1));
    StreamLog& s = stream(0);
    ASSERT_TRUE(client.send("request"));
    for (int i = 0; i < 8; ++i) s.stream->write(net::ByteSequence(pattern(1 << 20, i)));
    runFor(50ms);  // sends are outstanding, the peer reads nothing
    client.reset();
    // Whichever outstanding operation learns of the reset first closes hard; the stream keeps
    // its subscription until the other one has completed too, then lets it go.
    ASSERT_TRUE(rt.runUntil([&] { return s.closed == 1; }));
    ASSERT_TRUE(rt.runUntil([&] { return rt.noisyCount() == 1; }));
    runFor(50ms);
    EXPECT_EQ(s.closed, 1);
    EXPECT_EQ(s.bytes, "request");
    s.stream->write(net::ByteSequence(std::string("after")));
    rt.runAll();
    EXPECT_EQ(s.sent, 8);
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace troupe::net::testing
