#include "http/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "http/request_parser.hpp"

namespace troupe::http {

using net::ByteSequence;

namespace {

// Room for the frame headers and control frames of a few passes; a larger frame gets a block
// of its own.
constexpr std::size_t SmallBlock = 8192;
// DATA payloads up to this size are copied into the small block.
constexpr std::size_t CopiedPayload = 2048;
// An HTTP/2 frame's header.
constexpr std::size_t FrameHeaderSize = 9;

char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerCase(a[i]) != b[i]) return false;
  }
  return true;
}

// Fields of a request head beside the pseudo-fields: a browser's has about this many.
constexpr std::size_t HeadFieldsExpected = 8;
// Fields of a response head that need no allocation to be handed to the library.
constexpr std::size_t InlineResponseFields = 24;

// The names handlers give their responses, as HTTP/2 writes them. A name found here goes to the
// library as this static text, which it need not copy; the ones marked are fields that mean
// something only to one HTTP/1.1 connection, which HTTP/2 forbids.
struct KnownName {
  std::string_view lower;
  bool connectionSpecific = false;
};
constexpr KnownName knownNames[] = {
    {"date"},
    {"content-type"},
    {"content-length"},
    {"accept-ranges"},
    {"etag"},
    {"last-modified"},
    {"vary"},
    {"content-encoding"},
    {"content-range"},
    {"cache-control"},
    {"location"},
    {"allow"},
    {"www-authenticate"},
    {"access-control-allow-origin"},
    {"access-control-allow-methods"},
    {"access-control-allow-headers"},
    {"connection", true},
    {"keep-alive", true},
    {"proxy-connection", true},
    {"transfer-encoding", true},
    {"upgrade", true},
    {"host", true},
};

const KnownName* knownName(std::string_view name) {
  for (const KnownName& known : knownNames) {
    if (sameIgnoringCase(name, known.lower)) return &known;
  }
  return nullptr;
}

// Every three-digit status as text, so that a head's :status needs no copy either.
constexpr std::array<char, 3 * 1000> statusDigits = [] {
  std::array<char, 3 * 1000> digits{};
  for (int status = 0; status < 1000; ++status) {
    digits[static_cast<std::size_t>(3 * status)] = static_cast<char>('0' + status / 100);
    digits[static_cast<std::size_t>(3 * status + 1)] = static_cast<char>('0' + status / 10 % 10);
    digits[static_cast<std::size_t>(3 * status + 2)] = static_cast<char>('0' + status % 10);
  }
  return digits;
}();

nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// What one stream's handler and response records answer through: messages to the session,
// naming the stream. Holds the session only weakly, so a handler forms no cycle with it; once
// the stream has closed its messages find nothing and are dropped.
class Http2Session::StreamLink final : public SessionRef {
 public:
  StreamLink(std::weak_ptr<Http2Session> session, std::int32_t id)
      : session_(std::move(session)), id_(id) {}
  void respond(std::shared_ptr<const HttpMessage> response) override {
    if (auto s = session_.lock()) s->respond(id_, std::move(response));
  }
  void write(ByteSequence data) override {
    if (auto s = session_.lock()) s->write(id_, std::move(data));
  }
  void finish() override {
    if (auto s = session_.lock()) s->finish(id_);
  }
  void abandon() override {
    if (auto s = session_.lock()) s->abandon(id_);
  }
  void continueBody() override {
    if (auto s = session_.lock()) s->continueBody(id_);
  }

 private:
  std::weak_ptr<Http2Session> session_;
  std::int32_t id_;
};

// The library calls these inside mem_recv and send, in the session's turn.
struct Http2Session::Library {
  static Http2Session& of(void* user) { return *static_cast<Http2Session*>(user); }

