#include "net/tls_traffic_secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace troupe::net {

namespace {

void freeSecrets(void*, void* secrets, CRYPTO_EX_DATA*, int, long, void*) {
  // Taken back from the session, which held it as a plain pointer.
  std::unique_ptr<TlsTrafficSecrets> owned(static_cast<TlsTrafficSecrets*>(secrets));
}

int secretsIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSecrets);
  return index;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The secret at the end of a key log line ("LABEL <client random> <secret>", in hex) into
// `into`; its length, or 0 when the line does not read so.
std::size_t secretOf(std::string_view line, std::array<unsigned char, 48>& into) {
  std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view hex = line.substr(space + 1);
  if (hex.size() % 2 != 0 || hex.size() / 2 > into.size()) return 0;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    int high = hexDigit(hex[2 * i]);
    int low = hexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return 0;
    into[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return hex.size() / 2;
}

}  // namespace

bool TlsTrafficSecrets::attach(ssl_st* session) {
  int index = secretsIndex();
  if (index < 0) return false;
  auto secrets = std::make_unique<TlsTrafficSecrets>();
  if (SSL_set_ex_data(session, index, secrets.get()) != 1) return false;
  // The session owns it from here: freeSecrets takes it back when the session goes.
  secrets.release();
  return true;
}

TlsTrafficSecrets* TlsTrafficSecrets::of(const ssl_st* session) {
  int index = secretsIndex();
  if (index < 0) return nullptr;
  return static_cast<TlsTrafficSecrets*>(SSL_get_ex_data(session, index));
}

void TlsTrafficSecrets::logged(const ssl_st* session, const char* line) {
  TlsTrafficSecrets* secrets = of(session);
  if (secrets == nullptr) return;
  std::string_view text(line);
  constexpr std::string_view client = "CLIENT_TRAFFIC_SECRET_0 ";
  constexpr std::string_view server = "SERVER_TRAFFIC_SECRET_0 ";
  if (text.starts_with(server)) {
    secrets->serverSize_ = secretOf(text, secrets->server_);
    // Every record sealed under this key comes after this point, though the handshake's last
    // ones may still be on their way out behind it.
    secrets->keeping_ = true;
  } else if (text.starts_with(client)) {
    secrets->clientSize_ = secretOf(text, secrets->client_);
    secrets->takenAfterClientKey_ = 0;
  }
  // The earlier secrets (the handshake's) are of no use once the handshake is done.
}

TlsTrafficSecrets::~TlsTrafficSecrets() {
  forget();
}

void TlsTrafficSecrets::forget() {
  OPENSSL_cleanse(client_.data(), client_.size());
  OPENSSL_cleanse(server_.data(), server_.size());
  clientSize_ = 0;
  serverSize_ = 0;
  keeping_ = false;
  written_ = std::string();
}

void TlsTrafficSecrets::wrote(const char* bytes, std::size_t size) {
  if (!keeping_ || tooMuch_) return;
  if (written_.size() + size > MaxWritten) {
    tooMuch_ = true;
    written_ = std::string();
    return;
  }
  written_.append(bytes, size);
}

void TlsTrafficSecrets::took(std::size_t size) {
  if (clientSize_ != 0) takenAfterClientKey_ += size;
}

std::optional<TlsRecordLayer> TlsTrafficSecrets::recordLayer(ssl_st* session) const {
  if (SSL_version(session) != TLS1_3_VERSION) return std::nullopt;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(session);
  if (cipher == nullptr) return std::nullopt;
  auto suite = TlsRecordLayer::suiteOf(SSL_CIPHER_get_protocol_id(cipher));
  if (!suite) return std::nullopt;
  std::size_t size = TlsRecordLayer::secretSize(*suite);
  // The peer's records from its key on are the layer's to open, from the first: the session must
  // have read none of them, nor hold any of their bytes.
  if (clientSize_ != size || serverSize_ != size || tooMuch_ || takenAfterClientKey_ != 0 ||
      SSL_has_pending(session) != 0) {
    return std::nullopt;
  }
  auto layer = TlsRecordLayer::make(*suite, {client_.data(), size}, {server_.data(), size});
  if (!layer || !layer->continueAfter(written_)) return std::nullopt;
  return layer;
}

}  // namespace troupe::net
