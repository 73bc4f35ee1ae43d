#include "net/tls_record_layer.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace troupe::net {

namespace {

// Record content types.
constexpr unsigned char ChangeCipherSpec = 20;
constexpr unsigned char Alert = 21;
constexpr unsigned char Handshake = 22;
constexpr unsigned char ApplicationData = 23;

// Alert descriptions this side sends or reads.
constexpr unsigned char CloseNotify = 0;
constexpr unsigned char UnexpectedMessage = 10;
constexpr unsigned char BadRecordMac = 20;
constexpr unsigned char RecordOverflow = 22;
constexpr unsigned char IllegalParameter = 47;
constexpr unsigned char DecodeError = 50;
constexpr unsigned char UserCanceled = 90;

constexpr unsigned char KeyUpdate = 24;

// What a record adds to its plaintext: header, content type, tag.
constexpr std::size_t RecordOverhead = TlsRecordLayer::HeaderSize + 1 + TlsRecordLayer::TagSize;

struct SuiteTraits {
  std::size_t keySize;
  std::size_t secretSize;
};

SuiteTraits traitsOf(TlsRecordLayer::Suite suite) {
  switch (suite) {
    case TlsRecordLayer::Suite::Aes128Gcm:
      return {16, 32};
    case TlsRecordLayer::Suite::Aes256Gcm:
      return {32, 48};
    case TlsRecordLayer::Suite::ChaCha20Poly1305:
      break;
  }
  return {32, 32};
}

int indexOf(TlsRecordLayer::Suite suite) {
  return static_cast<int>(static_cast<std::uint16_t>(suite) - 0x1301);
}

// Fetched once for the process: the library's lookups by name cost more than a record.
const EVP_CIPHER* cipherOf(TlsRecordLayer::Suite suite) {
  static EVP_CIPHER* const ciphers[3] = {
      EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
  };
  return ciphers[indexOf(suite)];
}

const EVP_MD* digestOf(TlsRecordLayer::Suite suite) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  return suite == TlsRecordLayer::Suite::Aes256Gcm ? sha384 : sha256;
}

// Every key installed anywhere gets an id of its own, never used again: a thread's context
// knows by it whether it holds the key already.
std::atomic<std::uint64_t> nextKeyId{1};

// One cipher context per suite and direction on each thread, keyed for the key it last
// served: a run of records under one key sets only their nonces.
struct CipherSlot {
  EVP_CIPHER_CTX* context = nullptr;
  std::uint64_t keyId = 0;
  CipherSlot() = default;
  CipherSlot(const CipherSlot&) = delete;
  CipherSlot& operator=(const CipherSlot&) = delete;
  ~CipherSlot() { EVP_CIPHER_CTX_free(context); }
};

thread_local CipherSlot slots[3][2];

// The context for a record under `key` (of id `keyId`) with `nonce`, sealing or opening.
EVP_CIPHER_CTX* contextFor(TlsRecordLayer::Suite suite, bool sealing, std::uint64_t keyId,
                           const unsigned char* key, const unsigned char* nonce) {
  CipherSlot& slot = slots[indexOf(suite)][sealing ? 1 : 0];
  if (slot.context == nullptr) {
    slot.context = EVP_CIPHER_CTX_new();
    if (slot.context == nullptr) return nullptr;
    if (EVP_CipherInit_ex2(slot.context, cipherOf(suite), nullptr, nullptr, sealing, nullptr) !=
        1) {
      EVP_CIPHER_CTX_free(slot.context);
      slot.context = nullptr;
      return nullptr;
    }
  }
  // The cipher stays: another connection's key is only a new key schedule, not a new context.
  const unsigned char* rekey = slot.keyId != keyId ? key : nullptr;
  if (EVP_CipherInit_ex2(slot.context, nullptr, rekey, nonce, sealing, nullptr) != 1) {
    slot.keyId = 0;
    return nullptr;
  }
  slot.keyId = keyId;
  return slot.context;
}