  // Frames the library made (everything but DATA): copied out, as the library reuses its buffer.
  static ssize_t send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    Http2Session& self = of(user);
    self.appendSmall(data, length);
    self.passBytes_ += length;
    return static_cast<ssize_t>(length);
  }

  // A DATA frame: its header is copied, its payload is the stream's queued pieces themselves.
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* header,
                      size_t length, nghttp2_data_source* source, void* user) {
    Http2Session& self = of(user);
    // The rest waits for the next pass; the library offers the same frame again then.
    if (self.passBytes_ >= PassBytes) return NGHTTP2_ERR_WOULDBLOCK;
    auto* stream = static_cast<Http2Stream*>(source->ptr);
    self.appendSmall(header, FrameHeaderSize);
    std::size_t pad = frame->data.padlen;
    if (pad > 0) {
      auto padLength = static_cast<uint8_t>(pad - 1);
      self.appendSmall(&padLength, 1);
    }
    // A few bytes are copied in behind their frame's header: a piece of their own would cost
    // the connection more than the copy.
    if (length <= CopiedPayload && stream->queue.inMemory(length)) {
      stream->queue.takeCopy(length, self.reserveSmall(length));
    } else {
      self.endSmall();
      stream->queue.take(length, self.out_);
    }
    if (pad > 1) {
      static constexpr char zeros[256] = {};
      self.appendSmall(zeros, pad - 1);
    }
    self.passBytes_ += FrameHeaderSize + length + pad;
    if (stream->wantsBody && stream->queue.bytes() < LowWater) {
      stream->wantsBody = false;
      self.wantBody_.push_back(stream->id);
    }
    return 0;
  }

  // How much of a stream's body may go in the next DATA frame; the bytes are taken in sendData.
  static ssize_t read(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                      nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Http2Stream*>(source->ptr);
    if (stream->queue.empty()) {
      if (stream->bodyEnded) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      stream->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, stream->queue.bytes()));
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (stream->bodyEnded && n == stream->queue.bytes()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& self = of(user);
    Http2Stream& stream = self.streams_.try_emplace(frame->hd.stream_id, frame->hd.stream_id)
                              .first->second;
    stream.request = HttpMessage::empty(false);
    stream.request->protocol = "HTTP/2.0";
    stream.request->headers.reserve(HeadFieldsExpected);
    self.heading_ = &stream;
    self.idleSince_.reset();
    return 0;
  }

  // One decoded field of a request's head. Decoded sizes are what is bounded: a small block
  // that names large table entries again and again decodes to far more than it weighs.
  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                    size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                    void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // A head's fields come together, one block after its HEADERS: the stream it opened is at hand.
    Http2Session& self = of(user);
    Http2Stream* stream = self.heading_ != nullptr && self.heading_->id == frame->hd.stream_id
                              ? self.heading_
                              : self.find(frame->hd.stream_id);
    if (stream == nullptr || stream->refused) return 0;
    stream->headBytes += nameLength + valueLength + 32;
    if (stream->headBytes > MaxHeadBytes || ++stream->headFields > MaxHeadFields) {
      // The rest of the block is still decoded (the table must stay in step) but not kept.
      stream->refused = true;
      stream->request->headers = HeaderTable();
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), nameLength);
    std::string_view v(reinterpret_cast<const char*>(value), valueLength);
    HttpMessage& request = *stream->request;
    if (n == ":method") {
      request.method = v;
    } else if (n == ":path") {
      request.url.path = v;  // read as a target once the head is whole
    } else if (n == ":authority") {
      request.addReceivedHeader("host", v);
    } else if (!n.starts_with(':')) {
      // Basic credentials name the user in the log, as over HTTP/1.1; a value no request may
      // carry makes the stream no request.
      if (n == "authorization" && !readBasicCredentials(v, request)) stream->malformed = true;
      request.addReceivedHeader(n, v);
    }
    return 0;
  }

  static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Session& self = of(user);
    const nghttp2_frame_hd& hd = frame->hd;
    switch (hd.type) {
      case NGHTTP2_HEADERS:
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.ready_.push_back(hd.stream_id);
        return 0;
      case NGHTTP2_DATA:
        if ((hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          Http2Stream* stream = self.find(hd.stream_id);
          if (stream != nullptr && stream->handler) stream->handler->requestEnd();
          return 0;
        }
        if (hd.length == 0 && !self.spendIdleFrame()) return NGHTTP2_ERR_CALLBACK_FAILURE;
        return 0;
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
        if ((hd.flags & NGHTTP2_FLAG_ACK) != 0) return 0;
        return self.spendIdleFrame() ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
      case NGHTTP2_PRIORITY:
        return self.spendIdleFrame() ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
      default:
        return 0;
    }
  }

  // A request body's bytes; handed on only to a handler that has its request.
  static int dataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length,
                       void* user) {
    Http2Stream* stream = of(user).find(id);
    if (stream != nullptr && stream->handler) {
      stream->handler->requestChunk(
          ByteSequence(std::string(reinterpret_cast<const char*>(data), length)));
    }
    return 0;
  }

  static int streamClosed(nghttp2_session*, int32_t id, uint32_t, void* user) {
    of(user).closeStream(id);
    return 0;
  }

  static const nghttp2_session_callbacks* callbacks() {
    static nghttp2_session_callbacks* const made = [] {
      nghttp2_session_callbacks* c = nullptr;
      if (nghttp2_session_callbacks_new(&c) != 0) return c;
      nghttp2_session_callbacks_set_send_callback(c, send);
      nghttp2_session_callbacks_set_send_data_callback(c, sendData);
      nghttp2_session_callbacks_set_on_begin_headers_callback(c, beginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(c, header);
      nghttp2_session_callbacks_set_on_frame_recv_callback(c, frameReceived);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, dataChunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(c, streamClosed);
      return c;
    }();
    return made;
  }

  // The library's memory (its streams, header buffers and queued frames, made and let go with
  // every request) comes from the worker's node pool. Each block starts with its size, which
  // the library does not give back when it frees it.
  using Unit = std::max_align_t;
  static Unit* block(void* p) { return static_cast<Unit*>(p) - 1; }
  static std::size_t units(std::size_t size) { return 1 + (size + sizeof(Unit) - 1) / sizeof(Unit); }

  static void* allocate(size_t size, void*) {
    Unit* b = nullptr;
    try {
      b = runtime::PoolAllocator<Unit>().allocate(units(size));
    } catch (const std::bad_alloc&) {
      return nullptr;  // the library fails the call that wanted the memory
    }
    std::memcpy(b, &size, sizeof size);
    return b + 1;
  }

  static void release(void* p, void*) {
    if (p == nullptr) return;
    std::size_t size;
    std::memcpy(&size, block(p), sizeof size);
    runtime::PoolAllocator<Unit>().deallocate(block(p), units(size));
  }

  static void* allocateZeroed(size_t count, size_t size, void* user) {
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
    void* p = allocate(count * size, user);
    if (p != nullptr) std::memset(p, 0, count * size);
    return p;
  }

  static void* reallocate(void* p, size_t size, void* user) {
    if (p == nullptr) return allocate(size, user);
    std::size_t old;
    std::memcpy(&old, block(p), sizeof old);
    if (units(size) == units(old)) {
      std::memcpy(block(p), &size, sizeof size);
      return p;
    }
    void* moved = allocate(size, user);
    if (moved == nullptr) return nullptr;  // the old block stays the caller's
    std::memcpy(moved, p, std::min(old, size));
    release(p, user);
    return moved;
  }

  static nghttp2_mem* memory() {
    static nghttp2_mem made{nullptr, allocate, release, allocateZeroed, reallocate};
    return &made;
  }

  static const nghttp2_option* options() {
    static nghttp2_option* const made = [] {
      nghttp2_option* o = nullptr;
      if (nghttp2_option_new(&o) != 0) return o;
      // Streams opened and reset at once cost a handler each: their rate is bounded.
      nghttp2_option_set_stream_reset_rate_limit(o, ResetBurst, ResetsPerSecond);
      // A head in more than a few pieces is an attack, not a request.
      nghttp2_option_set_max_continuations(o, 8);
      // Acknowledgements owed to a peer that does not read are not kept without bound.
      nghttp2_option_set_max_outbound_ack(o, 1000);
      nghttp2_option_set_max_settings(o, 32);
      return o;
    }();
    return made;
  }
};

