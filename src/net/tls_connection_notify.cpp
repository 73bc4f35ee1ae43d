#include "net/tls_connection_notify.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/tcp_stream.hpp"
#include "net/tls_handshaker.hpp"
#include "net/tls_traffic_secrets.hpp"

namespace troupe::net {

namespace {

// Largest plaintext of one record.
constexpr std::size_t RecordSize = 16384;
// Bytes a record adds to its plaintext, generously: header, padding, tag.
constexpr std::size_t RecordOverhead = 64;

}  // namespace

// The session's transport: reads take from the channel's input, writes append to its output.
// Neither ever blocks; an empty input asks the session to wait.
struct TlsConnectionNotify::Transport {
  static Channel& of(BIO* bio) { return *static_cast<Channel*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* into, std::size_t size, std::size_t* got) {
    Channel& channel = of(bio);
    BIO_clear_retry_flags(bio);
    if (channel.inputLeft == 0) {
      BIO_set_retry_read(bio);
      *got = 0;
      return 0;
    }
    std::size_t n = std::min(size, channel.inputLeft);
    std::memcpy(into, channel.input, n);
    channel.input += n;
    channel.inputLeft -= n;
    if (channel.secrets != nullptr) channel.secrets->took(n);
    *got = n;
    return 1;
  }

  static int write(BIO* bio, const char* from, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    Channel& channel = of(bio);
    channel.output->append(from, size);
    if (channel.secrets != nullptr) channel.secrets->wrote(from, size);
    *written = size;
    return 1;
  }

  static long control(BIO*, int command, long, void*) {
    // Output is handed on whole at the end of every callback, so there is never anything to
    // flush; every other question about the transport has the answer "none".
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection");
      if (m == nullptr) return m;
      BIO_meth_set_read_ex(m, read);
      BIO_meth_set_write_ex(m, write);
      BIO_meth_set_ctrl(m, control);
      BIO_meth_set_create(m, create);
      return m;
    }();
    return method;
  }
};

// One handshake step away on the handshaker: it owns the session meanwhile, with a channel of
// its own, so that nothing the worker does with this connection touches what the helper thread
// is using.
struct TlsConnectionNotify::HandshakeStep {
  // Until the step has come back (or been dropped) the runtime holds it as it holds a socket's
  // subscription, so it never takes the program for finished while one is away. (Not as the
  // worker's queued work: the worker waits for nothing meanwhile.)
  explicit HandshakeStep(runtime::Runtime& runtime) : runtime(runtime) { runtime.addNoisy(); }
  ~HandshakeStep() { runtime.removeNoisy(); }
  HandshakeStep(const HandshakeStep&) = delete;
  HandshakeStep& operator=(const HandshakeStep&) = delete;

  runtime::Runtime& runtime;
  TlsSession session;
  ByteSequence input;
  Channel channel;
  std::string output;
  // What followed the end of the handshake, should the step have come that far.
  ByteSequence rest;
  bool ok = false;
};

TlsConnectionNotify::TlsConnectionNotify(std::shared_ptr<const TlsContext> context,
                                         std::unique_ptr<ConnectionNotify> inner)
    : context_(std::move(context)), inner_(std::move(inner)) {}

TlsConnectionNotify::TlsConnectionNotify(std::shared_ptr<const TlsContext> context,
                                         std::unique_ptr<ConnectionNotify> inner,
                                         ProtocolChoice choose)
    : context_(std::move(context)), inner_(std::move(inner)), choose_(std::move(choose)) {}

TlsConnectionNotify::~TlsConnectionNotify() = default;

// Made here rather than where the connection is accepted: a session costs more to make than
// anything else the acceptor does per connection, and this way each worker makes its own.
bool TlsConnectionNotify::startSession() {
  if (!context_) return false;
  session_ = context_->newSession();
  context_.reset();
  if (!session_) return false;
  const BIO_METHOD* method = Transport::method();
  BIO* transport = method != nullptr ? BIO_new(method) : nullptr;
  if (transport == nullptr) {
    ERR_clear_error();
    session_.reset();
    return false;
  }
  channel_.secrets = TlsTrafficSecrets::of(session_.get());
  BIO_set_data(transport, &channel_);
  // One transport for both directions; the session takes the one reference.
  SSL_set_bio(session_.get(), transport, transport);
  return true;
}

