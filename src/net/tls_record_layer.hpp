#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/byte_sequence.hpp"

namespace troupe::net {

/// The records of one TLS 1.3 connection once its handshake is done: it opens what the peer
/// sealed with its application traffic keys and seals what this side sends, straight between the
/// received bytes, the files and the buffers that go to the socket. It takes the connection over
/// from the library, which then frees everything the handshake needed; an idle connection keeps
/// only the two traffic secrets, their keys and their sequence numbers. It answers key updates,
/// sends and reads alerts, and refuses every other handshake message. Used in its connection's
/// turns only; the cipher contexts it works with are its thread's, keyed anew for each record of
/// another key.
class TlsRecordLayer {
 public:
  /// The suites this layer seals with, by their TLS 1.3 code points.
  enum class Suite : std::uint16_t {
    Aes128Gcm = 0x1301,
    Aes256Gcm = 0x1302,
    ChaCha20Poly1305 = 0x1303,
  };

  /// The suite of a TLS 1.3 code point this layer knows, or none.
  static std::optional<Suite> suiteOf(std::uint16_t codePoint);

  /// The length of the traffic secrets of `suite` (its hash's length).
  static std::size_t secretSize(Suite suite);

  /// A layer that opens with `peerSecret` and seals with `ownSecret` (the client's and the
  /// server's application traffic secrets, of secretSize), both from record number 0. None when
  /// a key cannot be derived.
  static std::optional<TlsRecordLayer> make(Suite suite, std::span<const unsigned char> peerSecret,
                                            std::span<const unsigned char> ownSecret);

  /// Finds in `written`, the records the library wrote since the own secret came to be, those it
  /// sealed under that secret already: they open under it, numbered from 0, and follow every
  /// record of earlier keys. This layer's next record comes after them. Their count, or none
  /// when they do not read so; the layer must then not seal at all, as a record number used
  /// twice gives the key away.
  std::optional<std::uint64_t> continueAfter(std::string_view written);

  TlsRecordLayer(TlsRecordLayer&&) noexcept;
  TlsRecordLayer& operator=(TlsRecordLayer&&) noexcept;
  TlsRecordLayer(const TlsRecordLayer&) = delete;
  TlsRecordLayer& operator=(const TlsRecordLayer&) = delete;
  ~TlsRecordLayer();

  /// What one hand-over of received bytes held.
  struct Opened {
    ByteSequence plain;       // the application data, in order
    bool peerClosed = false;  // its close_notify came; nothing after it was read
    bool failed = false;      // a record that cannot be opened or may not be there
  };

  /// Opens the records in `data`, after any part of a record kept from earlier hand-overs; a
  /// record still incomplete at its end is kept for the next. What this side must send in answer
  /// (its key update, or the alert that tells why it fails) is appended to `reply`.
  Opened open(const ByteSequence& data, std::string& reply);

  /// Seals `pieces` in order, bytes still in a file read straight into the record that carries
  /// them, into one run of records of at most a record's plaintext each; small pieces share a
  /// record. False when a file ends before its run does or the cipher fails.
  bool seal(std::span<const ByteSequence> pieces, ByteSequence& sealed);

  /// This side's close_notify, sealed.
  ByteSequence closeNotify();

  /// Largest plaintext of one record.
  static constexpr std::size_t RecordSize = 16384;
  /// A record's header.
  static constexpr std::size_t HeaderSize = 5;
  /// An AEAD tag.
  static constexpr std::size_t TagSize = 16;
  /// Largest ciphertext of one record the peer may send: its content, type and padding together
  /// are at most a record's plaintext and one byte, whatever the padding, and then the tag.
  static constexpr std::size_t MaxSealedSize = RecordSize + 1 + TagSize;
  /// Records one key seals before this side moves to the next (well within what AES-GCM allows).
  static constexpr std::uint64_t RecordsPerKey = std::uint64_t{1} << 24;

 private:
  // One direction: its secret, the key and nonce base made from it, the next record's number,
  // and the id under which a thread's cipher context knows the key.
  struct Direction {
    std::array<unsigned char, 48> secret{};
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 12> iv{};
    std::uint64_t sequence = 0;
    std::uint64_t keyId = 0;
  };

  TlsRecordLayer(Suite suite) : suite_(suite) {}

  bool install(Direction& direction, std::span<const unsigned char> secret);
  bool nextKey(Direction& direction);
  bool openRecord(Direction& direction, const unsigned char* record, std::size_t size,
                  unsigned char* plain, std::size_t& plainSize, unsigned char& type);
  bool sealRecord(unsigned char* record, std::size_t plainSize, unsigned char type);
  bool sealControl(unsigned char type, std::string_view body, std::string& out);
  enum class Outcome { Data, Closed, Failed };
  Outcome takeRecord(const unsigned char* record, std::size_t size, char* plainAt,
                     std::size_t& plainSize, std::string& reply);
  Outcome takeHandshake(std::string_view messages, std::string& reply);
  void alert(unsigned char description, std::string& reply);

  Suite suite_;
  Direction peer_;
  Direction own_;
  std::string partial_;  // a record begun and not yet whole
  // The start of a key update whose rest is in the peer's next record.
  std::array<unsigned char, 4> handshake_{};
  unsigned char handshakeSize_ = 0;
  // This side has moved to new keys at the peer's request and sealed no data since: further
  // requests are answered by that one update.
  bool updateAnswered_ = false;
  bool failed_ = false;
};

}  // namespace troupe::net
