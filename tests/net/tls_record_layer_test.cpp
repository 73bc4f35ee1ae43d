#include "net/tls_record_layer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

// The layer against a second one made with the secrets the other way round, as a client's
// records would be sealed; how it speaks to a real TLS client is in the stream and end-to-end
// tests.

namespace troupe::net {
namespace {

using Suite = TlsRecordLayer::Suite;

struct Secrets {
  std::array<unsigned char, 48> client{};
  std::array<unsigned char, 48> server{};
  explicit Secrets(unsigned char seed) {
    for (std::size_t i = 0; i < client.size(); ++i) {
      client[i] = static_cast<unsigned char>(seed + i);
      server[i] = static_cast<unsigned char>(seed * 3 + i * 5);
    }
  }
};

std::string pattern(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (seed + i * 13) % 26);
  return bytes;
}

class RecordLayer : public ::testing::TestWithParam<Suite> {
 protected:
  void SetUp() override {
    std::size_t n = TlsRecordLayer::secretSize(GetParam());
    server =
        TlsRecordLayer::make(GetParam(), {secrets.client.data(), n}, {secrets.server.data(), n});
    client =
        TlsRecordLayer::make(GetParam(), {secrets.server.data(), n}, {secrets.client.data(), n});
    ASSERT_TRUE(server && client);
  }

  // `pieces` sealed by `from`, as one run of records.
  static std::string sealed(TlsRecordLayer& from, std::vector<ByteSequence> pieces) {
    ByteSequence out;
    EXPECT_TRUE(from.seal(pieces, out));
    return std::string(out.view());
  }

  Secrets secrets{7};
  std::optional<TlsRecordLayer> server;
  std::optional<TlsRecordLayer> client;
};

TEST_P(RecordLayer, OpensWhatWasSealedHoweverTheBytesAreCut) {
  // Small pieces share a record; a long one spans three.
  std::string expected = "GET / HTTP/1.1\r\n" + pattern(40000, 1) + "\r\n";
  std::string records =
      sealed(*client, {ByteSequence::literal("GET / HTTP/1.1\r\n"), ByteSequence(pattern(40000, 1)),
                       ByteSequence::literal("\r\n")});
  EXPECT_EQ(records.size(), expected.size() + 3 * (5 + 1 + 16));
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{6},
                          std::size_t{4096}, std::size_t{16405}, records.size()}) {
    // A fresh pair each time: the sequence numbers must line up from the first record.
    SetUp();
    records = sealed(*client, {ByteSequence::literal("GET / HTTP/1.1\r\n"),
                               ByteSequence(pattern(40000, 1)), ByteSequence::literal("\r\n")});
    std::string got, reply;
    for (std::size_t at = 0; at < records.size(); at += cut) {
      auto opened = server->open(ByteSequence(records.substr(at, cut)), reply);
      ASSERT_FALSE(opened.failed) << "cut " << cut << " at " << at;
      got += opened.plain.view();
    }
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(got == expected) << "cut " << cut << ": " << got.size() << " bytes";
  }
}

