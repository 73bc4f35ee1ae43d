#include "net/tls_connection_notify.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "net/net_test_support.hpp"
#include "net/tls_context.hpp"
#include "net/tls_handshaker.hpp"
#include "runtime/worker_pool.hpp"
#include "support/tls_client.hpp"
#include "support/tls_material.hpp"

namespace troupe::net::testing {
namespace {

using namespace std::chrono_literals;
using troupe::testing::TlsClient;
using troupe::testing::TlsMaterial;
using troupe::testing::TlsTrust;

std::string pattern(std::size_t size, std::size_t seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + (seed + i * 7) % 53);
  return bytes;
}

/// Gives every connection a RecordingNotify wrapped in TLS; with `withoutSessions` the wrapper
/// gets no context, so it has no session, as when the library cannot make one.
class TlsRecordingListen final : public ListenNotify {
 public:
  TlsRecordingListen(std::shared_ptr<ListenLog> log, std::shared_ptr<const TlsContext> context,
                     bool withoutSessions)
      : plain_(std::move(log)), context_(std::move(context)), withoutSessions_(withoutSessions) {}

  void notListening(TcpAcceptor& a) override { plain_.notListening(a); }
  void listening(TcpAcceptor& a) override { plain_.listening(a); }
  std::unique_ptr<ConnectionNotify> connected(TcpAcceptor& a) override {
    return std::make_unique<TlsConnectionNotify>(withoutSessions_ ? nullptr : context_,
                                                 plain_.connected(a));
  }
  void closed(TcpAcceptor& a) override { plain_.closed(a); }

 private:
  RecordingListen plain_;
  std::shared_ptr<const TlsContext> context_;
  bool withoutSessions_;
};

class TlsStreamTest : public ListeningFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(material.made());
    auto loaded = TlsContext::load(material.certificate(), material.key());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const TlsContext>>(loaded))
        << std::get<std::string>(loaded);
    context = std::get<std::shared_ptr<const TlsContext>>(loaded);
  }

  // Receives of at most `maxReadSize` bytes: a small one splits every record across hand-overs.
  void listenTls(std::size_t maxReadSize = 16384, bool withoutSessions = false) {
    acceptor =
        TcpAcceptor::create(rt, std::make_unique<TlsRecordingListen>(log, context, withoutSessions),
                            "127.0.0.1", "0", 0, 1, maxReadSize);
    ASSERT_TRUE(rt.runUntil([&] { return log->listening == 1; }));
    port = log->address.port();
  }

  void TearDown() override {
    ListeningFixture::TearDown();
    // A handshake step's answer may have been handled while its helper thread is still leaving
    // the runtime's mailbox; the runtime must outlive that.
    TlsHandshaker::ofThisThread().waitIdle();
  }

  // Runs the runtime until the client's thread has finished.
  bool runUntilDone(std::atomic<bool>& done) {
    return rt.runUntil([&] { return done.load(); }, 20s);
  }

  TlsMaterial material;
  std::shared_ptr<const TlsContext> context;
};

// What the client offers: TLS 1.3 with one suite (the connection's records then go to the
// server's own layer), or TLS 1.2 (they stay with the library's session).
struct ClientOffer {
  const char* name;
  int maxVersion;
  const char* suites;  // TLS 1.3 suites, or null for the library's
};

void PrintTo(const ClientOffer& c, std::ostream* os) {
  *os << c.name;
}

class TlsOffers : public TlsStreamTest, public ::testing::WithParamInterface<ClientOffer> {
 protected:
  static bool offer(TlsTrust& trust) {
    return GetParam().suites == nullptr ||
           SSL_CTX_set_ciphersuites(trust.get(), GetParam().suites) == 1;
  }
};

