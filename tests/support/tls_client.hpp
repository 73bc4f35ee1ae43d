#pragma once

// A blocking TLS client for tests, over a plain socket to 127.0.0.1: it trusts one certificate,
// checks that the server is "localhost", offers ALPN, and tells an orderly TLS end (the
// server's close_notify) from a cut connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace troupe::testing {

/// The client side's settings: whom to trust and which versions to offer. Shared by clients.
class TlsTrust {
 public:
  /// Trusts `caFile` alone; offers TLS versions up to `maxVersion` (0: the newest).
  explicit TlsTrust(const std::string& caFile, int maxVersion = 0)
      : context_(SSL_CTX_new(TLS_client_method())) {
    if (!context_) return;
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    ok_ = SSL_CTX_load_verify_locations(context_.get(), caFile.c_str(), nullptr) == 1;
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(context_.get(), maxVersion);
    static const unsigned char protocols[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(context_.get(), protocols, sizeof protocols - 1);
    ERR_clear_error();
  }

  bool ok() const { return ok_; }
  SSL_CTX* get() const { return context_.get(); }

 private:
  struct Free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::unique_ptr<SSL_CTX, Free> context_;
  bool ok_ = false;
};

/// One blocking TLS connection; every read waits at most the timeout given at connect.
class TlsClient {
 public:
  /// Connects to `port` and completes a handshake; `resume` offers a session to resume.
  TlsClient(const TlsTrust& trust, int port,
            std::chrono::milliseconds timeout = std::chrono::seconds(10),
            SSL_SESSION* resume = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(trust.get());
    if (ssl_ == nullptr) return;
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    if (resume != nullptr) SSL_set_session(ssl_, resume);
    handshaken_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  /// The handshake completed and the server's certificate checked out.
  bool handshaken() const { return handshaken_; }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

  /// The protocol the server chose by ALPN, empty for none.
  std::string alpn() const {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &chosen, &length);
    return std::string(reinterpret_cast<const char*>(chosen), length);
  }

  bool send(std::string_view bytes) {
    std::size_t written = 0;
    bool ok = handshaken_ && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1;
    ERR_clear_error();
    return ok;
  }

  /// Reads until `count` bytes have come, the connection ends, or a read times out.
  std::string read(std::size_t count) {
    std::string got;
    char buffer[16384];
    while (got.size() < count && !ended_) {
      std::size_t n = 0;
      if (!readSome(buffer, std::min(sizeof buffer, count - got.size()), n)) break;
      got.append(buffer, n);
    }
    return got;
  }

  /// Reads until the connection ends or a read times out.
  std::string readToEnd() {
    std::string got;
    char buffer[16384];
    std::size_t n = 0;
    while (!ended_ && readSome(buffer, sizeof buffer, n)) got.append(buffer, n);
    return got;
  }

  /// The connection has ended (cleanly or not); valid after a read.
  bool ended() const { return ended_; }
  /// The server ended the stream with its close_notify.
  bool cleanEnd() const { return cleanEnd_; }

  /// Sends this end's close_notify, which keeps the session resumable.
  void shutdown() {
    if (handshaken_ && SSL_shutdown(ssl_) < 0) ERR_clear_error();
  }

  /// Ends the connection with a reset, saying nothing at the TLS level.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // False when nothing came: the end of the connection (ended_ set) or a timeout.
  bool readSome(char* buffer, std::size_t size, std::size_t& n) {
    if (!handshaken_) {
      ended_ = true;
      return false;
    }
    int r = SSL_read_ex(ssl_, buffer, size, &n);
    if (r == 1) return true;
    int error = SSL_get_error(ssl_, r);
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) {
      cleanEnd_ = true;
      ended_ = true;
    } else if (error != SSL_ERROR_WANT_READ && !(error == SSL_ERROR_SYSCALL && errno == EAGAIN)) {
      ended_ = true;
    }
    return false;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
  bool ended_ = false;
  bool cleanEnd_ = false;
};

}  // namespace troupe::testing