TEST_P(RecordLayer, SealsFileRunsStraightFromTheFile) {
  troupe::testing::TempDir dir;
  std::string file = pattern(70000, 5);
  ASSERT_TRUE(dir.write("f", file));
  int fd = ::open(dir.at("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Runs that follow one another are read together; one that jumps back starts a new read, and
  // a piece in memory between them shares their records.
  std::string records = sealed(
      *server, {ByteSequence::literal("head|"), ByteSequence::inFile(nullptr, fd, 100, 30000),
                ByteSequence::inFile(nullptr, fd, 30100, 20000), ByteSequence::literal("|"),
                ByteSequence::inFile(nullptr, fd, 0, 10)});
  std::string reply;
  auto opened = client->open(ByteSequence(records), reply);
  EXPECT_FALSE(opened.failed);
  EXPECT_TRUE(std::string(opened.plain.view()) ==
              "head|" + file.substr(100, 50000) + "|" + file.substr(0, 10));
  // A run past the file's end can no longer be what a head announced.
  ByteSequence out;
  std::vector<ByteSequence> past{ByteSequence::inFile(nullptr, fd, 60000, 20000)};
  EXPECT_FALSE(server->seal(past, out));
  ::close(fd);
}

TEST_P(RecordLayer, ACloseNotifyEndsTheInputAndNothingAfterItIsRead) {
  std::string records = sealed(*client, {ByteSequence::literal("last")});
  records += client->closeNotify().view();
  records += sealed(*client, {ByteSequence::literal("after")});
  std::string reply;
  auto opened = server->open(ByteSequence(records), reply);
  EXPECT_FALSE(opened.failed);
  EXPECT_TRUE(opened.peerClosed);
  EXPECT_EQ(opened.plain.view(), "last");
  EXPECT_EQ(reply, "");
}

struct Damage {
  const char* name;
  std::size_t at;  // from the record's start
  char value;
};

class DamagedRecord : public RecordLayer {};

TEST_P(DamagedRecord, FailsAndSaysWhyAndOpensNothingMore) {
  for (const Damage& damage : {Damage{"OuterType", 0, '\x16'}, Damage{"Length", 4, '\x30'},
                               Damage{"Ciphertext", 7, 'x'}, Damage{"Tag", 30, 'x'}}) {
    SetUp();
    std::string damaged = sealed(*client, {ByteSequence(pattern(20, 2))});
    damaged[damage.at] ^= damage.value;
    std::string next = sealed(*client, {ByteSequence::literal("x")});
    std::string later = sealed(*client, {ByteSequence::literal("y")});
    std::string reply;
    auto opened = server->open(ByteSequence(damaged), reply);
    // A length that no longer matches is a record cut short: it waits for bytes that do not
    // come, and the next good record does not open at its place either.
    if (!opened.failed) opened = server->open(ByteSequence(next), reply);
    EXPECT_TRUE(opened.failed) << damage.name;
    EXPECT_EQ(opened.plain.view(), "") << damage.name;
    EXPECT_TRUE(server->open(ByteSequence(later), reply).failed) << damage.name;
    // The alert is sealed: the peer can read why, and it ends the connection there too.
    std::string why;
    EXPECT_TRUE(client->open(ByteSequence(reply), why).failed) << damage.name;
    EXPECT_EQ(why, "") << damage.name;
  }
}

TEST_P(RecordLayer, ARecordLongerThanAnyMayBeIsRefusedAtItsHeader) {
  std::string reply;
  auto opened = server->open(ByteSequence(std::string("\x17\x03\x03\x41\x01", 5)), reply);
  EXPECT_TRUE(opened.failed);
  EXPECT_FALSE(reply.empty());
}

TEST_P(RecordLayer, FollowsTheRecordsTheLibrarySealedUnderItsKey) {
  std::size_t n = TlsRecordLayer::secretSize(GetParam());
  auto fresh = [&] {
    return TlsRecordLayer::make(GetParam(), {secrets.client.data(), n}, {secrets.server.data(), n});
  };
  std::string first = sealed(*server, {ByteSequence::literal("ticket one")});
  std::string second = sealed(*server, {ByteSequence::literal("ticket two")});
  // Records of the handshake: one in the clear, one sealed under another key.
  std::string clear = std::string("\x16\x03\x03\x00\x04", 5) + "abcd";
  std::string other = std::string("\x17\x03\x03\x00\x15", 5) + pattern(21, 9);
  struct Case {
    const char* name;
    std::string written;
    std::optional<std::uint64_t> count;
  };
  for (const Case& c :
       {Case{"Nothing", "", 0}, Case{"HandshakeOnly", clear + other, 0},
        Case{"OneTicket", clear + other + first, 1},
        Case{"TwoTickets", clear + other + first + second, 2},
        Case{"OtherKeyAfterOurs", first + other, std::nullopt},
        Case{"CutShort", clear + first.substr(0, first.size() - 1), std::nullopt}}) {
    auto layer = fresh();
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->continueAfter(c.written), c.count) << c.name;
    // A layer that cannot tell where it stands seals nothing.
    ByteSequence out;
    std::vector<ByteSequence> next{ByteSequence::literal("next")};
    EXPECT_EQ(layer->seal(next, out), c.count.has_value()) << c.name;
  }
  // The record after the two is the third the peer opens.
  auto layer = fresh();
  ASSERT_EQ(layer->continueAfter(clear + other + first + second), 2u);
  std::string reply;
  auto tickets = client->open(ByteSequence(first + second), reply);
  EXPECT_EQ(tickets.plain.view(), "ticket oneticket two");
  auto next = client->open(ByteSequence(sealed(*layer, {ByteSequence::literal("next")})), reply);
  EXPECT_FALSE(next.failed);
  EXPECT_EQ(next.plain.view(), "next");
}

// One direction of an AES-128-GCM connection done by hand, from its traffic secret: records
// of any inner content (type and padding included) sealed as a client would, and the server's
// records opened to their type and content, so that a test can send what no client library
// would and read which alert came back.
class HandRecords {
 public:
  explicit HandRecords(std::span<const unsigned char> secret) { install(secret); }

  // The next generation of keys, as a key update makes them.
  void update() {
    std::array<unsigned char, 32> next{};
    expand(secret_, "traffic upd", next.data(), next.size());
    install(next);
  }

  // A record of `inner`: content, then its type, then any padding.
  std::string seal(const std::string& inner) {
    std::string record(5 + inner.size() + 16, '\0');
    auto* r = reinterpret_cast<unsigned char*>(record.data());
    r[0] = 23;
    r[1] = r[2] = 3;
    r[3] = static_cast<unsigned char>((inner.size() + 16) >> 8);
    r[4] = static_cast<unsigned char>(inner.size() + 16);
    auto nonce = nonceWith(sequence_++, iv_);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex2(c, EVP_aes_128_gcm(), key_.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(c, nullptr, &n, r, 5);
    EVP_EncryptUpdate(c, r + 5, &n, reinterpret_cast<const unsigned char*>(inner.data()),
                      static_cast<int>(inner.size()));
    EVP_EncryptFinal_ex(c, r + 5 + n, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, r + 5 + inner.size());
    EVP_CIPHER_CTX_free(c);
    return record;
  }

  // The records in `bytes`, each as its type and content; a key update moves to the next keys
  // for the records behind it. Stops at the first that does not open (type -1).
  std::vector<std::pair<int, std::string>> open(const std::string& bytes) {
    std::vector<std::pair<int, std::string>> records;
    std::size_t at = 0;
    while (bytes.size() - at >= 5) {
      const auto* r = reinterpret_cast<const unsigned char*>(bytes.data() + at);
      std::size_t length = (std::size_t{r[3]} << 8) | r[4];
      if (bytes.size() - at < 5 + length || length < 17) break;
      std::string plain(length - 16, '\0');
      auto* p = reinterpret_cast<unsigned char*>(plain.data());
      auto nonce = nonceWith(sequence_in_++, peerIv_);
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      int n = 0;
      bool ok =
          EVP_DecryptInit_ex2(c, EVP_aes_128_gcm(), peerKey_.data(), nonce.data(), nullptr) == 1 &&
          EVP_DecryptUpdate(c, nullptr, &n, r, 5) == 1 &&
          EVP_DecryptUpdate(c, p, &n, r + 5, static_cast<int>(plain.size())) == 1 &&
          EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16,
                              const_cast<unsigned char*>(r + 5 + plain.size())) == 1 &&
          EVP_DecryptFinal_ex(c, p + n, &n) == 1;
      EVP_CIPHER_CTX_free(c);
      if (!ok) {
        records.emplace_back(-1, "");
        break;
      }
      while (!plain.empty() && plain.back() == '\0') plain.pop_back();
      if (plain.empty()) plain = std::string(1, '\0');
      int type = static_cast<unsigned char>(plain.back());
      plain.pop_back();
      records.emplace_back(type, plain);
      if (type == 22 && plain.size() == 5 && plain[0] == 24) {
        std::array<unsigned char, 32> next{};
        expand(peerSecret_, "traffic upd", next.data(), next.size());
        peer(next);
      }
      at += 5 + length;
    }
    return records;
  }

  // What the server seals with, to read its records.
  void peer(std::span<const unsigned char> secret) {
    std::memcpy(peerSecret_.data(), secret.data(), peerSecret_.size());
    expand(peerSecret_, "key", peerKey_.data(), peerKey_.size());
    expand(peerSecret_, "iv", peerIv_.data(), peerIv_.size());
    sequence_in_ = 0;
  }

 private:
  // HKDF-Expand-Label with an empty context, one block: HMAC(secret, info || 1).
  static void expand(const std::array<unsigned char, 32>& secret, std::string label,
                     unsigned char* out, std::size_t size) {
    label = "tls13 " + label;
    std::string info;
    info += static_cast<char>(size >> 8);
    info += static_cast<char>(size);
    info += static_cast<char>(label.size());
    info += label;
    info += '\0';
    info += '\1';
    unsigned char mac[32];
    std::size_t macSize = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
              reinterpret_cast<const unsigned char*>(info.data()), info.size(), mac, sizeof mac,
              &macSize);
    std::memcpy(out, mac, size);
  }
  void install(std::span<const unsigned char> secret) {
    std::memcpy(secret_.data(), secret.data(), secret_.size());
    expand(secret_, "key", key_.data(), key_.size());
    expand(secret_, "iv", iv_.data(), iv_.size());
    sequence_ = 0;
  }
  static std::array<unsigned char, 12> nonceWith(std::uint64_t sequence,
                                                 const std::array<unsigned char, 12>& iv) {
    std::array<unsigned char, 12> nonce = iv;
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
    return nonce;
  }

  std::array<unsigned char, 32> secret_{};
  std::array<unsigned char, 16> key_{};
  std::array<unsigned char, 12> iv_{};
  std::uint64_t sequence_ = 0;
  std::array<unsigned char, 32> peerSecret_{};
  std::array<unsigned char, 16> peerKey_{};
  std::array<unsigned char, 12> peerIv_{};
  std::uint64_t sequence_in_ = 0;
};