void TlsConnectionNotify::accepted(TcpStream& stream) {
  if (!startSession()) {
    // A connection that cannot be encrypted is never served: the listener speaks TLS only.
    state_ = State::Failed;
    stream.close();
    return;
  }
  // With a protocol still to choose, the notify that serves the connection is known only once
  // the handshake is done, and hears of it then.
  if (!choose_) acceptInner(stream);
  // The handshake is the first part of the first request's head: a client that sends nothing,
  // or trickles its handshake, is held to the head's time.
  if (stream.timeout() != TcpStream::Clock::duration::zero()) {
    stream.setReceiveDeadline(TcpStream::Clock::now() + stream.timeout());
  }
}

bool TlsConnectionNotify::received(TcpStream& stream, ByteSequence data, std::size_t) {
  if (state_ == State::Failed || peerClosed_) return true;
  if (records_) {
    openRecords(stream, data);
    return true;
  }
  if (stepAway_) {
    // The rest of the peer's first flight: read once the step is back. A peer cannot send more
    // before it has the answer, so one that does is given up on rather than held without end.
    if (heldInput_.size() + data.size() > MaxHeldInput) {
      fail(stream);
      return true;
    }
    heldInput_.append(data.view());
    return true;
  }
  if (!session_) return true;
  // Answering the peer's first flight (key exchange and signature) costs the most a connection
  // ever asks of its worker: it runs on the worker's handshaker. The rest of the handshake and
  // every record after it are read here, in the stream's turn.
  if (state_ == State::Handshake && !answered_) {
    handOff(stream, std::move(data));
    return true;
  }
  read(stream, data);
  return true;
}

void TlsConnectionNotify::read(TcpStream& stream, const ByteSequence& data) {
  channel_.input = data.data();
  channel_.inputLeft = data.size();
  std::string plain;
  bool ok;
  ByteSequence rest;
  if (state_ == State::Handshake) {
    // The handshake stops where it ends: what follows it (the first request, often) is read by
    // whichever carries the connection on.
    ok = handshake(session_.get());
    if (ok && SSL_is_init_finished(session_.get())) {
      rest = data.slice(data.size() - channel_.inputLeft);
    }
  } else {
    ok = decrypt(session_.get(), plain, peerClosed_) &&
         (peerClosed_ || keepsPace(stream, data.size(), !plain.empty()));
  }
  channel_.input = nullptr;
  channel_.inputLeft = 0;
  afterRead(stream, ok, std::move(plain));
  if (!rest.empty()) received(stream, std::move(rest), 1);
}

void TlsConnectionNotify::openRecords(TcpStream& stream, const ByteSequence& data) {
  std::string reply;
  TlsRecordLayer::Opened opened = records_->open(data, reply);
  // A key update, or the alert that says why the connection ends, goes before anything else.
  if (!reply.empty()) stream.writeRaw(ByteSequence(std::move(reply)));
  if (opened.failed) {
    fail(stream);
    return;
  }
  if (opened.peerClosed) peerClosed_ = true;
  if (!peerClosed_ && !keepsPace(stream, data.size(), !opened.plain.empty())) {
    fail(stream);
    return;
  }
  if (!opened.plain.empty()) inner_->received(stream, std::move(opened.plain), 1);
  if (peerClosed_ && innerAccepted_ && !inner_->peerEnded(stream)) stream.close();
}

