#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/byte_sequence.hpp"
#include "net/connection_deadline.hpp"
#include "net/connection_notify.hpp"
#include "net/tls_context.hpp"
#include "net/tls_record_layer.hpp"

namespace troupe::net {

class TlsTrafficSecrets;

/// Wraps a connection's byte stream in TLS for the notify it wraps (the HTTP side): received
/// bytes are decrypted before that notify sees them, and every write it makes is encrypted on
/// its way to the socket, bytes still in a file read and encrypted here. Runs in the stream's
/// turns, like every notify; the session reads from and writes to the stream through this object
/// alone, so the library never touches a socket. A handshake in progress is input in progress:
/// it must be complete within the stream's timeout. Once a TLS 1.3 handshake is done, the
/// connection's records go to a TlsRecordLayer and the library's session is freed; TLS 1.2
/// connections stay with the session. A session that cannot be made or fails closes the
/// connection: nothing is ever sent in the clear.
class TlsConnectionNotify final : public ConnectionNotify {
 public:
  /// Wraps `inner` in a session of `context`, made when the stream starts, in its own turn. Without
  /// a context, or when no session can be made, the connection is closed at once and `inner`
  /// never hears of it.
  TlsConnectionNotify(std::shared_ptr<const TlsContext> context,
                      std::unique_ptr<ConnectionNotify> inner);

  /// Makes the notify for the protocol a handshake chose by ALPN, or null to keep the one given.
  using ProtocolChoice = std::function<std::unique_ptr<ConnectionNotify>(std::string_view)>;
  /// As above, but the protocol is chosen once the handshake is done: `choose` may put another
  /// notify in place of `inner`, and whichever serves the connection hears of it only then.
  TlsConnectionNotify(std::shared_ptr<const TlsContext> context,
                      std::unique_ptr<ConnectionNotify> inner, ProtocolChoice choose);
  ~TlsConnectionNotify() override;
  TlsConnectionNotify(const TlsConnectionNotify&) = delete;
  TlsConnectionNotify& operator=(const TlsConnectionNotify&) = delete;

  void accepted(TcpStream& stream) override;
  void unthrottled(TcpStream& stream) override;
  bool received(TcpStream& stream, ByteSequence data, std::size_t chunks) override;
  void closed(TcpStream& stream) override;
  void throttled(TcpStream& stream) override;
  ByteSequence sent(TcpStream& stream, ByteSequence data) override;
  std::vector<ByteSequence> sentAll(TcpStream& stream, std::vector<ByteSequence> pieces) override;
  void sendingEnds(TcpStream& stream) override;
  bool peerEnded(TcpStream& stream) override;

 private:
  enum class State : unsigned char { Handshake, Open, Ended, Failed };

  struct Transport;  // the library's side of the byte stream
  struct HandshakeStep;

  // What the session reads from and writes to: set for the length of each run of the session.
  struct Channel {
    // Ciphertext the session may read now: a view of the bytes being handed over.
    const char* input = nullptr;
    std::size_t inputLeft = 0;
    // Ciphertext the session has written.
    std::string* output = nullptr;
    // The session's record of its traffic secrets, told of what passes.
    TlsTrafficSecrets* secrets = nullptr;
  };

  bool startSession();
  void acceptInner(TcpStream& stream);
  static bool handshake(ssl_st* ssl);
  static bool decrypt(ssl_st* ssl, std::string& plain, bool& peerClosed);
  void read(TcpStream& stream, const ByteSequence& data);
  void afterRead(TcpStream& stream, bool ok, std::string plain);
  void takeOver();
  void openRecords(TcpStream& stream, const ByteSequence& data);
  bool keepsPace(TcpStream& stream, std::size_t bytes, bool broughtData);
  void handOff(TcpStream& stream, ByteSequence data);
  void stepDone(TcpStream& stream, HandshakeStep& step);
  bool seal(std::span<const ByteSequence> pieces, ByteSequence& sealed);
  bool encrypt(std::span<const ByteSequence> pieces);
  bool encryptFromFile(const FileRegion& region, std::size_t size);
  void fail(TcpStream& stream);
  void flush(TcpStream& stream);
  ByteSequence takeOutput();

  std::shared_ptr<const TlsContext> context_;
  TlsSession session_;
  // The connection's records once the session has handed them over (and gone).
  std::optional<TlsRecordLayer> records_;
  std::unique_ptr<ConnectionNotify> inner_;
  ProtocolChoice choose_;  // set until the handshake has chosen the protocol
  State state_ = State::Handshake;
  bool innerAccepted_ = false;
  bool peerClosed_ = false;  // the peer's close_notify came; what follows it is ignored
  // A handshake step runs on the handshaker: the session is its, and what the peer sends
  // meanwhile waits here, in order.
  bool stepAway_ = false;
  bool answered_ = false;  // the session has answered the peer's first flight
  // Most input held for a step: the longest ClientHello the library reads, the early data it
  // skips when it refuses it, and their records' headers.
  static constexpr std::size_t MaxHeldInput = 256 * 1024;
  // Since when the peer's records have brought the connection no application data (a record
  // begun and not yet whole, or key updates and empty records), and how many bytes they took.
  std::optional<ConnectionDeadline::Clock::time_point> quietSince_;
  std::uint64_t quietBytes_ = 0;
  std::string heldInput_;
  Channel channel_{nullptr, 0, &output_};
  // Ciphertext the session has written, handed to the stream before each callback returns.
  std::string output_;
};

}  // namespace troupe::net