TEST_P(TlsOffers, DecryptsForTheNotifyEncryptsItsWritesAndEndsWithCloseNotify) {
  listenTls(7);
  troupe::testing::TempDir dir;
  std::string fileBytes = pattern(100000, 3);
  ASSERT_TRUE(dir.write("body.bin", fileBytes));
  int fd = ::open(dir.at("body.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string request = pattern(3000);
  const std::string large = pattern(40000, 11);  // more than a record holds
  const std::string expected =
      "he" + std::string("ad|") + fileBytes.substr(10, 70000) + "|" + large + "|tail";

  TlsTrust trust(material.certificate(), GetParam().maxVersion);
  ASSERT_TRUE(trust.ok());
  ASSERT_TRUE(offer(trust));
  std::atomic<bool> done{false};
  std::string got, alpn, suite;
  bool handshaken = false, cleanEnd = false;
  std::thread client([&] {
    TlsClient c(trust, port);
    handshaken = c.handshaken();
    alpn = c.alpn();
    suite = SSL_get_cipher_name(c.ssl());
    c.send(request);
    got = c.readToEnd();
    cleanEnd = c.cleanEnd();
    done = true;
  });
  ASSERT_TRUE(acceptStreams(1));
  ASSERT_TRUE(rt.runUntil([&] { return stream(0).bytes.size() >= request.size() || done; }));
  EXPECT_EQ(stream(0).bytes, request);
  EXPECT_FALSE(stream(0).badChunks);
  auto& s = stream(0).stream;
  // Small pieces share records around a file run and a large piece; a single write follows.
  std::vector<net::ByteSequence> pieces;
  pieces.push_back(net::ByteSequence::literal("he"));
  pieces.push_back(net::ByteSequence::literal("ad|"));
  pieces.push_back(net::ByteSequence::inFile(nullptr, fd, 10, 70000));
  pieces.push_back(net::ByteSequence::literal("|"));
  pieces.push_back(net::ByteSequence(large));
  s->writeAll(std::move(pieces));
  s->write(net::ByteSequence(std::string("|tail")));
  s->dispose();
  EXPECT_TRUE(runUntilDone(done));
  client.join();
  ::close(fd);

  EXPECT_TRUE(handshaken);
  EXPECT_EQ(alpn, "http/1.1");
  if (GetParam().suites != nullptr) {
    EXPECT_EQ(suite, GetParam().suites);
  }
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(cleanEnd) << "no close_notify before the end of the stream";
  EXPECT_EQ(stream(0).sent, 6);
  EXPECT_TRUE(rt.runUntil([&] { return stream(0).closed == 1; }));
}

// Either side may move to new keys at any time; the client asks for the server's to move too,
// and later moves its own alone.
class Tls13Offers : public TlsOffers {};

TEST_P(Tls13Offers, KeyUpdatesEitherWayKeepTheConnectionGoing) {
  listenTls();
  TlsTrust trust(material.certificate(), GetParam().maxVersion);
  ASSERT_TRUE(offer(trust));
  std::atomic<int> step{0};
  std::atomic<bool> done{false};
  std::string answers[3];
  bool handshaken = false;
  std::thread client([&] {
    TlsClient c(trust, port);
    handshaken = c.handshaken();
    const int updates[3] = {-1, SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_NOT_REQUESTED};
    for (int i = 0; i < 3; ++i) {
      if (updates[i] >= 0) SSL_key_update(c.ssl(), updates[i]);
      c.send("ask" + std::to_string(i));
      answers[i] = c.read(7);
      step = i + 1;
    }
    done = true;
  });
  ASSERT_TRUE(acceptStreams(1));
  for (int i = 0; i < 3; ++i) {
    std::string asked = "ask" + std::to_string(i);
    ASSERT_TRUE(rt.runUntil([&] { return stream(0).bytes.ends_with(asked) || done; })) << i;
    stream(0).stream->write(net::ByteSequence("answer" + std::to_string(i)));
    ASSERT_TRUE(rt.runUntil([&] { return step > i || done; })) << i;
  }
  EXPECT_TRUE(runUntilDone(done));
  client.join();
  EXPECT_TRUE(handshaken);
  EXPECT_EQ(stream(0).bytes, "ask0ask1ask2");
  EXPECT_EQ(answers[0], "answer0");
  EXPECT_EQ(answers[1], "answer1");
  EXPECT_EQ(answers[2], "answer2");
  stream(0).stream->dispose();
}

const ClientOffer tls13Offers[] = {
    {"Tls13Aes128Gcm", 0, "TLS_AES_128_GCM_SHA256"},
    {"Tls13Aes256Gcm", 0, "TLS_AES_256_GCM_SHA384"},
    {"Tls13ChaCha20", 0, "TLS_CHACHA20_POLY1305_SHA256"},
};
auto offerName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Offers, TlsOffers,
                         ::testing::Values(tls13Offers[0], tls13Offers[1], tls13Offers[2],
                                           ClientOffer{"Tls12", TLS1_2_VERSION, nullptr}),
                         offerName);
INSTANTIATE_TEST_SUITE_P(Offers, Tls13Offers, ::testing::ValuesIn(tls13Offers), offerName);

TEST_F(TlsStreamTest, ThrottlingReachesTheWrappedNotifyAndOrderHolds) {
  listenTls();
  TlsTrust trust(material.certificate());
  std::atomic<bool> handshaken{false}, readNow{false}, done{false};
  std::string got;
  constexpr int writes = 40;
  constexpr std::size_t piece = 16384;
  std::thread client([&] {
    // A small window: the writes below back up in the stream instead of the kernel.
    TlsClient c(trust, port);
    c.send("go");
    handshaken = c.handshaken();
    while (!readNow) std::this_thread::sleep_for(1ms);
    got = c.read(writes * piece);
    done = true;
  });
  ASSERT_TRUE(acceptStreams(1));
  ASSERT_TRUE(rt.runUntil([&] { return stream(0).bytes == "go"; }));
  std::string expected;
  for (int i = 0; i < writes; ++i) {
    std::string bytes = pattern(piece, static_cast<std::size_t>(i));
    expected += bytes;
    stream(0).stream->write(net::ByteSequence(std::move(bytes)));
  }
  ASSERT_TRUE(rt.runUntil([&] { return stream(0).throttled == 1; }));
  readNow = true;
  EXPECT_TRUE(runUntilDone(done));
  client.join();
  EXPECT_TRUE(handshaken);
  EXPECT_TRUE(got == expected) << "got " << got.size() << " of " << expected.size() << " bytes";
  EXPECT_TRUE(rt.runUntil([&] { return stream(0).unthrottled == 1; }));
  stream(0).stream->dispose();
}

struct NotTlsCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const NotTlsCase& c, std::ostream* os) {
  *os << c.name;
}