// Bytes that bring the HTTP side nothing start none of its deadlines: a record the peer never
// finishes, or a stream of key updates or empty records, would hold the connection for good.
// Such input is held to the pace a request body keeps, over each timeout from its first byte;
// a whole record, at that pace, is in well within the timeouts a server is given. Input that
// brings data ends the run.
bool TlsConnectionNotify::keepsPace(TcpStream& stream, std::size_t bytes, bool broughtData) {
  if (broughtData) {
    quietSince_.reset();
    return true;
  }
  if (stream.timeout() == TcpStream::Clock::duration::zero()) return true;
  TcpStream::Clock::time_point now = TcpStream::Clock::now();
  if (!quietSince_) {
    quietSince_ = now;
    quietBytes_ = bytes;
    return true;
  }
  quietBytes_ += bytes;
  auto elapsed = now - *quietSince_;
  if (elapsed < stream.timeout()) return true;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (quietBytes_ * 1000 < ConnectionDeadline::MinBodyRate * static_cast<std::uint64_t>(ms)) {
    return false;
  }
  quietSince_ = now;
  quietBytes_ = 0;
  return true;
}

// The handshake is done: a TLS 1.3 session hands its records over to this server's own layer and
// goes, with everything its handshake needed; the tickets it wrote are still in the output.
void TlsConnectionNotify::takeOver() {
  TlsTrafficSecrets* secrets = TlsTrafficSecrets::of(session_.get());
  if (secrets == nullptr) return;
  std::optional<TlsRecordLayer> layer = secrets->recordLayer(session_.get());
  // A session that keeps its records (TLS 1.2, or one that cannot be handed over) has no more
  // use for the secrets than one that goes, nor for a copy of what it writes.
  secrets->forget();
  channel_.secrets = nullptr;
  if (!layer) return;
  records_.emplace(std::move(*layer));
  session_.reset();
  TlsHandshaker::ofThisThread().sessionEnded();
}

void TlsConnectionNotify::handOff(TcpStream& stream, ByteSequence data) {
  auto step = std::make_shared<HandshakeStep>(stream.executor().loop().runtime());
  step->session = std::move(session_);
  step->input = std::move(data);
  step->channel.input = step->input.data();
  step->channel.inputLeft = step->input.size();
  step->channel.output = &step->output;
  step->channel.secrets = channel_.secrets;
  BIO_set_data(SSL_get_rbio(step->session.get()), &step->channel);
  stepAway_ = true;
  TlsHandshaker::ofThisThread().submit([this, step, stream = stream.shared_from_this()]() mutable {
    step->ok = handshake(step->session.get());
    if (step->ok && SSL_is_init_finished(step->session.get())) {
      step->rest = step->input.slice(step->input.size() - step->channel.inputLeft);
    }
    step->channel = Channel{};
    // Both go back whole: the step (and the session in it) and the stream are let go of in the
    // stream's turn, never on this thread. This notify is the stream's for as long as the stream
    // runs tasks for it.
    TcpStream::runForNotify(std::move(stream), [self = this, step = std::move(step)](
                                                   TcpStream& s, ConnectionNotify& notify) {
      if (&notify == self) self->stepDone(s, *step);
    });
  });
}

// Back in the stream's turn (a connection that closed hard meanwhile never gets here: its step
// and the session go with the task).
void TlsConnectionNotify::stepDone(TcpStream& stream, HandshakeStep& step) {
  stepAway_ = false;
  session_ = std::move(step.session);
  BIO_set_data(SSL_get_rbio(session_.get()), &channel_);
  if (state_ != State::Handshake) return;
  if (output_.empty()) {
    output_.swap(step.output);
  } else {
    output_ += step.output;
  }
  answered_ = !output_.empty();
  afterRead(stream, step.ok, {});
  if (!step.rest.empty() && state_ != State::Failed && !peerClosed_ && (session_ || records_)) {
    received(stream, std::move(step.rest), 1);
  }
  if (heldInput_.empty() || state_ == State::Failed || peerClosed_ || (!session_ && !records_)) {
    return;
  }
  std::string held;
  held.swap(heldInput_);
  received(stream, ByteSequence(std::move(held)), 1);
}

