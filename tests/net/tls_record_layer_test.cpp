#include "net/tls_record_layer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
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
