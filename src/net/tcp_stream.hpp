#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "net/byte_sequence.hpp"
#include "net/connection.hpp"
#include "net/connection_deadline.hpp"
#include "net/connection_notify.hpp"
#include "net/receive_sizing.hpp"
#include "net/send_queue.hpp"
#include "net/socket_address.hpp"
#include "net/socket_event.hpp"
#include "net/socket_ops.hpp"
#include "runtime/io_watch.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

namespace troupe::net {

class TcpAcceptor;
class DeadlineSweep;

/// The actor that owns one accepted TCP connection: it hands received bytes to its notify with
/// receive sizes that grow with the traffic, sends the writes queued to it, tells the notify when
/// too many writes are unconfirmed, and closes. Closing never waits for the peer's end of
/// stream: once the decision is made no more input is taken, what is queued goes out, and the
/// socket closes as soon as the system has the last byte, or, when input the peer sent is still
/// unread, after the sending direction is shut down and that input is discarded for a bounded
/// time (a socket closed with unread input resets the connection, which can destroy the answer
/// still on its way). With a timeout it closes hard, sending nothing more, a connection that
/// stops moving (see ConnectionDeadline). It lives on the executor of its socket, whose loop
/// watches the socket once for its whole life (reading and writing, edge-triggered): receives and
/// sends are made in the stream's turns, and readiness and timers come back to it there. The
/// notify is dropped once the connection has closed hard and the subscription is released.
/// Its work is laid out by seam: tcp_stream_receive.cpp, tcp_stream_send.cpp,
/// tcp_stream_close.cpp and tcp_stream_deadline.cpp, over ReceiveSizing, SendQueue and
/// ConnectionDeadline.
class TcpStream final : public runtime::Actor<TcpStream>,
                        public Connection,
                        private runtime::IoHandler {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Clock = ConnectionDeadline::Clock;

  /// Writes unconfirmed above this count throttle the writers.
  static constexpr std::size_t ThrottleAbove = 32;
  /// Throttled writers are released once no more than this many writes are unconfirmed.
  static constexpr std::size_t UnthrottleAt = 15;
  /// Largest receive made, whatever size is asked for.
  static constexpr std::size_t MaxReceive = ReceiveSizing::MaxReceive;
  /// Most bytes one send from a file is asked to take (what the system moves at most).
  static constexpr std::size_t MaxFileSend = 0x7ffff000;
  /// Most queued writes gathered into one send.
  static constexpr std::size_t MaxGather = 64;
  /// Most extra passes of the queue a flush waits for further writes.
  static constexpr int MaxFlushPasses = 4;
  /// While sends are held, queued writes wait until there are this many...
  static constexpr std::size_t HoldWrites = 16;
  /// ...or this many bytes.
  static constexpr std::uint64_t HoldBytes = 64 * 1024;
  /// Input still unread when a closing connection has sent its last byte is discarded for at
  /// most this long...
  static constexpr std::chrono::milliseconds DrainTime{2000};
  /// ...or until this many bytes have been discarded, whichever comes first; then it closes.
  static constexpr std::size_t DrainBytes = 64 * 1024;
  /// While the server stops, the drain lasts at most this long.
  static constexpr std::chrono::milliseconds StopDrainTime{300};

  /// Makes the stream for the accepted, non-blocking descriptor `socket` on `executor` (the
  /// stream's mailbox, from the runtime's placeConnectionNear, given back when the stream is
  /// gone), subscribes the socket and sends the stream its start message, which has that
  /// executor's loop watch the socket. `acceptor` (may be null) is told once, when the
  /// connection has closed hard. Receives start at `initialReadSize` bytes and grow up to
  /// `maxReadSize`.
  /// `timeout` is what each deadline allows; zero keeps none (and no timer). `peer` is the
  /// peer's address when the caller has it already (from the accept), or empty.
  static std::shared_ptr<TcpStream> start(runtime::Runtime& runtime, runtime::Executor executor,
                                          int socket,
                                          std::shared_ptr<TcpAcceptor> acceptor,
                                          std::unique_ptr<ConnectionNotify> notify,
                                          std::size_t initialReadSize, std::size_t maxReadSize,
                                          Clock::duration timeout = Clock::duration::zero(),
                                          const SocketAddress& peer = SocketAddress());

  /// For start only (the key is private).
  TcpStream(Key, runtime::Runtime& runtime, runtime::Executor executor, int socket, std::shared_ptr<TcpAcceptor> acceptor,
            std::unique_ptr<ConnectionNotify> notify, std::size_t initialReadSize,
            std::size_t maxReadSize, Clock::duration timeout, const SocketAddress& peer);
  ~TcpStream() override;

  /// Queues bytes to send; dropped (without a sent callback) once the connection is closing.
  void write(ByteSequence data) override;
  /// Queues each piece as its own write, in order, with one message.
  void writeAll(std::vector<ByteSequence> pieces) override;
  /// As writeAll; the send that carries them waits for no further write.
  void writeWhole(std::vector<ByteSequence> pieces) override;
  /// Suspends the hand-over of received bytes.
  void mute() override;
  /// Resumes the hand-over: bytes held while muted are handed over at once, ahead of later ones.
  void unmute() override;
  /// Close: no more input is taken, queued bytes go out, then the socket closes (see above).
  void dispose() override;
  /// The server is stopping: no more input is taken, and a drain at close is cut short.
  void serverStopping() override;
  /// Queued writes wait for the ones that follow until sendHeld, a send's worth queued, the
  /// connection throttled or closing.
  void holdSends() override;
  /// Sends what holdSends kept waiting.
  void sendHeld() override;
  /// The same as setReceiveDeadline, as a message from the session.
  void requireInputBy(std::optional<Clock::time_point> deadline) override;

  /// Synchronous, for the notify inside one of its callbacks: the same as dispose.
  void close();
  /// Runs `task` in the stream's turn with the stream's notify, unless the connection has closed
  /// hard by then (the task is then dropped, in the stream's turn or at its end): how work that
  /// the notify handed to another thread comes back to it.
  /// Takes `stream` whole, so that a thread other than the stream's keeps no hold on it.
  static void runForNotify(std::shared_ptr<TcpStream> stream,
                           std::function<void(TcpStream&, ConnectionNotify&)> task);
  /// Synchronous, for the notify inside one of its callbacks: no more bytes are handed to it;
  /// what still arrives is left unread (bytes held while muted are dropped). Writes go on.
  void endInput();
  /// Synchronous, for the notify inside one of its callbacks: queues bytes as they are, past the
  /// sent hook: a wrapper's own bytes (a handshake, an alert, its end of stream). Taken until the
  /// sending direction is shut down, also while closing.
  void writeRaw(ByteSequence data);
  /// Synchronous, in the stream's turn: the peer's address (all zeros once the socket is closed).
  SocketAddress peerAddress();
  /// Synchronous, in the stream's turn: this end's address (all zeros once the socket is closed).
  SocketAddress localAddress();
  /// Synchronous, in the stream's turn: writes queued and not yet wholly confirmed sent.
  std::size_t pendingWrites() const { return sendQueue_.size(); }
  /// Synchronous, in the stream's turn: what each deadline allows; zero when none is kept.
  Clock::duration timeout() const { return deadline_.timeout; }
  /// Synchronous, for the notify inside received: the time by which the input now in progress
  /// (a request's head) must be complete, or nothing once none is. Ignored without a timeout.
  void setReceiveDeadline(std::optional<Clock::time_point> deadline);
  /// Synchronous, for the notify inside received: a request body is (or is no longer) in
  /// progress, and must keep a minimum pace once it has taken longer than the timeout.
  void setBodyInProgress(bool inProgress);

 private:
  void onStart();
  void onReleased();
  void ioReady(unsigned events) override;
  void onNotifyTask(std::function<void(TcpStream&, ConnectionNotify&)> task);

  // Receiving (tcp_stream_receive.cpp).
  void onMute();
  void onUnmute();
  void postReceive();
  void onReadable();
  void onReadableNow();
  void onReceiveNow();
  void receiveNow();
  void onReceived(int error, std::size_t n);
  void takeReceived(std::size_t n);
  void handOver();
  void freshBuffer();
  void dropBuffer();
  void peerEnd(bool orderly);
  void reportPeerEnd(bool orderly);

  // Sending (tcp_stream_send.cpp).
  void onWrite(ByteSequence data);
  void onWriteAll(std::vector<ByteSequence> pieces);
  void onWriteWhole(std::vector<ByteSequence> pieces);
  void queue(ByteSequence data);
  void onHoldSends();
  void onSendHeld();
  bool holding() const;
  void scheduleFlush();
  void onFlush();
  void startSend();
  void sendFromFile();
  void waitWritable();
  void onWritable();
  void onSent(int error, std::size_t n, bool socketFull);

  // Closing (tcp_stream_close.cpp).
  void onDispose();
  void onServerStopping();
  void closeHard();
  void shutdownStep();
  bool unreadInput();
  bool peerReset();
  void startDrain();
  void drain();
  void armDrainTimer(Clock::time_point at);
  void onDrainTimer();
  bool setCork(bool on);

  // Deadlines (tcp_stream_deadline.cpp).
  void onRequireInputBy(std::optional<Clock::time_point> deadline);
  void stopDeadlines();
  void waitUntil(Clock::time_point at);
  void onTimer();
  void closeHardAtDeadline();

  void leavePlace();

  runtime::Runtime* runtime_;
  std::shared_ptr<TcpAcceptor> acceptor_;
  std::unique_ptr<ConnectionNotify> notify_;
  int fd_;  // the socket; -1 once closed
  bool placed_ = true;  // counted on its worker until it is gone (Runtime::placeConnectionNear)
  runtime::IoWatch watch_;
  // The peer's address as the accept gave it (family 0 when the system is to be asked), in the
  // room an IPv6 address takes (an IPv4 one fills its start): the system's general address
  // record is four times that, most of what an idle connection would hold.
  sockaddr_in6 peer_{};
  std::optional<SocketEvent> event_;
  // With a timeout the worker's sweep holds a slot for this stream, with the time it next looks
  // at its deadlines. Events move the times in deadline_ and never touch the slot: when the
  // time comes they are checked.
  friend class DeadlineSweep;
  void wake();
  bool timed_ = false;
  std::uint32_t sweepSlot_ = 0;
  ConnectionDeadline deadline_;

  bool connected_ = true;
  bool readable_ = false;  // the peer has not ended its stream; receives may be posted
  bool throttled_ = false;
  bool closed_ = false;        // no new writes are taken; the connection is on its way down
  bool shutdown_ = false;      // our sending direction is shut down (or closed hard)
  bool shutdownPeer_ = false;  // the peer's end of stream was seen (or closed hard)
  bool muted_ = false;
  bool inputEnded_ = false;          // no more bytes are handed to the notify
  bool draining_ = false;            // shut down and discarding the peer's input until it ends
  bool stopping_ = false;            // the server is stopping: drains are short
  bool corked_ = false;              // sends are held for the end of the stream to join them
  bool peerEndHeld_ = false;         // the peer ended while bytes were held muted; told at unmute
  bool lastWordsAsked_ = false;      // the notify was offered its last bytes before the shutdown
  bool receivedAny_ = false;         // a receive has brought bytes
  bool receiving_ = false;           // waiting for the socket to become readable
  bool readPosted_ = false;          // a turn to read what is already there is queued
  bool sending_ = false;             // waiting for the socket to become writable
  bool flushPosted_ = false;         // a flush message is queued
  bool held_ = false;                // the writer has asked that sends wait for its next writes
  int flushPasses_ = 0;              // passes of the queue the queued flush has waited
  std::uint32_t writesQueued_ = 0;   // writes queued since start (wrapping; only compared)
  std::uint32_t writesAtFlush_ = 0;  // writesQueued_ when the flush last looked

  SendQueue sendQueue_;  // written and not yet wholly taken by the system

  // Made only for a drain; most connections close without one.
  struct Drain {
    explicit Drain(const runtime::Executor& executor) : timer(executor) {}
    runtime::Timer timer;
    Clock::time_point until{};
    std::size_t discarded = 0;  // bytes discarded so far
  };
  std::unique_ptr<Drain> drain_;

  std::shared_ptr<char[]> readBuffer_;
  std::uint32_t readSize_ = 0;    // bytes the current buffer holds
  std::uint32_t readLength_ = 0;  // bytes received into it
  ReceiveSizing readSizing_;
};

}  // namespace troupe::net