void TlsConnectionNotify::afterRead(TcpStream& stream, bool ok, std::string plain) {
  if (!ok) {
    fail(stream);
    return;
  }
  if (state_ == State::Handshake && SSL_is_init_finished(session_.get())) {
    state_ = State::Open;
    // From here the HTTP side keeps the time of each head, from its first byte.
    stream.setReceiveDeadline(std::nullopt);
    if (choose_) {
      if (auto chosen = choose_(TlsContext::chosenProtocol(session_.get()))) {
        inner_ = std::move(chosen);
      }
      choose_ = nullptr;
      acceptInner(stream);
    }
    takeOver();
  }
  // The handshake's answers and tickets go out before anything the request leads to.
  flush(stream);
  if (!plain.empty()) inner_->received(stream, ByteSequence(std::move(plain)), 1);
  // The peer's close_notify ends its stream as its end of the connection would: the requests
  // before it are still answered, then the connection closes (with ours) instead of idling.
  // (A connection that closed hard meanwhile has let go of its session.)
  if (peerClosed_ && innerAccepted_ && (session_ || records_) && !inner_->peerEnded(stream)) {
    stream.close();
  }
}

void TlsConnectionNotify::acceptInner(TcpStream& stream) {
  innerAccepted_ = true;
  inner_->accepted(stream);
}

// Runs the handshake over the session's channel until it is done or wants more input. False
// when it has failed (a peer that does not speak TLS, or not acceptably). Runs on the stream's
// worker or, for a handshake step, on its handshaker.
bool TlsConnectionNotify::handshake(SSL* ssl) {
  int r = SSL_do_handshake(ssl);
  if (r == 1) return true;
  if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) return true;
  ERR_clear_error();
  return false;
}

// Runs the session over its channel's input until it wants more; the plaintext it yields is
// appended to `plain`. False when the session has failed (a forged record). Runs on the
// stream's worker, for a connection whose records stay with the session (TLS 1.2).
bool TlsConnectionNotify::decrypt(SSL* ssl, std::string& plain, bool& peerClosed) {
  // Records are opened into this thread's scratch and copied out at their true size: a request
  // of a few dozen bytes holds a few dozen, not a record's room.
  thread_local char scratch[RecordSize];
  for (;;) {
    std::size_t got = 0;
    int r = SSL_read_ex(ssl, scratch, sizeof scratch, &got);
    if (r == 1) {
      plain.append(scratch, got);
      continue;
    }
    int error = SSL_get_error(ssl, r);
    if (error == SSL_ERROR_WANT_READ) return true;
    if (error == SSL_ERROR_ZERO_RETURN) {
      peerClosed = true;
      return true;
    }
    ERR_clear_error();
    return false;
  }
}

ByteSequence TlsConnectionNotify::sent(TcpStream& stream, ByteSequence data) {
  if (state_ != State::Open) return {};
  data = inner_->sent(stream, std::move(data));
  if (data.empty() || state_ != State::Open) return {};
  ByteSequence sealed;
  if (!seal({&data, 1}, sealed)) {
    fail(stream);
    return {};
  }
  return sealed;
}

std::vector<ByteSequence> TlsConnectionNotify::sentAll(TcpStream& stream,
                                                       std::vector<ByteSequence> pieces) {
  if (state_ != State::Open) return {};
  for (auto& piece : pieces) {
    if (!piece.empty()) piece = inner_->sent(stream, std::move(piece));
  }
  if (state_ != State::Open) return {};
  ByteSequence sealed;
  if (!seal(pieces, sealed)) {
    fail(stream);
    return {};
  }
  std::vector<ByteSequence> out;
  out.push_back(std::move(sealed));
  return out;
}

// Seals `pieces` into `sealed` with whichever carries the connection's records.
bool TlsConnectionNotify::seal(std::span<const ByteSequence> pieces, ByteSequence& sealed) {
  if (records_) return records_->seal(pieces, sealed);
  if (!encrypt(pieces)) return false;
  sealed = takeOutput();
  return true;
}

