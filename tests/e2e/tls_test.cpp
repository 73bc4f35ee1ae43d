#include <poll.h>
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/server_fixture.hpp"
#include "support/descriptors.hpp"
#include "support/process_status.hpp"
#include "support/tls_client.hpp"
#include "support/tls_material.hpp"

namespace troupe::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string helloRequest = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string helloHead =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-type: text/plain\r\n"
    "Content-Length: 5\r\n\r\n";
const std::string helloResponse = helloHead + "hello";

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  return bytes;
}

// Reads from `fd` until the peer ends the connection (true) or `limit` passes (false), sending
// `trickle` one byte every 300 ms meanwhile; what came is appended to `got`.
bool endsWithin(int fd, std::chrono::milliseconds limit, std::string& got,
                std::string_view trickle = {}) {
  auto start = Clock::now();
  auto nextByte = start;
  while (Clock::now() - start < limit) {
    if (!trickle.empty() && Clock::now() >= nextByte) {
      if (::send(fd, trickle.data(), 1, MSG_NOSIGNAL) != 1) return true;
      trickle.remove_prefix(1);
      nextByte += 300ms;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  return false;
}

void resetAndClose(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// The first bytes of a ClientHello: a handshake record announcing 300 bytes, of which 40 come.
const std::string halfClientHello =
    std::string("\x16\x03\x01\x01\x2c\x01\x00\x01\x28\x03\x03", 11) + std::string(29, 'r');

class TlsServerTest : public ServerFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(material.made()); }

  void startTls(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--tls", material.certificate(), material.key()});
    startServer(extra);
  }

  // For the tests of memory: the sanitizer keeps freed memory from reuse for a while to catch
  // late uses; a small quarantine keeps that from reading as growth.
  void startTlsWithSmallQuarantine(std::vector<std::string> extra = {}) {
    const char* before = std::getenv("ASAN_OPTIONS");
    std::string saved = before != nullptr ? before : "";
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(),
             1);
    startTls(std::move(extra));
    if (before != nullptr) {
      ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }

  std::string curl(const std::string& options, const std::string& path) {
    return run("curl -sS --cacert " + material.certificate() + " " + options +
               " https://localhost:" + std::to_string(port) + path +
               " --resolve localhost:" + std::to_string(port) + ":127.0.0.1");
  }

  TlsMaterial material;
};

// ---- what a client sees

TEST_F(TlsServerTest, AnswersAreTheSameBytesAsOverPlainHttp) {
  tree.file("a.txt", "hello");
  tree.file("page.html", "<p>hi</p>");
  tree.file("sub/b.txt", "bee");
  startTls();
  // A plain server in the same tree says what each answer must be, head and body.
  int plainPort = freePort();
  ChildProcess plain({TROUPE_BINARY, "--threads", "2", std::to_string(plainPort)}, tree.path());
  ASSERT_TRUE(plain.waitForOutput("Listening at port"));
  for (int i = 0; i < 200 && !RawClient(plainPort).connected(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  for (const char* path : {"/a.txt", "/page.html", "/", "/sub/", "/sub/b.txt", "/missing"}) {
    std::string expected = run("curl -sS -i http://127.0.0.1:" + std::to_string(plainPort) + path);
    ASSERT_FALSE(expected.empty()) << path;
    EXPECT_EQ(curl("-i", path), expected) << path;
    EXPECT_EQ(curl("-I", path),
              run("curl -sS -I http://127.0.0.1:" + std::to_string(plainPort) + path))
        << "HEAD " << path;
  }
}

TEST_F(TlsServerTest, ALargeDownloadArrivesWhole) {
  tree.file("big.bin", pattern(100u << 20));
  startTls();
  TempDir out;
  std::string command = "curl -sS -o " + out.at("big.bin") + " --cacert " + material.certificate() +
                        " --resolve localhost:" + std::to_string(port) +
                        ":127.0.0.1 https://localhost:" + std::to_string(port) + "/big.bin";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string compare = "cmp -s " + out.at("big.bin") + " " + tree.path() + "/big.bin";
  EXPECT_EQ(std::system(compare.c_str()), 0);
}

TEST_F(TlsServerTest, KeepAlivePipeliningHeadAndCloseOnOneConnection) {
  tree.file("a.txt", "hello");
  startTls();
  TlsTrust trust(material.certificate());
  TlsClient client(trust, port);
  ASSERT_TRUE(client.handshaken());
  EXPECT_EQ(client.alpn(), "http/1.1");
  // Three in one record, then more once they are answered.
  ASSERT_TRUE(client.send(helloRequest + helloRequest + helloRequest));
  EXPECT_EQ(client.read(3 * helloResponse.size()), helloResponse + helloResponse + helloResponse);
  ASSERT_TRUE(client.send("HEAD /a.txt HTTP/1.1\r\n\r\n" + helloRequest));
  EXPECT_EQ(client.read(helloHead.size() + helloResponse.size()), helloHead + helloResponse);
  ASSERT_TRUE(client.send("GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::string last = client.readToEnd();
  EXPECT_NE(last.find("\r\n\r\nhello"), std::string::npos) << last;
  EXPECT_EQ(last.find("keep-alive"), std::string::npos);
  EXPECT_TRUE(client.cleanEnd()) << "the server ended without its close_notify";
}

TEST_F(TlsServerTest, AClientsCloseNotifyIsAnsweredThenTheConnectionEnds) {
  tree.file("a.txt", "hello");
  startTls();
  TlsTrust trust(material.certificate());
  TlsClient client(trust, port, 5s);
  ASSERT_TRUE(client.send(helloRequest + helloRequest));
  client.shutdown();
  EXPECT_EQ(client.readToEnd(), helloResponse + helloResponse);
  EXPECT_TRUE(client.cleanEnd()) << "the connection stayed open after the client's close_notify";
}

TEST_F(TlsServerTest, OnSigtermIdleClientsAndFinishedDownloadsGetCloseNotify) {
  tree.file("a.txt", "hello");
  std::string big = pattern(8u << 20);
  tree.file("big.bin", big);
  startTls();
  TlsTrust trust(material.certificate());
  TlsClient idle(trust, port), downloading(trust, port);
  ASSERT_TRUE(idle.send(helloRequest));
  EXPECT_EQ(idle.read(helloResponse.size()), helloResponse);
  ASSERT_TRUE(downloading.send("GET /big.bin HTTP/1.1\r\n\r\n"));
  std::string got = downloading.read(100'000);
  server->signal(SIGTERM);
  EXPECT_EQ(idle.readToEnd(), "");
  EXPECT_TRUE(idle.cleanEnd());
  got += downloading.readToEnd();
  EXPECT_TRUE(downloading.cleanEnd());
  auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(got.size() - body - 4, big.size());
  EXPECT_TRUE(got.compare(body + 4, std::string::npos, big) == 0);
  // As clients do on seeing the server's end.
  ::shutdown(idle.fd(), SHUT_WR);
  ::shutdown(downloading.fd(), SHUT_WR);
  EXPECT_EQ(server->waitExit(), 0);
}

struct VersionCase {
  const char* name;
  int version;
  bool served;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << c.name;
}

class TlsVersions : public TlsServerTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TlsVersions, OnlyTwelveAndThirteenAreSpoken) {
  tree.file("a.txt", "hello");
  startTls();
  TlsTrust trust(material.certificate(), GetParam().version);
  // The client would take any version the server offered down to this one.
  SSL_CTX_set_min_proto_version(trust.get(), GetParam().version);
  SSL_CTX_set_security_level(trust.get(), 0);
  TlsClient client(trust, port);
  EXPECT_EQ(client.handshaken(), GetParam().served);
  if (!GetParam().served) return;
  EXPECT_EQ(SSL_version(client.ssl()), GetParam().version);
  ASSERT_TRUE(client.send(helloRequest));
  EXPECT_EQ(client.read(helloResponse.size()), helloResponse);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsVersions,
                         ::testing::Values(VersionCase{"Tls10", TLS1_VERSION, false},
                                           VersionCase{"Tls11", TLS1_1_VERSION, false},
                                           VersionCase{"Tls12", TLS1_2_VERSION, true},
                                           VersionCase{"Tls13", TLS1_3_VERSION, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CipherCase {
  const char* name;
  const char* offered;  // the TLS 1.2 client's list, in its order of preference
  const char* chosen;   // the suite the server picks, or null when it refuses them all
};

void PrintTo(const CipherCase& c, std::ostream* os) {
  *os << c.name;
}

class TlsTwelveCiphers : public TlsServerTest, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(TlsTwelveCiphers, OnlyForwardSecretAeadSuitesInTheServersOrder) {
  tree.file("a.txt", "hello");
  startTls();
  TlsTrust trust(material.certificate(), TLS1_2_VERSION);
  SSL_CTX_set_security_level(trust.get(), 0);
  ASSERT_EQ(SSL_CTX_set_cipher_list(trust.get(), GetParam().offered), 1);
  TlsClient client(trust, port);
  ASSERT_EQ(client.handshaken(), GetParam().chosen != nullptr);
  if (GetParam().chosen == nullptr) return;
  EXPECT_STREQ(SSL_get_cipher_name(client.ssl()), GetParam().chosen);
  ASSERT_TRUE(client.send(helloRequest));
  EXPECT_EQ(client.read(helloResponse.size()), helloResponse);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsTwelveCiphers,
    ::testing::Values(
        CipherCase{"CbcOnly", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384", nullptr},
        CipherCase{"CbcWithoutForwardSecrecy", "AES128-SHA:AES256-SHA256", nullptr},
        CipherCase{"GcmWithoutForwardSecrecy", "AES128-GCM-SHA256:AES256-GCM-SHA384", nullptr},
        CipherCase{"AesGcm", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        CipherCase{"ChaCha", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        CipherCase{"CbcFirstThenGcm", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256",
                   "ECDHE-ECDSA-AES128-GCM-SHA256"},
        CipherCase{"ServerOrderWins",
                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
                   "ECDHE-ECDSA-AES128-GCM-SHA256"},
        CipherCase{"ChaChaFirstIsHonoured",
                   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
                   "ECDHE-ECDSA-CHACHA20-POLY1305"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsServerTest, ASecondConnectionResumesWithTheTicketOfTheFirst) {
  tree.file("a.txt", "hello");
  startTls();
  TlsTrust trust(material.certificate());
  SSL_SESSION* session = nullptr;
  {
    TlsClient first(trust, port);
    ASSERT_TRUE(first.send(helloRequest));
    // The ticket follows the handshake; it has come by the time an answer has.
    ASSERT_EQ(first.read(helloResponse.size()), helloResponse);
    first.shutdown();
    session = SSL_get1_session(first.ssl());
  }
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(SSL_SESSION_is_resumable(session));
  TlsClient second(trust, port, 10s, session);
  SSL_SESSION_free(session);
  ASSERT_TRUE(second.handshaken());
  EXPECT_TRUE(SSL_session_reused(second.ssl()));
  ASSERT_TRUE(second.send(helloRequest));
  EXPECT_EQ(second.read(helloResponse.size()), helloResponse);
}

// ---- clients that do not speak TLS, or stop

TEST_F(TlsServerTest, APlainRequestIsClosedWithoutAnAnswerOrALogLine) {
  tree.file("a.txt", "hello");
  startTls();
  RawClient client(port);
  ASSERT_TRUE(client.send(helloRequest));
  std::string got;
  EXPECT_TRUE(endsWithin(client.fd(), 5s, got));
  EXPECT_EQ(got.find("HTTP"), std::string::npos) << got;
  // Nothing reached the handler, and the library said nothing on the console.
  TlsTrust trust(material.certificate());
  TlsClient after(trust, port);
  ASSERT_TRUE(after.send(helloRequest));
  EXPECT_EQ(after.read(helloResponse.size()), helloResponse);
  EXPECT_TRUE(server->waitForOutput("/a.txt\n", 2s));
  EXPECT_EQ(server->output(), "Listening at port " + std::to_string(port) + "\n/a.txt\n");
}

TEST_F(TlsServerTest, AForgedRecordAfterTheHandshakeEndsTheConnectionWithoutAnAnswer) {
  tree.file("a.txt", "hello");
  startTls();
  TlsTrust trust(material.certificate());
  TlsClient client(trust, port, 5s);
  ASSERT_TRUE(client.send(helloRequest));
  ASSERT_EQ(client.read(helloResponse.size()), helloResponse);
  // An application-data record the session did not seal: it cannot be authenticated.
  std::string forged = std::string("\x17\x03\x03\x00\x40", 5) + std::string(64, 'f');
  ASSERT_EQ(::send(client.fd(), forged.data(), forged.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(forged.size()));
  EXPECT_EQ(client.readToEnd(), "");
  EXPECT_TRUE(client.ended());
  EXPECT_FALSE(client.cleanEnd());
  // The one request was the only thing the server ever printed of this connection.
  TlsClient after(trust, port);
  ASSERT_TRUE(after.send(helloRequest));
  EXPECT_EQ(after.read(helloResponse.size()), helloResponse);
  EXPECT_TRUE(server->waitForOutput("/a.txt\n/a.txt\n", 2s));
  EXPECT_EQ(server->output(), "Listening at port " + std::to_string(port) + "\n/a.txt\n/a.txt\n");
}

struct StallCase {
  const char* name;
  std::string sent;     // at once
  std::string trickle;  // then a byte every 300 ms: the stream never goes idle
};

void PrintTo(const StallCase& c, std::ostream* os) {
  *os << c.name;
}

class HandshakeStalls : public TlsServerTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(HandshakeStalls, TheHeadDeadlineClosesTheConnection) {
  startTls({"--timeout", "1"});
  RawClient client(port);
  ASSERT_TRUE(client.send(GetParam().sent));
  std::string got;
  EXPECT_TRUE(endsWithin(client.fd(), 5s, got, GetParam().trickle))
      << "still open after 5 s with --timeout 1";
  EXPECT_EQ(got.find("HTTP"), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeStalls,
                         ::testing::Values(StallCase{"NothingSent", "", ""},
                                           StallCase{"HalfAClientHello", halfClientHello, ""},
                                           StallCase{"TrickledClientHello", "", halfClientHello}),
                         [](const auto& info) { return std::string(info.param.name); });

// What `client` would send of `plain`, as one record, without sending it: sealed into a pipe
// in place of the socket, so that a test can send the record's bytes at the pace it likes.
std::string sealedBy(TlsClient& client, const std::string& plain) {
  int p[2];
  if (::pipe(p) != 0) return {};
  BIO* socket = SSL_get_rbio(client.ssl());
  BIO_up_ref(socket);
  SSL_set0_wbio(client.ssl(), BIO_new_fd(p[1], BIO_NOCLOSE));
  std::size_t written = 0;
  bool ok = SSL_write_ex(client.ssl(), plain.data(), plain.size(), &written) == 1;
  SSL_set0_wbio(client.ssl(), socket);
  ::close(p[1]);
  std::string sealed;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(p[0], buffer, sizeof buffer)) > 0) sealed.append(buffer, n);
  ::close(p[0]);
  return ok ? sealed : std::string();
}

struct QuietCase {
  const char* name;
  // Every 300 ms after the handshake: what the client sends then, for step `i`; false once it
  // has sent all it means to, or once the connection is gone.
  bool (*step)(TlsClient&, int i);
  bool answered;       // a request does arrive at the end, and is answered
  int maxVersion = 0;  // the newest TLS version the client offers (0: 1.3)
};

void PrintTo(const QuietCase& c, std::ostream* os) {
  *os << c.name;
}

class RecordsBringingNothing : public TlsServerTest,
                               public ::testing::WithParamInterface<QuietCase> {};

// Bytes that bring the HTTP side nothing start none of its deadlines; they are held to the pace
// of a body instead. A whole record that comes at that pace is read, however long it takes.
TEST_P(RecordsBringingNothing, AreHeldToAPaceOverEachTimeout) {
  // The client library answers a connection cut under it with an alert, which would otherwise
  // end this process.
  ::signal(SIGPIPE, SIG_IGN);
  tree.file("a.txt", "hello");
  startTls({"--timeout", "1"});
  TlsTrust trust(material.certificate(), GetParam().maxVersion);
  TlsClient client(trust, port, 5s);
  ASSERT_TRUE(client.handshaken());
  // A step fails once the server has closed the connection.
  auto start = Clock::now();
  bool stopped = false;
  for (int i = 0; !stopped && Clock::now() - start < 4s; ++i) {
    stopped = !GetParam().step(client, i);
    if (!stopped) std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(stopped) << "still taking bytes 4 s into it with --timeout 1";
  if (GetParam().answered) {
    EXPECT_EQ(client.read(helloResponse.size()), helloResponse);
    return;
  }
  EXPECT_EQ(client.readToEnd(), "");
  EXPECT_TRUE(client.ended());
}

// A record announcing the most a record may hold, of which a byte comes every step.
bool endlessRecord(TlsClient& c, int i) {
  static const std::string record = std::string("\x17\x03\x03\x40\x11", 5) + std::string(200, 'e');
  return ::send(c.fd(), record.data() + i, 1, MSG_NOSIGNAL) == 1;
}

bool keyUpdateAlone(TlsClient& c, int) {
  bool ok =
      SSL_key_update(c.ssl(), SSL_KEY_UPDATE_NOT_REQUESTED) == 1 && SSL_do_handshake(c.ssl()) == 1;
  ERR_clear_error();
  return ok;
}

// A head of 6 KB in one record, 1 KB a step: twice the timeout, at more than three times the
// pace.
bool slowRecord(TlsClient& c, int i) {
  static thread_local std::string sealed;
  if (i == 0) {
    sealed = sealedBy(
        c, "GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n");
  }
  std::size_t at = static_cast<std::size_t>(i) * 1024;
  if (sealed.empty() || at >= sealed.size()) return false;
  std::size_t n = std::min<std::size_t>(1024, sealed.size() - at);
  return ::send(c.fd(), sealed.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordsBringingNothing,
    ::testing::Values(QuietCase{"ARecordNeverFinished", endlessRecord, false},
                      QuietCase{"ARecordNeverFinishedOverTls12", endlessRecord, false,
                                TLS1_2_VERSION},
                      QuietCase{"KeyUpdatesAndNothingElse", keyUpdateAlone, false},
                      QuietCase{"ALargeRecordAtAPace", slowRecord, true},
                      QuietCase{"ALargeRecordAtAPaceOverTls12", slowRecord, true, TLS1_2_VERSION}),
    [](const auto& info) { return std::string(info.param.name); });

// Padding is the client's to choose: a record may carry one byte of a head in the room of a
// whole record. What the server keeps of a head it is still reading is the head's size, not
// the size of the records it came in.
TEST_F(TlsServerTest, AHeadInPaddedRecordsTakesTheMemoryOfItsBytes) {
  tree.file("a.txt", "hello");
  startTlsWithSmallQuarantine();
  TlsTrust trust(material.certificate());
  TlsClient client(trust, port);
  ASSERT_TRUE(client.send(helloRequest));
  ASSERT_EQ(client.read(helloResponse.size()), helloResponse);
  long peak = statusKiB(server->pid(), "VmHWM");
  // 3,000 bytes of a header, each alone in a record the client pads to 16 KiB: 48 MiB on the
  // wire.
  ASSERT_EQ(SSL_set_block_padding(client.ssl(), 16384), 1);
  ASSERT_TRUE(client.send("GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Pad: "));
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(client.send("p")) << i;
  ASSERT_TRUE(client.send("\r\n\r\n"));
  EXPECT_EQ(client.read(helloResponse.size()), helloResponse);
  long grown = statusKiB(server->pid(), "VmHWM") - peak;
  // Held whole, the records would take 48 MiB and more; the sanitizer's own caches take some.
  EXPECT_LT(grown, 32 * 1024) << "peak resident memory grew by " << grown << " KiB";
}

TEST_F(TlsServerTest, HandshakesWithResetsLeaveDescriptorsAndMemoryWhereTheyStarted) {
  tree.file("a.txt", "hello");
  startTlsWithSmallQuarantine({"--timeout", "2"});
  TlsTrust trust(material.certificate());
  // Each round: a full handshake, then a reset, at three points of the exchange.
  auto round = [&](int i) {
    switch (i % 3) {
      case 0: {
        TlsClient c(trust, port);
        EXPECT_TRUE(c.handshaken());
        c.reset();
        break;
      }
      case 1: {
        TlsClient c(trust, port);
        EXPECT_TRUE(c.send(helloRequest));
        EXPECT_EQ(c.read(helloResponse.size()), helloResponse);
        c.reset();
        break;
      }
      default: {
        RawClient c(port);
        c.send(halfClientHello);
        resetAndClose(c.fd());
      }
    }
  };
  for (int i = 0; i < 150; ++i) round(i);
  int descriptors = steadyCount(server->pid());
  long memory = statusKiB(server->pid(), "VmRSS");
  for (int i = 0; i < 1000; ++i) round(i);
  EXPECT_TRUE(settlesAt(server->pid(), descriptors, 10s))
      << "open: " << openDescriptors(server->pid()) << ", at start: " << descriptors;
  long grown = statusKiB(server->pid(), "VmRSS") - memory;
  EXPECT_LT(grown, 16 * 1024) << "resident memory grew by " << grown << " KiB";
}

// ---- start-up

struct StartupCase {
  const char* name;
  std::string (*certificate)(const TlsMaterial&);
  std::string (*key)(const TlsMaterial&);
  std::vector<std::string> said;  // each on the line on standard error
};

void PrintTo(const StartupCase& c, std::ostream* os) {
  *os << c.name;
}

class TlsStartup : public ::testing::TestWithParam<StartupCase> {};

// The material's key under a passphrase, in the old format (a header in the block) or the new
// (its own label); empty when the openssl command fails.
std::string passphraseKey(const TlsMaterial& m, bool oldFormat) {
  std::string out = m.dir().at(oldFormat ? "old-protected.pem" : "protected.pem");
  std::string command = (oldFormat ? "openssl ec -in " : "openssl pkey -in ") + m.key() +
                        " -aes256 -passout pass:secret -out " + out + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? out : "";
}

TEST_P(TlsStartup, AnUnusableCertificateOrKeyStopsBeforeTheBannerWithCodeOne) {
  TlsMaterial material;
  ASSERT_TRUE(material.made());
  ASSERT_TRUE(material.dir().write("empty.pem", ""));
  ASSERT_TRUE(material.dir().write("notes.txt", "a line of text\n"));
  std::string certificate = GetParam().certificate(material);
  std::string key = GetParam().key(material);
  ASSERT_FALSE(key.empty());
  ChildProcess p({TROUPE_BINARY, "--tls", certificate, key, std::to_string(freePort())},
                 material.dir().path());
  EXPECT_EQ(p.waitExit(), 1);
  EXPECT_EQ(p.output().find("Listening at port"), std::string::npos) << p.output();
  ASSERT_EQ(std::count(p.output().begin(), p.output().end(), '\n'), 1) << p.output();
  for (const std::string& text : GetParam().said) {
    // The words CERT and KEY stand for the files' names.
    std::string expected = text;
    for (auto [word, file] : {std::pair{"CERT", certificate}, std::pair{"KEY", key}}) {
      for (auto at = expected.find(word); at != std::string::npos; at = expected.find(word, at)) {
        expected.replace(at, std::string_view(word).size(), file);
        at += file.size();
      }
    }
    EXPECT_NE(p.output().find(expected), std::string::npos)
        << "no \"" << expected << "\" in: " << p.output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsStartup,
    ::testing::Values(StartupCase{"KeyOfAnotherCertificate",
                                  [](const TlsMaterial& m) { return m.certificate(); },
                                  [](const TlsMaterial& m) { return m.otherKey(); },
                                  {"KEY", "does not match", "CERT"}},
                      StartupCase{"MissingCertificate",
                                  [](const TlsMaterial& m) { return m.dir().at("none.pem"); },
                                  [](const TlsMaterial& m) { return m.key(); },
                                  {"CERT", "No such file"}},
                      StartupCase{"MissingKey",
                                  [](const TlsMaterial& m) { return m.certificate(); },
                                  [](const TlsMaterial& m) { return m.dir().at("none.pem"); },
                                  {"KEY", "No such file"}},
                      StartupCase{"EmptyCertificate",
                                  [](const TlsMaterial& m) { return m.dir().at("empty.pem"); },
                                  [](const TlsMaterial& m) { return m.key(); },
                                  {"certificate", "CERT"}},
                      StartupCase{"CertificateAsKey",
                                  [](const TlsMaterial& m) { return m.certificate(); },
                                  [](const TlsMaterial& m) { return m.certificate(); },
                                  {"TLS key file KEY: expected a PEM private key, found a "
                                   "certificate; are the two files swapped?"}},
                      StartupCase{"Swapped",
                                  [](const TlsMaterial& m) { return m.key(); },
                                  [](const TlsMaterial& m) { return m.certificate(); },
                                  {"troupe: TLS certificate file CERT: expected a PEM "
                                   "certificate, found a private key; are the two files "
                                   "swapped?\n"}},
                      StartupCase{"PassphraseKey",
                                  [](const TlsMaterial& m) { return m.certificate(); },
                                  [](const TlsMaterial& m) { return passphraseKey(m, false); },
                                  {"troupe: TLS key file KEY: expected a private key without a "
                                   "passphrase, found one protected by a passphrase, which a "
                                   "server cannot ask for\n"}},
                      StartupCase{"PassphraseKeyOldFormat",
                                  [](const TlsMaterial& m) { return m.certificate(); },
                                  [](const TlsMaterial& m) { return passphraseKey(m, true); },
                                  {"KEY: expected a private key without a passphrase"}},
                      StartupCase{"NotPem",
                                  [](const TlsMaterial& m) { return m.dir().at("notes.txt"); },
                                  [](const TlsMaterial& m) { return m.key(); },
                                  {"troupe: TLS certificate file CERT: expected a PEM "
                                   "certificate, found no PEM block (no \"-----BEGIN\" line)\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace troupe::testing