class NotTls : public TlsStreamTest, public ::testing::WithParamInterface<NotTlsCase> {};

TEST_P(NotTls, ClosesWithoutAnAnswerAndTheNotifySeesNothing) {
  listenTls();
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(GetParam().bytes));
  std::string got;
  ASSERT_TRUE(readUntil(client, got, [&] { return client.ended; }));
  // At most the library's alert, a TLS record; never a byte in the clear.
  EXPECT_TRUE(got.empty() || got[0] == '\x15') << got;
  EXPECT_EQ(stream(0).accepted, 1);
  EXPECT_EQ(stream(0).bytes, "");
  EXPECT_EQ(stream(0).sent, 0);
  client.closeNow();
  EXPECT_TRUE(rt.runUntil([&] { return stream(0).closed == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotTls,
    ::testing::Values(NotTlsCase{"PlainRequest", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
                      NotTlsCase{"Zeros", std::string(300, '\0')},
                      // A handshake record whose message is not a ClientHello.
                      NotTlsCase{"WrongMessage", std::string("\x16\x03\x01\x00\x05\x02\x00\x00\x01"
                                                             "\x00",
                                                             10)}),
    [](const auto& info) { return std::string(info.param.name); });

// A client's first flight, as a client library writes it.
std::string clientHello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* client = SSL_new(context);
  SSL_set_bio(client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(client);
  SSL_do_handshake(client);
  std::string hello;
  char buffer[4096];
  int n;
  while ((n = BIO_read(SSL_get_wbio(client), buffer, sizeof buffer)) > 0) hello.append(buffer, n);
  SSL_free(client);
  SSL_CTX_free(context);
  ERR_clear_error();
  return hello;
}

// While the answer to a ClientHello is worked out on the handshaker, what else the peer sends is
// held for it. No client sends much before it has that answer: one that keeps sending is given
// up on, and its bytes are not held without end.
TEST_F(TlsStreamTest, WhatIsHeldForAHandshakeStepIsBounded) {
  listenTls();
  // The handshaker is kept busy, so that the connection's step stays away.
  std::promise<void> release;
  TlsHandshaker::ofThisThread().submit([busy = release.get_future().share()] { busy.wait(); });
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(clientHello()));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // 4 MiB, without ever blocking: a server that stops reading leaves the rest unsent.
    std::string junk(16384, 'j');
    for (int i = 0; i < 256 && !stop;) {
      ssize_t n = ::send(client.fd(), junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
      if (n == static_cast<ssize_t>(junk.size())) ++i;
      if (n < static_cast<ssize_t>(junk.size())) std::this_thread::sleep_for(1ms);
    }
  });
  std::string got;
  bool ended = readUntil(client, got, [&] { return client.ended; }, 5s);
  stop = true;
  sender.join();
  release.set_value();
  EXPECT_TRUE(ended) << "still taking bytes while its handshake step is away";
  EXPECT_EQ(stream(0).bytes, "");
  client.closeNow();
  EXPECT_TRUE(rt.runUntil([&] { return stream(0).closed == 1; }));
}

TEST_F(TlsStreamTest, WithoutASessionTheConnectionClosesUnserved) {
  listenTls(16384, /*withoutSessions=*/true);
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(readUntil(client, got, [&] { return client.ended; }));
  EXPECT_EQ(got, "");
  client.closeNow();
  ASSERT_TRUE(rt.runUntil([&] { return !log->streams.empty(); }));
  runFor(100ms);
  // The wrapped notify never heard of the connection.
  EXPECT_EQ(stream(0).accepted, 0);
  EXPECT_EQ(stream(0).closed, 0);
}

// ---- on the real worker pool

// Sends back what it receives; the wrapper around it decrypts and encrypts.
class EchoNotify final : public ConnectionNotify {
 public:
  explicit EchoNotify(std::atomic<int>& closed) : closed_(closed) {}
  void accepted(TcpStream&) override {}
  void unthrottled(TcpStream&) override {}
  bool received(TcpStream& stream, net::ByteSequence data, std::size_t) override {
    stream.write(std::move(data));
    return true;
  }
  void closed(TcpStream&) override { closed_.fetch_add(1); }
  void throttled(TcpStream&) override {}

 private:
  std::atomic<int>& closed_;
};

class EchoListen final : public ListenNotify {
 public:
  EchoListen(std::shared_ptr<const TlsContext> context, std::promise<std::uint16_t> port,
             std::atomic<int>& closed)
      : context_(std::move(context)), port_(std::move(port)), closed_(closed) {}
  void notListening(TcpAcceptor&) override { port_.set_value(0); }
  void listening(TcpAcceptor& a) override { port_.set_value(a.localAddress().port()); }
  std::unique_ptr<ConnectionNotify> connected(TcpAcceptor&) override {
    return std::make_unique<TlsConnectionNotify>(context_, std::make_unique<EchoNotify>(closed_));
  }
  void closed(TcpAcceptor&) override {}

 private:
  std::shared_ptr<const TlsContext> context_;
  std::promise<std::uint16_t> port_;
  std::atomic<int>& closed_;
};

TEST(TlsOnThePool, ManyClientsAtOnceOverFourWorkers) {
  TlsMaterial material;
  ASSERT_TRUE(material.made());
  auto loaded = TlsContext::load(material.certificate(), material.key());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const TlsContext>>(loaded));
  constexpr int threads = 8;
  constexpr int connectionsEach = 15;

  runtime::WorkerPool pool(4);
  std::promise<std::uint16_t> portPromise;
  auto portFuture = portPromise.get_future();
  std::atomic<int> closed{0}, failures{0};
  auto acceptor = TcpAcceptor::create(
      pool,
      std::make_unique<EchoListen>(std::get<std::shared_ptr<const TlsContext>>(loaded),
                                   std::move(portPromise), closed),
      "127.0.0.1", "0", 0, 64, 16384);
  std::thread coordinator([&] {
    std::uint16_t port = 0;
    if (portFuture.wait_for(10s) == std::future_status::ready) port = portFuture.get();
    if (port == 0) {
      failures.fetch_add(1);
      acceptor->dispose();
      return;
    }
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([&, t] {
        // A trust store of its own per client thread: verifying on one thread compares names
        // that another thread's lookup is rewriting under the store's lock, a race inside the
        // library that ThreadSanitizer reports; the server's side shares nothing of the kind.
        TlsTrust trust(material.certificate());
        for (int i = 0; i < connectionsEach; ++i) {
          TlsClient c(trust, port);
          std::string message = pattern(1000 + static_cast<std::size_t>(t * 300 + i * 7),
                                        static_cast<std::size_t>(t));
          if (!c.send(message) || c.read(message.size()) != message) failures.fetch_add(1);
          // Our end first: the server closes once it has seen it.
          c.shutdown();
          ::shutdown(c.fd(), SHUT_WR);
          c.readToEnd();
          if (!c.ended()) failures.fetch_add(1);
        }
      });
    }
    for (auto& c : clients) c.join();
    acceptor->dispose();
  });
  bool ran = pool.run();
  coordinator.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(closed.load(), threads * connectionsEach);
}

}  // namespace
}  // namespace troupe::net::testing