// A layer that goes takes its keys out of this thread's contexts too: what a context keeps of
// a key until the next connection's records would outlive the connection.
void forgetKey(TlsRecordLayer::Suite suite, std::uint64_t keyId) {
  static constexpr unsigned char none[32] = {};
  if (keyId == 0) return;
  for (int sealing = 0; sealing < 2; ++sealing) {
    CipherSlot& slot = slots[indexOf(suite)][sealing];
    if (slot.context == nullptr || slot.keyId != keyId) continue;
    if (EVP_CipherInit_ex2(slot.context, nullptr, none, nullptr, sealing, nullptr) != 1) {
      ERR_clear_error();
    }
    slot.keyId = 0;
  }
}

struct DigestContext {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() { EVP_MD_CTX_free(context); }
};

// HKDF-Expand-Label with an empty context, as TLS 1.3 derives its keys, for at most one hash's
// length: HMAC(secret, label || 0x01). Made of two hashes by hand, as the library's own HKDF
// looks its digest up by name on every call, which costs several times the hashing.
bool expandLabel(const EVP_MD* digest, std::span<const unsigned char> secret,
                 std::string_view label, unsigned char* out, std::size_t size) {
  constexpr std::string_view prefix = "tls13 ";
  // Length, label length, label, context length (the context is empty), block counter.
  unsigned char info[2 + 1 + prefix.size() + 16 + 1 + 1];
  thread_local DigestContext hash;
  if (label.size() > 16 || digest == nullptr || hash.context == nullptr) return false;
  const auto hashSize = static_cast<std::size_t>(EVP_MD_get_size(digest));
  const auto blockSize = static_cast<std::size_t>(EVP_MD_get_block_size(digest));
  unsigned char pad[128];
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned char outer[EVP_MAX_MD_SIZE];
  if (size > hashSize || secret.size() > blockSize || blockSize > sizeof pad) return false;
  std::size_t n = 0;
  info[n++] = static_cast<unsigned char>(size >> 8);
  info[n++] = static_cast<unsigned char>(size);
  info[n++] = static_cast<unsigned char>(prefix.size() + label.size());
  std::memcpy(info + n, prefix.data(), prefix.size());
  n += prefix.size();
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;
  info[n++] = 1;  // the first (and only) block of the expansion
  std::memset(pad, 0x36, blockSize);
  for (std::size_t i = 0; i < secret.size(); ++i) pad[i] ^= secret[i];
  bool ok = EVP_DigestInit_ex2(hash.context, digest, nullptr) == 1 &&
            EVP_DigestUpdate(hash.context, pad, blockSize) == 1 &&
            EVP_DigestUpdate(hash.context, info, n) == 1 &&
            EVP_DigestFinal_ex(hash.context, inner, nullptr) == 1;
  for (std::size_t i = 0; i < blockSize; ++i) pad[i] ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(hash.context, digest, nullptr) == 1 &&
       EVP_DigestUpdate(hash.context, pad, blockSize) == 1 &&
       EVP_DigestUpdate(hash.context, inner, hashSize) == 1 &&
       EVP_DigestFinal_ex(hash.context, outer, nullptr) == 1;
  if (ok) std::memcpy(out, outer, size);
  // The context's state after the last hash is the derived bytes themselves.
  if (EVP_DigestInit_ex2(hash.context, digest, nullptr) != 1) ERR_clear_error();
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(outer, sizeof outer);
  return ok;
}

// A record's nonce: the direction's base with the record's number in its last eight bytes.
void nonceOf(const unsigned char* iv, std::uint64_t sequence, unsigned char* nonce) {
  std::memcpy(nonce, iv, 12);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
}

std::size_t lengthOf(const unsigned char* header) {
  return (std::size_t{header[3]} << 8) | header[4];
}

