#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

// The library's own types, kept out of every includer's way.
struct ssl_ctx_st;
struct ssl_st;

namespace troupe::net {

/// One server-side TLS session, owned by its connection's wrapper. Frees the session when it
/// goes; null when none could be made.
struct TlsSessionFree {
  void operator()(ssl_st* ssl) const;
};
using TlsSession = std::unique_ptr<ssl_st, TlsSessionFree>;

/// The server's TLS settings and identity, made once at start-up from a certificate chain and
/// its private key: TLS 1.2 (forward-secret AEAD suites only, in the server's order) and 1.3,
/// ALPN "http/1.1" (or "h2" first, then "http/1.1"), session tickets. Immutable once made and
/// shared by every connection; the library locks what sessions change in it (its session
/// cache), so sessions are made from any worker.
class TlsContext {
  struct Key {
    explicit Key() = default;
  };

 public:
  /// Loads `certificateFile` (PEM, the server's certificate first, then its chain) and
  /// `keyFile` (PEM). With `offerHttp2`, ALPN prefers "h2" to "http/1.1". On failure, the
  /// reason as one line naming the file at fault.
  static std::variant<std::shared_ptr<const TlsContext>, std::string> load(
      const std::string& certificateFile, const std::string& keyFile, bool offerHttp2 = false);

  /// The protocol the handshake of `session` chose by ALPN; empty when none was.
  static std::string_view chosenProtocol(const ssl_st* session);

  /// For load only (the key is private); takes ownership of `context`.
  TlsContext(Key, ssl_ctx_st* context) : context_(context) {}
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  /// A fresh server-side session on this context, not yet bound to any transport; null when the
  /// library cannot make one (out of memory).
  TlsSession newSession() const;

 private:
  ssl_ctx_st* context_;
};

}  // namespace troupe::net