// A fresh server layer and a client done by hand on the same secrets, each ready for the
// other's records.
struct HandConnection {
  HandConnection() { client.peer(secrets.server); }

  Secrets secrets{7};
  std::optional<TlsRecordLayer> server = TlsRecordLayer::make(
      Suite::Aes128Gcm, {secrets.client.data(), 32}, {secrets.server.data(), 32});
  HandRecords client{secrets.client};
};

// What a client sends after the handshake, record by record.
struct Sent {
  std::string inner;         // content, type and padding, sealed; or the bytes as they go
  bool raw = false;          // sent as it stands, not sealed
  bool updateAfter = false;  // the client's keys move on after this record
};

Sent record(std::string content, char type, std::size_t padding = 0) {
  return {content + type + std::string(padding, '\0')};
}

const std::string keyUpdate(bool requested) {
  return std::string("\x18\x00\x00\x01", 4) + (requested ? '\x01' : '\x00');
}

struct InnerCase {
  const char* name;
  std::vector<Sent> sent;
  std::string plain;  // what the layer hands on
  bool failed;        // it gives the connection up
  int alert;          // the description of the alert it sends then, or -1 for none
  bool closed = false;
};

void PrintTo(const InnerCase& c, std::ostream* os) {
  *os << c.name;
}

// Inner plaintexts no client library sends, each to a fresh server layer: all at once, and one
// record per hand-over.
class InnerPlaintext : public ::testing::TestWithParam<InnerCase> {};