void writeHeader(unsigned char* at, std::size_t sealedSize) {
  at[0] = ApplicationData;
  at[1] = 3;
  at[2] = 3;
  at[3] = static_cast<unsigned char>(sealedSize >> 8);
  at[4] = static_cast<unsigned char>(sealedSize);
}

// One run of a file read into the pieces of memory it goes to, with as few reads as the
// system allows.
class FileRun {
 public:
  bool empty() const { return spans_.empty(); }
  // The run goes on at `offset` of `fd`, with room for another piece.
  bool follows(int fd, std::uint64_t offset) const {
    return spans_.empty() || (fd == fd_ && offset == offset_ + size_ && spans_.size() < IOV_MAX);
  }
  void add(int fd, std::uint64_t offset, unsigned char* into, std::size_t size) {
    if (spans_.empty()) {
      fd_ = fd;
      offset_ = offset;
      size_ = 0;
    }
    spans_.push_back(iovec{into, size});
    size_ += size;
  }
  // Reads the run; false when the file ends first or cannot be read. Empty after.
  bool read() {
    std::size_t first = 0;
    while (first < spans_.size()) {
      ssize_t n = ::preadv(fd_, spans_.data() + first, static_cast<int>(spans_.size() - first),
                           static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      // A file that ends before the run does can no longer be the body its head announced.
      if (n <= 0) {
        spans_.clear();
        return false;
      }
      auto got = static_cast<std::size_t>(n);
      offset_ += got;
      // A short read leaves the rest of its pieces for the next.
      while (got > 0 && got >= spans_[first].iov_len) got -= spans_[first++].iov_len;
      if (got > 0) {
        spans_[first].iov_base = static_cast<unsigned char*>(spans_[first].iov_base) + got;
        spans_[first].iov_len -= got;
      }
    }
    spans_.clear();
    return true;
  }

 private:
  std::vector<iovec> spans_;
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

std::optional<TlsRecordLayer::Suite> TlsRecordLayer::suiteOf(std::uint16_t codePoint) {
  switch (codePoint) {
    case 0x1301:
      return Suite::Aes128Gcm;
    case 0x1302:
      return Suite::Aes256Gcm;
    case 0x1303:
      return Suite::ChaCha20Poly1305;
    default:
      return std::nullopt;
  }
}

std::size_t TlsRecordLayer::secretSize(Suite suite) {
  return traitsOf(suite).secretSize;
}

std::optional<TlsRecordLayer> TlsRecordLayer::make(Suite suite,
                                                   std::span<const unsigned char> peerSecret,
                                                   std::span<const unsigned char> ownSecret) {
  TlsRecordLayer layer(suite);
  if (cipherOf(suite) == nullptr || !layer.install(layer.peer_, peerSecret) ||
      !layer.install(layer.own_, ownSecret)) {
    ERR_clear_error();
    return std::nullopt;
  }
  return layer;
}

std::optional<std::uint64_t> TlsRecordLayer::continueAfter(std::string_view written) {
  // Opened as the peer would, with a copy of this side's key from record 0, which goes however
  // this ends.
  struct Probe {
    Direction direction;
    ~Probe() { OPENSSL_cleanse(&direction, sizeof direction); }
  } copy{own_};
  Direction& probe = copy.direction;
  probe.sequence = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(written.data());
  std::size_t at = 0;
  auto plain = std::make_unique_for_overwrite<unsigned char[]>(MaxSealedSize);
  auto refuse = [this] {
    failed_ = true;
    return std::nullopt;
  };
  while (at < written.size()) {
    if (written.size() - at < HeaderSize) return refuse();
    std::size_t size = HeaderSize + lengthOf(bytes + at);
    if (written.size() - at < size) return refuse();
    std::size_t plainSize = 0;
    unsigned char type = 0;
    bool ours = bytes[at] == ApplicationData && size <= HeaderSize + MaxSealedSize &&
                openRecord(probe, bytes + at, size, plain.get(), plainSize, type);
    ERR_clear_error();
    // Records under the handshake's keys come first; once one has opened, every later one
    // must open too, in order.
    if (!ours && probe.sequence > 0) return refuse();
    at += size;
  }
  own_.sequence = probe.sequence;
  return own_.sequence;
}

TlsRecordLayer::TlsRecordLayer(TlsRecordLayer&&) noexcept = default;
TlsRecordLayer& TlsRecordLayer::operator=(TlsRecordLayer&&) noexcept = default;

TlsRecordLayer::~TlsRecordLayer() {
  forgetKey(suite_, peer_.keyId);
  forgetKey(suite_, own_.keyId);
  OPENSSL_cleanse(&peer_, sizeof peer_);
  OPENSSL_cleanse(&own_, sizeof own_);
}

bool TlsRecordLayer::install(Direction& direction, std::span<const unsigned char> secret) {
  SuiteTraits traits = traitsOf(suite_);
  if (secret.size() != traits.secretSize) return false;
  std::memcpy(direction.secret.data(), secret.data(), secret.size());
  const EVP_MD* digest = digestOf(suite_);
  if (!expandLabel(digest, secret, "key", direction.key.data(), traits.keySize) ||
      !expandLabel(digest, secret, "iv", direction.iv.data(), direction.iv.size())) {
    return false;
  }
  direction.sequence = 0;
  direction.keyId = nextKeyId.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The direction's next generation of secret and keys, as a key update makes them.
bool TlsRecordLayer::nextKey(Direction& direction) {
  SuiteTraits traits = traitsOf(suite_);
  std::array<unsigned char, 48> next{};
  bool ok = expandLabel(digestOf(suite_), {direction.secret.data(), traits.secretSize},
                        "traffic upd", next.data(), traits.secretSize) &&
            install(direction, {next.data(), traits.secretSize});
  OPENSSL_cleanse(next.data(), next.size());
  if (!ok) ERR_clear_error();
  return ok;
}

// Opens the whole record at `record` (header included) into `plain`: its content and type,
// the padding gone; a record of nothing but padding has type 0, which no record may have.
// False when it does not authenticate.
bool TlsRecordLayer::openRecord(Direction& direction, const unsigned char* record, std::size_t size,
                                unsigned char* plain, std::size_t& plainSize, unsigned char& type) {
  if (size < HeaderSize + 1 + TagSize || direction.sequence == UINT64_MAX) return false;
  unsigned char nonce[12];
  nonceOf(direction.iv.data(), direction.sequence, nonce);
  EVP_CIPHER_CTX* context = contextFor(suite_, false, direction.keyId, direction.key.data(), nonce);
  if (context == nullptr) return false;
  std::size_t sealedSize = size - HeaderSize - TagSize;
  int n = 0;
  if (EVP_DecryptUpdate(context, nullptr, &n, record, static_cast<int>(HeaderSize)) != 1 ||
      EVP_DecryptUpdate(context, plain, &n, record + HeaderSize, static_cast<int>(sealedSize)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TagSize),
                          const_cast<unsigned char*>(record + size - TagSize)) != 1 ||
      EVP_DecryptFinal_ex(context, plain + n, &n) != 1) {
    return false;
  }
  ++direction.sequence;
  // The content type is the last byte that is not padding.
  std::size_t end = sealedSize;
  while (end > 0 && plain[end - 1] == 0) --end;
  type = end > 0 ? plain[end - 1] : 0;
  plainSize = end > 0 ? end - 1 : 0;
  return true;
}

// Seals in place the record at `record`, whose plaintext of `plainSize` bytes is already at
// its payload: writes the header, the content type and the tag around it.
bool TlsRecordLayer::sealRecord(unsigned char* record, std::size_t plainSize, unsigned char type) {
  Direction& direction = own_;
  if (direction.sequence == UINT64_MAX) return false;
  std::size_t sealedSize = plainSize + 1 + TagSize;
  writeHeader(record, sealedSize);
  unsigned char* payload = record + HeaderSize;
  payload[plainSize] = type;
  unsigned char nonce[12];
  nonceOf(direction.iv.data(), direction.sequence, nonce);
  EVP_CIPHER_CTX* context = contextFor(suite_, true, direction.keyId, direction.key.data(), nonce);
  if (context == nullptr) return false;
  int n = 0;
  int last = 0;
  if (EVP_EncryptUpdate(context, nullptr, &n, record, static_cast<int>(HeaderSize)) != 1 ||
      EVP_EncryptUpdate(context, payload, &n, payload, static_cast<int>(plainSize + 1)) != 1 ||
      EVP_EncryptFinal_ex(context, payload + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TagSize),
                          payload + plainSize + 1) != 1) {
    ERR_clear_error();
    return false;
  }
  ++direction.sequence;
  return true;
}

// Appends to `out` one sealed record of `type` holding `body`.
bool TlsRecordLayer::sealControl(unsigned char type, std::string_view body, std::string& out) {
  std::size_t start = out.size();
  out.resize(start + body.size() + RecordOverhead);
  auto* record = reinterpret_cast<unsigned char*>(out.data() + start);
  std::memcpy(record + HeaderSize, body.data(), body.size());
  if (sealRecord(record, body.size(), type)) return true;
  out.resize(start);
  return false;
}

void TlsRecordLayer::alert(unsigned char description, std::string& reply) {
  failed_ = true;
  const char body[2] = {2, static_cast<char>(description)};
  sealControl(Alert, {body, sizeof body}, reply);
}

TlsRecordLayer::Opened TlsRecordLayer::open(const ByteSequence& data, std::string& reply) {
  Opened opened;
  if (failed_) {
    opened.failed = true;
    return opened;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t size = data.size();
  std::size_t at = 0;
  // The plaintext of this hand-over, in one buffer made at the first whole record: no record
  // opens to more than it sealed.
  const std::size_t bound = partial_.size() + size;
  std::shared_ptr<char[]> plain;
  std::size_t plainSize = 0;
  Outcome outcome = Outcome::Data;
  auto take = [&](const unsigned char* record, std::size_t recordSize) {
    if (!plain) plain = std::make_shared_for_overwrite<char[]>(bound);
    std::size_t got = 0;
    outcome = takeRecord(record, recordSize, plain.get() + plainSize, got, reply);
    plainSize += got;
  };
  // A header whose length no record may have is refused before its bytes are waited for.
  auto tooLong = [&](const unsigned char* header) {
    if (lengthOf(header) <= MaxSealedSize) return false;
    alert(RecordOverflow, reply);
    outcome = Outcome::Failed;
    return true;
  };
  if (!partial_.empty()) {
    if (partial_.size() < HeaderSize) {
      std::size_t n = std::min(HeaderSize - partial_.size(), size);
      partial_.append(reinterpret_cast<const char*>(bytes), n);
      at = n;
    }
    if (partial_.size() >= HeaderSize) {
      const auto* header = reinterpret_cast<const unsigned char*>(partial_.data());
      if (!tooLong(header)) {
        std::size_t whole = HeaderSize + lengthOf(header);
        std::size_t n = std::min(whole - partial_.size(), size - at);
        partial_.append(reinterpret_cast<const char*>(bytes + at), n);
        at += n;
        if (partial_.size() == whole) {
          std::string record;
          record.swap(partial_);
          take(reinterpret_cast<const unsigned char*>(record.data()), record.size());
        }
      }
    }
  }
  while (outcome == Outcome::Data && partial_.empty() && at < size) {
    if (size - at < HeaderSize || size - at < HeaderSize + lengthOf(bytes + at)) {
      if (size - at >= HeaderSize && tooLong(bytes + at)) break;
      // Kept until the rest arrives; the buffer goes with the record, so an idle connection
      // holds none.
      partial_.assign(reinterpret_cast<const char*>(bytes + at), size - at);
      break;
    }
    if (tooLong(bytes + at)) break;
    std::size_t whole = HeaderSize + lengthOf(bytes + at);
    take(bytes + at, whole);
    at += whole;
  }
  if (outcome == Outcome::Failed) {
    failed_ = true;
    partial_ = std::string();
    opened.failed = true;
    return opened;
  }
  if (outcome == Outcome::Closed) {
    opened.peerClosed = true;
    partial_ = std::string();
  }
  if (plainSize == 0) return opened;
  // The padding, and the records that carry no data, are the peer's to choose: plaintext far
  // smaller than the bytes it came in goes on in a buffer of its own size, or what the HTTP side
  // keeps of a head (bounded in plaintext) could take thousands of times that in memory.
  if (plainSize < bound / 2) {
    auto exact = std::make_shared_for_overwrite<char[]>(plainSize);
    std::memcpy(exact.get(), plain.get(), plainSize);
    plain = std::move(exact);
  }
  opened.plain = ByteSequence::shared(plain, plain.get(), plainSize);
  return opened;
}

// One whole record: application data stays at `plainAt` (its size in `plainSize`); alerts
// and handshake messages are acted on.
TlsRecordLayer::Outcome TlsRecordLayer::takeRecord(const unsigned char* record, std::size_t size,
                                                   char* plainAt, std::size_t& plainSize,
                                                   std::string& reply) {
  plainSize = 0;
  auto* plain = reinterpret_cast<unsigned char*>(plainAt);
  unsigned char type = 0;
  std::size_t contentSize = 0;
  // Once the handshake is over every record is sealed, under the outer type of application data.
  if (record[0] != ApplicationData) {
    alert(UnexpectedMessage, reply);
    return Outcome::Failed;
  }
  if (!openRecord(peer_, record, size, plain, contentSize, type)) {
    ERR_clear_error();
    alert(BadRecordMac, reply);
    return Outcome::Failed;
  }
  // (The length at its header already bounds the content to a record's plaintext.) A handshake
  // message begun in one record goes on in the next; nothing else may come between them.
  if (handshakeSize_ != 0 && type != Handshake) {
    alert(UnexpectedMessage, reply);
    return Outcome::Failed;
  }
  switch (type) {
    case ApplicationData:
      plainSize = contentSize;
      return Outcome::Data;
    case Alert:
      if (contentSize != 2) {
        alert(DecodeError, reply);
        return Outcome::Failed;
      }
      if (plain[1] == CloseNotify) return Outcome::Closed;
      // A cancel is followed by the close_notify that ends the stream; every other alert ends
      // the connection, and is not answered.
      if (plain[1] == UserCanceled) return Outcome::Data;
      failed_ = true;
      return Outcome::Failed;
    case Handshake:
      return takeHandshake({reinterpret_cast<const char*>(plain), contentSize}, reply);
    case ChangeCipherSpec:
    default:
      alert(UnexpectedMessage, reply);
      return Outcome::Failed;
  }
}

// After the handshake the peer may only update its keys (and ask for ours to be updated). The
// update may come in pieces over several records, but must end its record, as the records after
// it are under the new key: nothing may follow it in the record, and a record of no bytes is no
// piece of it.
TlsRecordLayer::Outcome TlsRecordLayer::takeHandshake(std::string_view bytes, std::string& reply) {
  constexpr unsigned char update[4] = {KeyUpdate, 0, 0, 1};
  unsigned char m[5];
  std::size_t size = handshakeSize_ + bytes.size();
  if (bytes.empty() || size > sizeof m) {
    alert(UnexpectedMessage, reply);
    return Outcome::Failed;
  }
  std::memcpy(m, handshake_.data(), handshakeSize_);
  std::memcpy(m + handshakeSize_, bytes.data(), bytes.size());
  // Every other message, and every other length, is refused at its first byte that says so.
  if (std::memcmp(m, update, std::min(size, sizeof update)) != 0) {
    alert(UnexpectedMessage, reply);
    return Outcome::Failed;
  }
  if (size < sizeof m) {
    std::memcpy(handshake_.data(), m, size);
    handshakeSize_ = static_cast<unsigned char>(size);
    return Outcome::Data;
  }
  handshakeSize_ = 0;
  unsigned char requested = m[4];
  if (requested > 1) {
    alert(IllegalParameter, reply);
    return Outcome::Failed;
  }
  if (!nextKey(peer_)) {
    failed_ = true;
    return Outcome::Failed;
  }
  // Ours follows under the old key; every record after it is under the new one. Requests that
  // come while this side sends nothing are all answered by the one update.
  if (requested == 1 && !updateAnswered_) {
    const char ours[5] = {static_cast<char>(KeyUpdate), 0, 0, 1, 0};
    if (!sealControl(Handshake, {ours, sizeof ours}, reply) || !nextKey(own_)) {
      failed_ = true;
      return Outcome::Failed;
    }
    updateAnswered_ = true;
  }
  return Outcome::Data;
}

bool TlsRecordLayer::seal(std::span<const ByteSequence> pieces, ByteSequence& sealed) {
  sealed = {};
  if (failed_) return false;
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  if (total == 0) return true;
  std::size_t records = (total + RecordSize - 1) / RecordSize;
  // Room for one key update after the records, should these use up their key.
  std::size_t room = total + (records + 1) * RecordOverhead + 5;
  auto buffer = std::make_shared_for_overwrite<char[]>(room);
  auto* out = reinterpret_cast<unsigned char*>(buffer.get());
  std::size_t recordAt = 0;
  std::size_t filled = 0;
  // Bytes of a file go straight to the records that carry them, a run of the file at a time in
  // one read; the records wait for their bytes before they are sealed, in order.
  FileRun run;
  std::vector<std::pair<unsigned char*, std::size_t>> waiting;
  auto sealWaiting = [&] {
    if (!run.read()) return false;
    for (auto [record, size] : waiting) {
      if (!sealRecord(record, size, ApplicationData)) return false;
    }
    waiting.clear();
    return true;
  };
  auto finish = [&] {
    unsigned char* record = out + recordAt;
    recordAt += filled + RecordOverhead;
    std::size_t size = std::exchange(filled, 0);
    if (run.empty() && waiting.empty()) return sealRecord(record, size, ApplicationData);
    waiting.emplace_back(record, size);
    return true;
  };
  for (const auto& piece : pieces) {
    const FileRegion* region = piece.fileRegion();
    std::size_t offset = 0;
    while (offset < piece.size()) {
      std::size_t n = std::min(RecordSize - filled, piece.size() - offset);
      unsigned char* into = out + recordAt + HeaderSize + filled;
      if (region != nullptr) {
        if (!run.follows(region->fd, region->offset + offset) && !sealWaiting()) return false;
        run.add(region->fd, region->offset + offset, into, n);
      } else {
        std::memcpy(into, piece.data() + offset, n);
      }
      filled += n;
      offset += n;
      if (filled == RecordSize && !finish()) return false;
    }
  }
  if (filled > 0 && !finish()) return false;
  if (!sealWaiting()) return false;
  updateAnswered_ = false;
  if (own_.sequence >= RecordsPerKey) {
    const unsigned char update[5] = {KeyUpdate, 0, 0, 1, 0};
    std::memcpy(out + recordAt + HeaderSize, update, sizeof update);
    if (!sealRecord(out + recordAt, sizeof update, Handshake) || !nextKey(own_)) return false;
    recordAt += sizeof update + RecordOverhead;
  }
  sealed = ByteSequence::shared(std::move(buffer), reinterpret_cast<const char*>(out), recordAt);
  return true;
}

ByteSequence TlsRecordLayer::closeNotify() {
  std::string out;
  const char body[2] = {1, static_cast<char>(CloseNotify)};
  if (!sealControl(Alert, {body, sizeof body}, out)) return {};
  return ByteSequence(std::move(out));
}

}  // namespace troupe::net
