#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "net/tls_record_layer.hpp"

struct ssl_st;

namespace troupe::net {

/// What one server-side session's handshake leaves for the record layer that carries the
/// connection on: the application traffic secrets, as the library logs them, and the records it
/// wrote and read under them. Belongs to its session (made with it, freed with it), so it goes
/// wherever the session goes, a handshake step on another thread included; only the session's
/// owner of the moment touches it.
class TlsTrafficSecrets {
 public:
  /// Gives `session` a fresh one; false when none can be made.
  static bool attach(ssl_st* session);
  /// The one `session` was given, or null.
  static TlsTrafficSecrets* of(const ssl_st* session);
  /// The context's key log: the library hands over each secret it derives, as a line of text.
  static void logged(const ssl_st* session, const char* line);

  TlsTrafficSecrets() = default;
  ~TlsTrafficSecrets();
  TlsTrafficSecrets(const TlsTrafficSecrets&) = delete;
  TlsTrafficSecrets& operator=(const TlsTrafficSecrets&) = delete;

  /// The session wrote `size` bytes at `bytes` to its transport.
  void wrote(const char* bytes, std::size_t size);
  /// The session took `size` bytes from its transport.
  void took(std::size_t size);

  /// The layer that carries the connection on from `session`, whose handshake is done; none
  /// when the session cannot be handed over: not TLS 1.3, a suite the layer lacks, or anything
  /// about its records that does not add up. The session is not changed.
  std::optional<TlsRecordLayer> recordLayer(ssl_st* session) const;

  /// The hand-over has been decided: the secrets are wiped and nothing more is kept, whichever
  /// carries the connection on.
  void forget();

  /// Most bytes kept of what the session writes under its application key before the hand-over
  /// (its tickets); past them the session is not handed over.
  static constexpr std::size_t MaxWritten = 65536;

 private:
  std::array<unsigned char, 48> client_{};
  std::array<unsigned char, 48> server_{};
  std::size_t clientSize_ = 0;
  std::size_t serverSize_ = 0;
  bool keeping_ = false;  // the server's key is in place: what is written is kept
  bool tooMuch_ = false;
  std::string written_;
  std::size_t takenAfterClientKey_ = 0;
};

}  // namespace troupe::net