// Encrypts `pieces`, in order, into the output. Small pieces in memory share records: a head's
// lines and a small body make one record, not one each, which is what most of the cost of a
// small answer is. Large pieces and file runs are encrypted as they stand.
bool TlsConnectionNotify::encrypt(std::span<const ByteSequence> pieces) {
  thread_local char stage[RecordSize];
  SSL* ssl = session_.get();
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  output_.reserve(output_.size() + total + (total / RecordSize + 2) * RecordOverhead);
  std::size_t staged = 0;
  auto write = [ssl](const char* bytes, std::size_t size) {
    std::size_t written = 0;
    return size == 0 || SSL_write_ex(ssl, bytes, size, &written) == 1;
  };
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    const FileRegion* region = piece.fileRegion();
    if (region != nullptr || piece.size() >= RecordSize) {
      if (!write(stage, staged)) return false;
      staged = 0;
      bool ok = region != nullptr ? encryptFromFile(*region, piece.size())
                                  : write(piece.data(), piece.size());
      if (!ok) return false;
      continue;
    }
    if (staged + piece.size() > RecordSize) {
      if (!write(stage, staged)) return false;
      staged = 0;
    }
    std::memcpy(stage + staged, piece.data(), piece.size());
    staged += piece.size();
  }
  return write(stage, staged);
}

// Bytes still in a file are read here, a record's worth at a time, and encrypted as they come:
// this connection holds no more of the file than the writer handed it.
bool TlsConnectionNotify::encryptFromFile(const FileRegion& region, std::size_t size) {
  char chunk[RecordSize];
  std::uint64_t offset = region.offset;
  while (size > 0) {
    ssize_t n = ::pread(region.fd, chunk, std::min(size, sizeof chunk), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A file that ends before the run does can no longer be the body its head announced.
    if (n <= 0) return false;
    auto got = static_cast<std::size_t>(n);
    std::size_t written = 0;
    if (SSL_write_ex(session_.get(), chunk, got, &written) != 1) return false;
    offset += got;
    size -= got;
  }
  return true;
}

void TlsConnectionNotify::sendingEnds(TcpStream& stream) {
  if (state_ != State::Open) return;
  state_ = State::Ended;
  // Our close_notify: the peer can tell the end of this stream from a cut connection. Its own
  // is not waited for.
  if (records_) {
    stream.writeRaw(records_->closeNotify());
    return;
  }
  if (SSL_shutdown(session_.get()) < 0) ERR_clear_error();
  flush(stream);
}

void TlsConnectionNotify::fail(TcpStream& stream) {
  state_ = State::Failed;
  // The worker's error queue is shared by every connection on it: what this one left there
  // must not be read as another's failure.
  ERR_clear_error();
  // The alert the session wrote, if any, tells a TLS client why; nothing else follows it.
  flush(stream);
  stream.close();
}

void TlsConnectionNotify::flush(TcpStream& stream) {
  if (!output_.empty()) stream.writeRaw(takeOutput());
}

ByteSequence TlsConnectionNotify::takeOutput() {
  if (output_.empty()) return {};
  std::string bytes;
  bytes.swap(output_);
  return ByteSequence(std::move(bytes));
}

void TlsConnectionNotify::closed(TcpStream& stream) {
  if (state_ != State::Failed) state_ = State::Ended;
  if (innerAccepted_) inner_->closed(stream);
  // The stream calls nothing more after its hard close; the session's memory goes now rather
  // than when the stream's last operation has drained.
  if (session_ || stepAway_) TlsHandshaker::ofThisThread().sessionEnded();
  session_.reset();
}

void TlsConnectionNotify::throttled(TcpStream& stream) {
  if (innerAccepted_) inner_->throttled(stream);
}

void TlsConnectionNotify::unthrottled(TcpStream& stream) {
  if (innerAccepted_) inner_->unthrottled(stream);
}

bool TlsConnectionNotify::peerEnded(TcpStream& stream) {
  return innerAccepted_ && inner_->peerEnded(stream);
}

}  // namespace troupe::net