TEST_P(InnerPlaintext, IsTakenOrRefusedWithTheRightAlert) {
  const InnerCase& c = GetParam();
  for (bool oneByOne : {false, true}) {
    HandConnection connection;
    ASSERT_TRUE(connection.server);
    std::optional<TlsRecordLayer>& server = connection.server;
    HandRecords& client = connection.client;
    std::vector<std::string> pieces;
    for (const Sent& sent : c.sent) {
      pieces.push_back(sent.raw ? sent.inner : client.seal(sent.inner));
      if (sent.updateAfter) client.update();
    }
    if (!oneByOne) {
      std::string all;
      for (const auto& piece : pieces) all += piece;
      pieces = {all};
    }
    std::string plain, reply;
    bool failed = false, closed = false;
    // As the connection does, nothing is handed over once the peer's close_notify came.
    for (std::size_t i = 0; i < pieces.size() && !closed; ++i) {
      auto opened = server->open(ByteSequence(pieces[i]), reply);
      failed = failed || opened.failed;
      closed = closed || opened.peerClosed;
      plain += opened.plain.view();
    }
    std::string how = oneByOne ? " one by one" : " at once";
    EXPECT_EQ(plain, c.plain) << how;
    EXPECT_EQ(failed, c.failed) << how;
    EXPECT_EQ(closed, c.closed) << how;
    int alert = -1;
    for (const auto& [type, content] : client.open(reply)) {
      ASSERT_NE(type, -1) << how << ": a reply that does not open";
      if (type == 21 && content.size() == 2) alert = static_cast<unsigned char>(content[1]);
    }
    EXPECT_EQ(alert, c.alert) << how;
  }
}

const std::string fullRecord(16384, 'r');

