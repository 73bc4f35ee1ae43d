#include "net/tls_traffic_secrets.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "net/tls_context.hpp"
#include "support/tls_material.hpp"

// A real client's handshake with a session of the server's context, in memory, and what the
// session then hands over: the record layer must speak with that very client.

namespace troupe::net {
namespace {

using troupe::testing::TlsMaterial;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class Handshaken {
 public:
  Handshaken(const TlsContext& context, int maxVersion, const char* suites)
      : server_(context.newSession()), clientContext_(SSL_CTX_new(TLS_client_method())) {
    if (!server_ || !clientContext_) return;
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(clientContext_.get(), maxVersion);
    if (suites != nullptr) SSL_CTX_set_ciphersuites(clientContext_.get(), suites);
    client_.reset(SSL_new(clientContext_.get()));
    // Each side writes into its own memory; the bytes are carried over by hand. The server's
    // transport tells the secrets what passes, read by read, as the connection's does.
    secrets_ = TlsTrafficSecrets::of(server_.get());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    for (BIO* b : {in, out}) {
      BIO_set_callback_ex(b, passed);
      BIO_set_callback_arg(b, reinterpret_cast<char*>(secrets_));
    }
    SSL_set_bio(server_.get(), in, out);
    SSL_set_bio(client_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(client_.get());
    for (int i = 0; i < 6 && !(done(client_.get()) && done(server_.get())); ++i) {
      SSL_do_handshake(client_.get());
      feed(drain(SSL_get_wbio(client_.get())));
      fromServer();
    }
    ERR_clear_error();
  }

  bool ok() const { return secrets_ != nullptr && done(client_.get()) && done(server_.get()); }
  SSL* server() const { return server_.get(); }
  SSL* client() const { return client_.get(); }
  TlsTrafficSecrets& secrets() const { return *secrets_; }

  // Hands `bytes` to the server and runs its handshake on them.
  void toServer(const std::string& bytes) { feed(bytes); }

  // The client's application data, sealed as it sends it.
  std::string clientSends(const std::string& text) {
    std::size_t written = 0;
    SSL_write_ex(client_.get(), text.data(), text.size(), &written);
    return drain(SSL_get_wbio(client_.get()));
  }

  // What the client reads of `records` (tickets included), until it has read all it can.
  std::string clientReads(const std::string& records) {
    BIO_write(SSL_get_rbio(client_.get()), records.data(), static_cast<int>(records.size()));
    std::string got;
    char buffer[4096];
    std::size_t n = 0;
    while (SSL_read_ex(client_.get(), buffer, sizeof buffer, &n) == 1) got.append(buffer, n);
    ERR_clear_error();
    return got;
  }

 private:
  static bool done(SSL* s) { return s != nullptr && SSL_is_init_finished(s); }
  static std::string drain(BIO* bio) {
    std::string bytes;
    char buffer[4096];
    int n;
    while ((n = BIO_read(bio, buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
    return bytes;
  }
  static long passed(BIO* bio, int operation, const char* bytes, std::size_t, int, long, int result,
                     std::size_t* processed) {
    auto* secrets = reinterpret_cast<TlsTrafficSecrets*>(BIO_get_callback_arg(bio));
    if (result > 0 && processed != nullptr && secrets != nullptr && taking_) {
      if (operation == (BIO_CB_READ | BIO_CB_RETURN)) secrets->took(*processed);
      if (operation == (BIO_CB_WRITE | BIO_CB_RETURN)) secrets->wrote(bytes, *processed);
    }
    return result;
  }
  void feed(const std::string& bytes) {
    taking_ = false;  // the test's own hand-over, not the session's
    BIO_write(SSL_get_rbio(server_.get()), bytes.data(), static_cast<int>(bytes.size()));
    taking_ = true;
    SSL_do_handshake(server_.get());
  }
  void fromServer() {
    taking_ = false;
    std::string bytes = drain(SSL_get_wbio(server_.get()));
    taking_ = true;
    // The client reads the server's flight at its next handshake step; what comes after its
    // handshake (the tickets) waits for its first read.
    BIO_write(SSL_get_rbio(client_.get()), bytes.data(), static_cast<int>(bytes.size()));
  }

  static inline thread_local bool taking_ = true;
  TlsSession server_;
  std::unique_ptr<SSL_CTX, SslFree> clientContext_;
  std::unique_ptr<SSL, SslFree> client_;
  TlsTrafficSecrets* secrets_ = nullptr;
};

class TrafficSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(material.made());
    auto loaded = TlsContext::load(material.certificate(), material.key());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const TlsContext>>(loaded));
    context = std::get<std::shared_ptr<const TlsContext>>(loaded);
  }
  TlsMaterial material;
  std::shared_ptr<const TlsContext> context;
};

TEST_F(TrafficSecrets, ATls13SessionHandsItsRecordsToALayerTheClientUnderstands) {
  for (const char* suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    Handshaken h(*context, 0, suite);
    ASSERT_TRUE(h.ok()) << suite;
    std::optional<TlsRecordLayer> layer = h.secrets().recordLayer(h.server());
    ASSERT_TRUE(layer) << suite;
    // The session goes; the layer carries on alone, after the ticket the session sealed.
    std::string request = h.clientSends("GET / HTTP/1.1\r\n\r\n");
    std::string reply;
    TlsRecordLayer::Opened opened = layer->open(ByteSequence(request), reply);
    EXPECT_FALSE(opened.failed) << suite;
    EXPECT_EQ(opened.plain.view(), "GET / HTTP/1.1\r\n\r\n") << suite;
    ByteSequence answer;
    std::vector<ByteSequence> pieces{ByteSequence::literal("HTTP/1.1 200 OK\r\n\r\n"),
                                     ByteSequence(std::string(20000, 'b'))};
    ASSERT_TRUE(layer->seal(pieces, answer));
    EXPECT_EQ(h.clientReads(std::string(answer.view())),
              "HTTP/1.1 200 OK\r\n\r\n" + std::string(20000, 'b'))
        << suite;
    EXPECT_EQ(h.clientReads(std::string(layer->closeNotify().view())), "");
    EXPECT_EQ(SSL_get_shutdown(h.client()) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN) << suite;
  }
}

TEST_F(TrafficSecrets, OnceForgottenNothingIsLeftToHandOver) {
  Handshaken h(*context, 0, nullptr);
  ASSERT_TRUE(h.ok());
  h.secrets().forget();
  EXPECT_FALSE(h.secrets().recordLayer(h.server()));
}

TEST_F(TrafficSecrets, ATls12SessionKeepsItsRecords) {
  Handshaken h(*context, TLS1_2_VERSION, nullptr);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(h.secrets().recordLayer(h.server()));
}

TEST_F(TrafficSecrets, ASessionThatHasReadTheClientsDataKeepsItsRecords) {
  Handshaken h(*context, 0, nullptr);
  ASSERT_TRUE(h.ok());
  // The session opened a record under the client's key: the layer could not number the next.
  std::string request = h.clientSends("early");
  h.toServer(request);
  char buffer[64];
  std::size_t n = 0;
  ASSERT_EQ(SSL_read_ex(h.server(), buffer, sizeof buffer, &n), 1);
  EXPECT_FALSE(h.secrets().recordLayer(h.server()));
}

}  // namespace
}  // namespace troupe::net