void Http2Session::SessionFree::operator()(nghttp2_session* session) const {
  nghttp2_session_del(session);
}

Http2Session::Http2Session(runtime::Executor executor) : Actor(std::move(executor)) {}

Http2Session::~Http2Session() {
  // Handlers go before the library's session: nothing they hold refers into it, but streams do.
  streams_.clear();
}

void Http2Session::received(ByteSequence data) { post(&Http2Session::onReceived, std::move(data)); }
void Http2Session::respond(std::int32_t id, std::shared_ptr<const HttpMessage> response) {
  post(&Http2Session::onRespond, id, std::move(response));
}
void Http2Session::write(std::int32_t id, ByteSequence data) {
  post(&Http2Session::onWrite, id, std::move(data));
}
void Http2Session::finish(std::int32_t id) { post(&Http2Session::onFinish, id); }
void Http2Session::abandon(std::int32_t id) { post(&Http2Session::onAbandon, id); }
void Http2Session::continueBody(std::int32_t id) { post(&Http2Session::onContinueBody, id); }
void Http2Session::throttled() { post(&Http2Session::onThrottled); }
void Http2Session::unthrottled() { post(&Http2Session::onUnthrottled); }
void Http2Session::peerEnded() { post(&Http2Session::onPeerEnded); }
void Http2Session::cancel() { post(&Http2Session::onCancel); }
void Http2Session::setClientName(std::string name) {
  post(&Http2Session::onSetClientName, std::move(name));
}
void Http2Session::serverStopping() { post(&Http2Session::onServerStopping); }

