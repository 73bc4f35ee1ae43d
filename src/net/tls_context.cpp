#include "net/tls_context.hpp"

#include "net/pem_contents.hpp"
#include "net/tls_traffic_secrets.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace troupe::net {

namespace {

// Both key types' suites: which apply follows from the certificate.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr const char* tls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

constexpr unsigned char httpOneOne[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// In the order this server prefers them.
constexpr unsigned char http2ThenOneOne[] = {2,   'h', '2', 8,   'h', 't', 't',
                                             'p', '/', '1', '.', '1'};

struct Protocols {
  const unsigned char* list;
  unsigned int size;
};
constexpr Protocols oneOneOnly{httpOneOne, sizeof httpOneOne};
constexpr Protocols http2First{http2ThenOneOne, sizeof http2ThenOneOne};

// ALPN: the first of this server's protocols that the client offers. A client that offers
// other protocols and none of these is still served over HTTP/1.1, without an ALPN answer, as
// it would be by a server that knows no ALPN.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void* arg) {
  const auto* ours = static_cast<const Protocols*>(arg);
  unsigned char* chosen = nullptr;
  int found = SSL_select_next_proto(&chosen, outLength, ours->list, ours->size, offered,
                                    offeredLength);
  if (found != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// A key file protected by a passphrase fails to load instead of asking for the phrase on the
// terminal of a server that may have none.
int noPassphrase(char*, int, int, void*) {
  return 0;
}

// The reason the library gave for its last failure, or `fallback`; the thread's error queue is
// left empty.
std::string libraryReason(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

// The first bytes of the file at `path` into `text`, enough to see its PEM blocks; a file that
// cannot be opened is reported with the system's reason, which says more than the library's
// own ("system lib").
bool readStart(const std::string& path, std::string& text, std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    reason = std::strerror(errno);
    return false;
  }
  text.resize(1 << 20);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  bool failed = std::ferror(file) != 0;
  if (failed) reason = std::strerror(errno);
  std::fclose(file);
  return !failed;
}

// What is wrong with the certificate file, when a look at its PEM blocks tells: the library's
// own reasons ("no start line") name neither the file nor what it held.
constexpr const char* swapped = "; are the two files swapped?";

std::string certificateProblem(const PemContents& certificate, const PemContents& key) {
  if (certificate.hasCertificate()) return {};
  return "expected a PEM certificate, found " + certificate.found() +
         (certificate.hasPrivateKey() && key.hasCertificate() ? swapped : "");
}

// The same for the key file; a key that needs a passphrase is refused here, as the library
// would only say "bad decrypt".
std::string keyProblem(const PemContents& key) {
  if (!key.hasPrivateKey()) {
    return "expected a PEM private key, found " + key.found() +
           (key.hasCertificate() ? swapped : "");
  }
  if (key.encrypted) {
    return "expected a private key without a passphrase, found one protected by a passphrase,"
           " which a server cannot ask for";
  }
  return {};
}

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

}  // namespace

void TlsSessionFree::operator()(ssl_st* ssl) const {
  SSL_free(ssl);
}

std::variant<std::shared_ptr<const TlsContext>, std::string> TlsContext::load(
    const std::string& certificateFile, const std::string& keyFile, bool offerHttp2) {
  auto certificateFault = [&](const std::string& reason) {
    return "TLS certificate file " + certificateFile + ": " + reason;
  };
  auto keyFault = [&](const std::string& reason) {
    return "TLS key file " + keyFile + ": " + reason;
  };
  std::string reason;
  std::string certificateText;
  std::string keyText;
  if (!readStart(certificateFile, certificateText, reason)) return certificateFault(reason);
  if (!readStart(keyFile, keyText, reason)) return keyFault(reason);
  PemContents certificate = PemContents::of(certificateText);
  PemContents key = PemContents::of(keyText);
  reason = certificateProblem(certificate, key);
  if (!reason.empty()) return certificateFault(reason);
  reason = keyProblem(key);
  if (!reason.empty()) return keyFault(reason);

  std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_server_method()));
  if (!context) return "TLS: " + libraryReason("cannot make a context");
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Renegotiation would let one client make the server redo its costliest step at will.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // TLS 1.2 only with forward secrecy and authenticated encryption: ephemeral elliptic-curve
  // keys with AES-GCM or ChaCha20-Poly1305, nothing in CBC mode (whose padding checks have
  // leaked plaintext time and again) and no static RSA key exchange. The server's order
  // decides, except that a client that lists ChaCha20 first (one without AES in hardware) gets
  // it. TLS 1.3 has the library's three suites, all of that kind, in the same order: AES-128
  // first, which seals a record in about two thirds of AES-256's time.
  if (SSL_CTX_set_cipher_list(ctx, tls12Ciphers) != 1) {
    return "TLS: " + libraryReason("no usable TLS 1.2 cipher suite");
  }
  if (SSL_CTX_set_ciphersuites(ctx, tls13Suites) != 1) {
    return "TLS: " + libraryReason("no usable TLS 1.3 cipher suite");
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  // Tickets carry the session to the client, so resuming needs no state here; one is enough,
  // as a client resumes one connection with each.
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 1);
  // With tickets the server keeps no sessions of its own: a cache would only cost every full
  // handshake an entry under a lock, and every few hundred a sweep of the whole cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // A connection between records holds no buffers: idle connections cost the session alone.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol,
                             const_cast<Protocols*>(offerHttp2 ? &http2First : &oneOneOnly));
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
  // A TLS 1.3 connection's records are sealed and opened by this server's own layer once the
  // handshake is done, from the traffic secrets the library hands over here; they are kept in
  // memory with the connection and written nowhere.
  SSL_CTX_set_keylog_callback(ctx, TlsTrafficSecrets::logged);

  if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1) {
    return certificateFault(libraryReason("not a PEM certificate"));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    unsigned long code = ERR_peek_last_error();
    // The library says "key values mismatch" when the key loaded but is not the certificate's.
    if (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return keyFault("does not match the certificate in " + certificateFile);
    }
    return keyFault(libraryReason("not a PEM private key"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return keyFault("does not match the certificate in " + certificateFile);
  }
  return std::make_shared<const TlsContext>(Key{}, context.release());
}

TlsContext::~TlsContext() {
  SSL_CTX_free(context_);
}

std::string_view TlsContext::chosenProtocol(const ssl_st* session) {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(session, &name, &length);
  if (name == nullptr) return {};
  return {reinterpret_cast<const char*>(name), length};
}

TlsSession TlsContext::newSession() const {
  TlsSession session(SSL_new(context_));
  if (!session) {
    ERR_clear_error();
    return session;
  }
  if (!TlsTrafficSecrets::attach(session.get())) {
    ERR_clear_error();
    session.reset();
    return session;
  }
  SSL_set_accept_state(session.get());
  return session;
}

}  // namespace troupe::net
