#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/connection_session.hpp"
#include "http/frame_budget.hpp"
#include "http/http2_stream.hpp"
#include "http/http_message.hpp"
#include "http/request_handler.hpp"
#include "net/byte_sequence.hpp"
#include "net/connection.hpp"
#include "runtime/message_pool.hpp"
#include "runtime/runtime.hpp"

struct nghttp2_session;

namespace troupe::http {

/// The actor that conducts one HTTP/2 connection: the library frames, compresses headers and
/// keeps the flow-control windows; this session keeps the streams. Each stream's request goes to
/// a handler of its own, made by the same factory as over HTTP/1.1; its body is framed as DATA
/// within the peer's windows straight from the pieces the handler produced (file runs stay in
/// their file), and each stream asks its handler for more only once little of it is left
/// queued, so memory per connection is bounded by the stream limit, not by the bodies. Floods
/// of frames that ask for nothing, resets, oversized or endless heads, and peers that hold a
/// window closed are cut off (see the constants). Every public operation is a message.
class Http2Session : public runtime::Actor<Http2Session>, public ConnectionSession {
 public:
  using Clock = std::chrono::steady_clock;

  /// Streams the peer may have open at once.
  static constexpr std::uint32_t MaxConcurrentStreams = 100;
  /// Most decoded bytes of one request head (names, values and 32 bytes a field), and most
  /// fields: the HTTP/1.1 head's bounds.
  static constexpr std::size_t MaxHeadBytes = 64 * 1024;
  static constexpr std::size_t MaxHeadFields = 100;
  /// A stream asks its handler for more body only while fewer bytes than this are queued.
  static constexpr std::uint64_t LowWater = 128 * 1024;
  /// Body bytes framed per turn before the session lets the connection's other work run.
  static constexpr std::size_t PassBytes = 256 * 1024;
  /// Frames that ask for nothing (pings, settings, priorities, empty data) and streams refused:
  /// this many at once, then this many a second, or the connection is cut off.
  static constexpr std::uint32_t IdleFrameBurst = 1000;
  static constexpr std::uint32_t IdleFramesPerSecond = 100;
  /// What a refused stream costs from that budget: a head over the bounds took the decoding of
  /// all of it, and no well-behaved client sends one.
  static constexpr std::uint32_t RefusedStreamCost = 50;
  /// Streams the peer may reset: this many at once, then this many a second.
  static constexpr std::uint32_t ResetBurst = 1000;
  static constexpr std::uint32_t ResetsPerSecond = 33;

  explicit Http2Session(runtime::Executor executor);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  /// Sets the session up and queues its SETTINGS. Synchronous: called once, on the session's own
  /// worker, right after it is made and before it is handed to anyone. `timeout` bounds the
  /// waits on the peer (zero for none).
  void create(std::shared_ptr<const HandlerFactory> handlerFactory,
              std::shared_ptr<RequestLogger> logger, std::shared_ptr<net::Connection> connection,
              std::string clientName, Clock::duration timeout);
  /// Bytes received from the peer, in order.
  void received(net::ByteSequence data);
  /// The response of stream `id`, from its handler.
  void respond(std::int32_t id, std::shared_ptr<const HttpMessage> response);
  /// A piece of stream `id`'s response body.
  void write(std::int32_t id, net::ByteSequence data);
  /// The end of stream `id`'s response body.
  void finish(std::int32_t id);
  /// Stream `id`'s body cannot be produced to its end.
  void abandon(std::int32_t id);
  /// Stream `id`'s handler asks to be asked for body again.
  void continueBody(std::int32_t id);
  /// The connection has too many sends in flight.
  void throttled();
  /// The connection's send backlog has drained.
  void unthrottled();
  /// The peer ended its stream: finish the open streams, then close.
  void peerEnded();
  /// The connection has closed: every open stream is cancelled.
  void cancel();
  /// The client's name, once a lookup has found it.
  void setClientName(std::string name);
  /// GOAWAY: no new stream is taken; open ones finish, then the connection closes.
  void serverStopping() override;

 private:
  struct Library;  // the library's callbacks
  class StreamLink;
  struct SessionFree {
    void operator()(nghttp2_session* session) const;
  };

  void onReceived(net::ByteSequence data);
  void onRespond(std::int32_t id, std::shared_ptr<const HttpMessage> response);
  void onWrite(std::int32_t id, net::ByteSequence data);
  void onFinish(std::int32_t id);
  void onAbandon(std::int32_t id);
  void onContinueBody(std::int32_t id);
  void onThrottled();
  void onUnthrottled();
  void onPeerEnded();
  void onCancel();
  void onSetClientName(std::string name);
  void onServerStopping();
  void onSendPass();

  Http2Stream* find(std::int32_t id);
  void dispatchReady();
  void dispatch(Http2Stream& stream);
  void refuse(Http2Stream& stream, std::uint32_t errorCode);
  void closeStream(std::int32_t id);
  void resume(Http2Stream& stream);
  void scheduleSend();
  void sendPass();
  void afterPass();
  void updateDeadline();
  void fail(std::uint32_t errorCode);
  void disposeConnection();
  bool spendIdleFrame(std::uint32_t cost = 1);
  // Output of the current pass.
  void appendSmall(const void* bytes, std::size_t size);
  char* reserveSmall(std::size_t size);  // room for `size` bytes at the block's end
  void endSmall();
  void flushOutput();

  std::unique_ptr<nghttp2_session, SessionFree> session_;
  std::shared_ptr<const HandlerFactory> handlerFactory_;
  std::shared_ptr<RequestLogger> logger_;
  std::shared_ptr<net::Connection> connection_;
  std::string clientName_;
  Clock::duration timeout_{};
  // Each stream lives in its map node, which comes from the worker's pool: a stream is made and
  // let go with every request.
  std::unordered_map<std::int32_t, Http2Stream, std::hash<std::int32_t>, std::equal_to<>,
                     runtime::PoolAllocator<std::pair<const std::int32_t, Http2Stream>>>
      streams_;
  Http2Stream* heading_ = nullptr;        // the stream whose head is being decoded
  std::vector<std::int32_t> ready_;       // heads completed in this receive, not yet dispatched
  std::vector<std::int32_t> wantBody_;    // streams whose handlers are to be asked for body
  std::vector<net::ByteSequence> out_;    // the pass's output, in order
  std::size_t outPieces_ = 0;             // pieces of the last pass: room for the next
  std::string fieldText_;                 // a response head's lower-case names and made values
  std::shared_ptr<char[]> small_;         // frame headers and control frames of the pass
  std::size_t smallSize_ = 0;
  std::size_t smallUsed_ = 0;
  std::size_t smallStart_ = 0;            // where the bytes not yet in out_ begin
  std::size_t passBytes_ = 0;
  FrameBudget idleFrames_{IdleFrameBurst, IdleFramesPerSecond};
  std::optional<Clock::time_point> idleSince_;  // no stream open since then
  std::optional<Clock::time_point> deadline_;   // what the connection was last told
  bool deadlineTold_ = false;
  bool sendPosted_ = false;
  bool throttled_ = false;
  bool inputEnded_ = false;  // nothing more is read: the peer ended, or this end gave up
  bool stopping_ = false;    // GOAWAY sent for a stop: close once the streams are done
  bool closed_ = false;      // the connection is gone or going
  bool disposed_ = false;
};

}  // namespace troupe::http