void Http2Session::create(std::shared_ptr<const HandlerFactory> handlerFactory,
                          std::shared_ptr<RequestLogger> logger,
                          std::shared_ptr<net::Connection> connection, std::string clientName,
                          Clock::duration timeout) {
  handlerFactory_ = std::move(handlerFactory);
  logger_ = std::move(logger);
  connection_ = std::move(connection);
  clientName_ = std::move(clientName);
  timeout_ = timeout;
  nghttp2_session* raw = nullptr;
  const nghttp2_session_callbacks* callbacks = Library::callbacks();
  if (callbacks == nullptr ||
      nghttp2_session_server_new3(&raw, callbacks, this, Library::options(), Library::memory()) !=
          0) {
    disposeConnection();
    return;
  }
  session_.reset(raw);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(MaxHeadBytes)},
  };
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The preface, like the first request of an idle connection, is due within the timeout.
  updateDeadline();
}

Http2Stream* Http2Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void Http2Session::onReceived(ByteSequence data) {
  if (closed_ || inputEnded_ || !session_) return;
  auto bytes = reinterpret_cast<const uint8_t*>(data.data());
  ssize_t used = nghttp2_session_mem_recv(session_.get(), bytes, data.size());
  if (used < 0) {
    // Not HTTP/2 at all gets no answer; anything else (a flood, a broken frame) gets a GOAWAY
    // saying why, then the connection closes.
    ready_.clear();
    fail(used == NGHTTP2_ERR_BAD_CLIENT_MAGIC ? 0 : NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  // Requests are handed over only once the whole input has been read, so a stream opened and
  // reset within it costs no handler.
  dispatchReady();
  sendPass();
}

void Http2Session::dispatchReady() {
  std::vector<std::int32_t> ready;
  ready.swap(ready_);
  for (std::int32_t id : ready) {
    Http2Stream* stream = find(id);
    if (stream == nullptr || stream->dispatched || closed_ || disposed_) continue;
    dispatch(*stream);
  }
  // The vector's room is kept for the next receive.
  ready.clear();
  ready_.swap(ready);
}

void Http2Session::dispatch(Http2Stream& stream) {
  if (stream.refused) {
    refuse(stream, 0);
    return;
  }
  HttpMessage& request = *stream.request;
  // The head put its :path in the url's path alone; it is read as a target here, in place.
  if (!Url::validate(request.url) || request.method.empty() || stream.malformed) {
    refuse(stream, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  stream.dispatched = true;
  stream.headOnly = request.method == "HEAD";
  stream.ref = std::allocate_shared<StreamLink>(runtime::PoolAllocator<StreamLink>(),
                                               weak_from_this(), stream.id);
  request.session = stream.ref;
  stream.handler = handlerFactory_->makeHandler(stream.ref);
  stream.handler->handleRequest(stream.request);
}

// A head over the bounds is answered 431; a request that is not one is reset. Either costs the
// peer from its budget, so a flood of them ends the connection.
void Http2Session::refuse(Http2Stream& stream, std::uint32_t errorCode) {
  stream.dispatched = true;
  if (errorCode == 0) {
    static const std::string status = ":status";
    static const std::string tooLarge = "431";
    nghttp2_nv nv[] = {field(status, tooLarge)};
    nghttp2_submit_response(session_.get(), stream.id, nv, 1, nullptr);
  } else {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, errorCode);
  }
  if (!spendIdleFrame(RefusedStreamCost)) fail(NGHTTP2_ENHANCE_YOUR_CALM);
}

void Http2Session::onRespond(std::int32_t id, std::shared_ptr<const HttpMessage> response) {
  Http2Stream* stream = find(id);
  if (stream == nullptr || stream->sent || closed_ || !session_) return;
  stream->sent = response;
  const HttpMessage& r = *response;
  bool buffered = r.transferMode == TransferMode::Buffered;
  // Names and values are handed to the library uncopied wherever they outlive the head's
  // sending: known names are static text, values are the record's own (kept by the stream
  // until it closes, and a head is framed before that or dropped unread), and a made length
  // is the stream's. Only a name of a handler's own is copied, lower-cased into fieldText_
  // (given its room first, so that the fields can point into it as it fills).
  std::size_t room = 0;
  for (const auto& entry : r.headers) room += entry.first.size();
  fieldText_.clear();
  fieldText_.reserve(room);
  // The fields themselves are on the stack, unless the head has very many.
  nghttp2_nv inlineFields[InlineResponseFields];
  std::vector<nghttp2_nv> moreFields;
  nghttp2_nv* fields = inlineFields;
  if (r.headers.size() + 2 > InlineResponseFields) {
    moreFields.resize(r.headers.size() + 2);
    fields = moreFields.data();
  }
  std::size_t used = 0;
  auto add = [&](std::string_view name, std::string_view value, std::uint8_t flags) {
    fields[used++] = {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), flags};
  };
  constexpr std::uint8_t Uncopied = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  char digits[24];
  if (r.status < 1000) {
    add(":status", {statusDigits.data() + 3 * r.status, 3}, Uncopied);
  } else {
    add(":status", {digits, std::to_chars(digits, digits + sizeof digits, r.status).ptr},
        NGHTTP2_NV_FLAG_NO_COPY_NAME);
  }
  bool sawLength = false;
  for (const auto& [name, value] : r.headers) {
    if (const KnownName* known = knownName(name)) {
      if (known->connectionSpecific) continue;
      if (known->lower == "content-length") sawLength = true;
      add(known->lower, value, Uncopied);
      continue;
    }
    const char* at = fieldText_.data() + fieldText_.size();
    for (char c : name) fieldText_.push_back(lowerCase(c));
    add({at, name.size()}, value, NGHTTP2_NV_FLAG_NO_COPY_VALUE);
  }
  if (buffered && !sawLength) {
    char* end = std::to_chars(stream->lengthDigits.data(),
                              stream->lengthDigits.data() + stream->lengthDigits.size(),
                              r.bodySize)
                    .ptr;
    add("content-length",
        {stream->lengthDigits.data(), static_cast<std::size_t>(end - stream->lengthDigits.data())},
        Uncopied);
  }

  // A Buffered body goes as it was built (whatever its status, as over HTTP/1.1); a later body
  // only when the status has one; a HEAD answer never has one.
  bool body = !stream->headOnly && (buffered ? r.bodySize > 0 : r.hasBody());
  if (buffered && body) {
    for (const auto& chunk : r.bodyChunks) stream->queue.push(chunk);
    stream->bodyBytes = r.bodySize;
  }
  stream->bodyEnded = buffered || !body;
  nghttp2_data_provider provider{};
  provider.source.ptr = stream;
  provider.read_callback = Library::read;
  if (nghttp2_submit_response(session_.get(), id, fields, used,
                              body ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  } else if (body && !buffered && stream->handler) {
    stream->handler->needBody();
  }
  scheduleSend();
}

void Http2Session::onWrite(std::int32_t id, ByteSequence data) {
  Http2Stream* stream = find(id);
  if (stream == nullptr || !stream->sent || stream->bodyEnded || closed_) return;
  stream->bodyBytes += data.size();
  stream->queue.push(std::move(data));
  resume(*stream);
  scheduleSend();
}

void Http2Session::onFinish(std::int32_t id) {
  Http2Stream* stream = find(id);
  if (stream == nullptr || !stream->sent || stream->bodyEnded || closed_) return;
  const HttpMessage& r = *stream->sent;
  // A body that ended before its declared length cannot end the stream normally: the peer
  // would take it for the whole.
  if (r.transferMode == TransferMode::Streamed && stream->bodyBytes < r.bodySize) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  } else {
    stream->bodyEnded = true;
    resume(*stream);
  }
  scheduleSend();
}

// The body cannot be produced to its end: the stream is reset, so the peer sees it cut off
// rather than whole.
void Http2Session::onAbandon(std::int32_t id) {
  Http2Stream* stream = find(id);
  if (stream == nullptr || !stream->sent || stream->bodyEnded || closed_) return;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  scheduleSend();
}

void Http2Session::onContinueBody(std::int32_t id) {
  Http2Stream* stream = find(id);
  if (stream == nullptr || !stream->handler || stream->bodyEnded || closed_) return;
  // The next window of body is asked for once this one has mostly gone into frames.
  if (stream->queue.bytes() < LowWater) {
    stream->handler->needBody();
  } else {
    stream->wantsBody = true;
  }
}

void Http2Session::resume(Http2Stream& stream) {
  if (!stream.deferred) return;
  stream.deferred = false;
  nghttp2_session_resume_data(session_.get(), stream.id);
}

// Runs inside the library's calls: the exchange is logged once its stream has closed, and a
// handler whose body was still owed is told it was cancelled.
void Http2Session::closeStream(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Out of the map, still in its node until this returns.
  auto node = streams_.extract(it);
  Http2Stream* stream = &node.mapped();
  if (heading_ == stream) heading_ = nullptr;
  if (stream->sent && stream->handler) {
    logger_->log(clientName_, stream->bodyBytes, stream->request, stream->sent);
  }
  if (stream->handler && !(stream->sent && stream->bodyEnded && stream->queue.empty())) {
    stream->handler->cancelled();
  }
}

void Http2Session::scheduleSend() {
  if (sendPosted_ || closed_) return;
  sendPosted_ = true;
  post(&Http2Session::onSendPass);
}

void Http2Session::onSendPass() {
  sendPosted_ = false;
  sendPass();
}

void Http2Session::sendPass() {
  if (closed_ || !session_) return;
  if (throttled_) {
    updateDeadline();
    return;
  }
  passBytes_ = 0;
  if (out_.capacity() == 0) out_.reserve(std::max<std::size_t>(outPieces_, 4));
  int rv = nghttp2_session_send(session_.get());
  flushOutput();
  if (rv != 0) {
    disposeConnection();
    return;
  }
  // Handlers asked for more body once their streams' queues drained below the low water.
  std::vector<std::int32_t> wanting;
  wanting.swap(wantBody_);
  for (std::int32_t id : wanting) {
    Http2Stream* stream = find(id);
    if (stream != nullptr && stream->handler && !stream->bodyEnded) stream->handler->needBody();
  }
  afterPass();
}

void Http2Session::afterPass() {
  bool wantWrite = nghttp2_session_want_write(session_.get()) != 0;
  bool wantRead = nghttp2_session_want_read(session_.get()) != 0;
  // A pass cut short by its budget goes on in a later turn, behind what else is queued.
  if (wantWrite && passBytes_ >= PassBytes) scheduleSend();
  if ((!wantRead && !wantWrite) || ((stopping_ || inputEnded_) && streams_.empty() && !wantWrite)) {
    disposeConnection();
    return;
  }
  if (streams_.empty() && out_.empty()) {
    // An idle connection keeps no output block.
    small_.reset();
    smallSize_ = smallUsed_ = smallStart_ = 0;
  }
  updateDeadline();
}

// What the peer owes: with no stream open, a request within the timeout of the last one (or of
// the connection's start); with a stream whose bytes wait on a window the peer keeps closed, a
// window update within the timeout. Bytes of other kinds (pings, settings) do not count.
void Http2Session::updateDeadline() {
  if (timeout_ == Clock::duration::zero() || closed_ || !session_) return;
  std::optional<Clock::time_point> want;
  auto now = Clock::now();
  if (streams_.empty()) {
    if (!idleSince_) idleSince_ = now;
    want = *idleSince_ + timeout_;
  } else {
    idleSince_.reset();
    std::int32_t connectionWindow = nghttp2_session_get_remote_window_size(session_.get());
    for (auto& [id, stream] : streams_) {
      bool blocked = stream.sent && !stream.queue.empty() &&
                     (connectionWindow <= 0 ||
                      nghttp2_session_get_stream_remote_window_size(session_.get(), id) <= 0);
      if (!blocked) {
        stream.blockedSince.reset();
        continue;
      }
      if (!stream.blockedSince) stream.blockedSince = now;
      Clock::time_point at = *stream.blockedSince + timeout_;
      if (!want || at < *want) want = at;
    }
  }
  if (deadlineTold_ && want == deadline_) return;
  deadlineTold_ = true;
  deadline_ = want;
  connection_->requireInputBy(want);
}

bool Http2Session::spendIdleFrame(std::uint32_t cost) {
  return idleFrames_.spend(Clock::now(), cost);
}

// Gives up on the connection: a GOAWAY with `errorCode` (none for a peer that is not speaking
// HTTP/2), what is queued, then the close. Nothing more is read.
void Http2Session::fail(std::uint32_t errorCode) {
  inputEnded_ = true;
  if (errorCode != 0 && session_) {
    nghttp2_session_terminate_session(session_.get(), errorCode);
    passBytes_ = 0;
    nghttp2_session_send(session_.get());
    flushOutput();
  }
  disposeConnection();
}

void Http2Session::disposeConnection() {
  if (disposed_ || !connection_) return;
  disposed_ = true;
  inputEnded_ = true;
  connection_->dispose();
}

void Http2Session::onThrottled() { throttled_ = true; }

void Http2Session::onUnthrottled() {
  throttled_ = false;
  scheduleSend();
}

void Http2Session::onPeerEnded() {
  inputEnded_ = true;
  scheduleSend();
}

void Http2Session::onCancel() {
  closed_ = true;
  // Every stream still open ends with the connection: logged when it was answered, its handler
  // told when its body was still owed.
  std::vector<std::int32_t> ids;
  ids.reserve(streams_.size());
  for (const auto& [id, stream] : streams_) ids.push_back(id);
  for (std::int32_t id : ids) closeStream(id);
  heading_ = nullptr;
  ready_.clear();
  wantBody_.clear();
  out_.clear();
  small_.reset();
  session_.reset();
}

void Http2Session::onSetClientName(std::string name) { clientName_ = std::move(name); }

void Http2Session::onServerStopping() {
  if (closed_ || stopping_ || !session_) return;
  stopping_ = true;
  // Streams the peer has opened so far are answered; later ones are refused by the library.
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  scheduleSend();
}

void Http2Session::appendSmall(const void* bytes, std::size_t size) {
  std::memcpy(reserveSmall(size), bytes, size);
}

char* Http2Session::reserveSmall(std::size_t size) {
  if (smallSize_ - smallUsed_ < size) {
    endSmall();
    smallSize_ = std::max(size, SmallBlock);
    small_ = std::allocate_shared_for_overwrite<char[]>(runtime::PoolAllocator<char>(), smallSize_);
    smallUsed_ = smallStart_ = 0;
  }
  char* at = small_.get() + smallUsed_;
  smallUsed_ += size;
  return at;
}

void Http2Session::endSmall() {
  if (smallUsed_ == smallStart_) return;
  out_.push_back(ByteSequence::shared(small_, small_.get() + smallStart_, smallUsed_ - smallStart_));
  smallStart_ = smallUsed_;
}

void Http2Session::flushOutput() {
  endSmall();
  if (out_.empty()) return;
  std::vector<ByteSequence> pieces;
  pieces.swap(out_);
  // The next pass is likely to be much like this one: room for as many pieces at once.
  outPieces_ = pieces.size();
  connection_->writeAll(std::move(pieces));
}

}  // namespace troupe::http