INSTANTIATE_TEST_SUITE_P(
    Cases, InnerPlaintext,
    ::testing::Values(
        InnerCase{"EmptyDataBetweenRequests",
                  {record("", 23), record("GET", 23), record("", 23, 9)},
                  "GET",
                  false,
                  -1},
        InnerCase{"PaddingToTheLimit", {record(fullRecord, 23)}, fullRecord, false, -1},
        InnerCase{"PaddingAndNoType", {record("", '\0', 40)}, "", true, 10},
        InnerCase{"PaddingPastTheLimit", {record("GET", 23, 16384 - 2)}, "", true, 22},
        InnerCase{"ContentPastTheLimit", {record(fullRecord + "x", 23)}, "", true, 22},
        InnerCase{"ChangeCipherSpecInTheClear",
                  {{std::string("\x14\x03\x03\x00\x01\x01", 6), true}},
                  "",
                  true,
                  10},
        InnerCase{"ChangeCipherSpecSealed", {record("\x01", 20)}, "", true, 10},
        InnerCase{"UnknownType", {record("x", 99)}, "", true, 10},
        InnerCase{"TicketFromTheClient",
                  {record(std::string("\x04\x00\x00\x04\x00\x00\x00\x00", 8), 22)},
                  "",
                  true,
                  10},
        InnerCase{"EmptyHandshakeRecord", {record("", 22)}, "", true, 10},
        InnerCase{"KeyUpdateInPieces",
                  {record(keyUpdate(false).substr(0, 1), 22),
                   record(keyUpdate(false).substr(1, 3), 22),
                   {keyUpdate(false).substr(4) + '\x16', false, true},
                   record("GET", 23)},
                  "GET",
                  false,
                  -1},
        InnerCase{"KeyUpdateFollowedInItsRecord",
                  {record(keyUpdate(false) + keyUpdate(false), 22)},
                  "",
                  true,
                  10},
        InnerCase{"KeyUpdateCutByData",
                  {record(keyUpdate(false).substr(0, 2), 22), record("GET", 23)},
                  "",
                  true,
                  10},
        InnerCase{"KeyUpdateCutByCloseNotify",
                  {record(keyUpdate(false).substr(0, 2), 22), record("\x01\x00", 21)},
                  "",
                  true,
                  10},
        InnerCase{"KeyUpdateOfAnotherLength",
                  {record(std::string("\x18\x00\x00\x02\x00\x00", 6), 22)},
                  "",
                  true,
                  10},
        InnerCase{"KeyUpdateAskingNeither",
                  {record(std::string("\x18\x00\x00\x01\x02", 5), 22)},
                  "",
                  true,
                  47},
        InnerCase{"AlertOfThreeBytes", {record(std::string("\x01\x00\x00", 3), 21)}, "", true, 50},
        InnerCase{
            "FatalAlertIsNotAnswered", {record(std::string("\x02\x28", 2), 21)}, "", true, -1},
        InnerCase{"CancelThenCloseNotify",
                  {record(std::string("\x01\x5a", 2), 21), record("GET", 23),
                   record(std::string("\x01\x00", 2), 21), record("late", 23)},
                  "GET",
                  false,
                  -1,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that asks for this side's keys to move, again and again while this side sends
// nothing, gets one update; once data has gone under the new keys, the next request is
// answered again.
TEST(KeyUpdateRequests, AreAnsweredByOneUpdateUntilThisSideSendsData) {
  HandConnection connection;
  ASSERT_TRUE(connection.server);
  std::optional<TlsRecordLayer>& server = connection.server;
  HandRecords& client = connection.client;
  auto request = [&] {
    std::string sealed = client.seal(keyUpdate(true) + '\x16');
    client.update();
    return sealed;
  };
  auto answer = [&](const char* text) {
    ByteSequence out;
    std::vector<ByteSequence> pieces{ByteSequence(std::string(text))};
    EXPECT_TRUE(server->seal(pieces, out));
    return std::string(out.view());
  };
  using Records = std::vector<std::pair<int, std::string>>;
  std::string reply;
  std::string two = request();
  two += request();
  EXPECT_FALSE(server->open(ByteSequence(two), reply).failed);
  EXPECT_FALSE(server->open(ByteSequence(request()), reply).failed);
  reply += answer("one");
  EXPECT_EQ(client.open(reply), (Records{{22, keyUpdate(false)}, {23, "one"}}));
  reply.clear();
  EXPECT_FALSE(server->open(ByteSequence(request()), reply).failed);
  reply += answer("two");
  EXPECT_EQ(client.open(reply), (Records{{22, keyUpdate(false)}, {23, "two"}}));
}

const auto suites = ::testing::Values(Suite::Aes128Gcm, Suite::Aes256Gcm, Suite::ChaCha20Poly1305);
std::string suiteName(const ::testing::TestParamInfo<Suite>& info) {
  switch (info.param) {
    case Suite::Aes128Gcm:
      return "Aes128Gcm";
    case Suite::Aes256Gcm:
      return "Aes256Gcm";
    case Suite::ChaCha20Poly1305:
      return "ChaCha20Poly1305";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Suites, RecordLayer, suites, suiteName);
INSTANTIATE_TEST_SUITE_P(Suites, DamagedRecord, suites, suiteName);

}  // namespace
}  // namespace troupe::net
