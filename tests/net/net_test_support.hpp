#pragma once

// Doubles and helpers shared by the transport tests: a blocking client socket on 127.0.0.1,
// notify doubles that record what a stream or an acceptor reported, and a fixture that listens
// on a free port under the deterministic test runtime.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/connection_notify.hpp"
#include "net/listen_notify.hpp"
#include "net/tcp_acceptor.hpp"
#include "net/tcp_stream.hpp"
#include "runtime/test_runtime.hpp"
#include "support/socket_io.hpp"

namespace troupe::net::testing {

/// Open descriptors of this process.
inline int countOpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

/// A plain blocking TCP client socket connected to 127.0.0.1.
class TestClient {
 public:
  /// Connects to `port`; a positive `receiveBuffer` sets SO_RCVBUF before connecting.
  explicit TestClient(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TestClient() { closeNow(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  /// This end's port.
  std::uint16_t localPort() const {
    sockaddr_in self{};
    socklen_t length = sizeof self;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length);
    return ntohs(self.sin_port);
  }

  /// Sends all of `bytes`, blocking; false on failure.
  bool send(std::string_view bytes) { return troupe::testing::sendAll(fd_, bytes); }

  /// Waits (bounded) until every byte sent has been taken by the peer's kernel.
  bool waitDelivered() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int queued = 0;
      if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return false;
      if (queued == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  /// Appends what has arrived to `into` without waiting; sets `ended` on end of stream or reset.
  void readAvailable(std::string& into, std::size_t most = 1 << 16) {
    char buffer[1 << 16];
    while (!ended && most > 0) {
      ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, most), MSG_DONTWAIT);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        most -= static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
      return;
    }
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  /// Closes with a reset instead of an orderly end.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    closeNow();
  }

  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool ended = false;  // the peer's end of stream (or a reset) was read

 private:
  int fd_ = -1;
};

/// What one stream reported to its notify; read and written only on the test runtime's thread.
struct StreamLog {
  std::shared_ptr<TcpStream> stream;
  SocketAddress peer;
  int accepted = 0;
  int closed = 0;
  int throttled = 0;
  int unthrottled = 0;
  int sent = 0;
  int peerEnded = 0;
  std::vector<std::size_t> sizes;  // one per received call
  std::string bytes;               // everything received, in order
  bool badChunks = false;          // a received call with chunks != 1 or no bytes
  std::size_t pendingAtThrottled = 0;
  std::size_t pendingAtUnthrottled = 0;
  bool keepWritingAfterPeerEnd = false;
  std::function<void(TcpStream&)> onReceived;  // runs inside received, after recording
};

/// A ConnectionNotify that records into a StreamLog.
class RecordingNotify final : public ConnectionNotify {
 public:
  explicit RecordingNotify(std::shared_ptr<StreamLog> log) : log_(std::move(log)) {}

  void accepted(TcpStream& stream) override {
    ++log_->accepted;
    log_->stream = stream.shared_from_this();
    log_->peer = stream.peerAddress();
  }
  void unthrottled(TcpStream& stream) override {
    ++log_->unthrottled;
    log_->pendingAtUnthrottled = stream.pendingWrites();
  }
  bool received(TcpStream& stream, net::ByteSequence data, std::size_t chunks) override {
    if (chunks != 1 || data.empty()) log_->badChunks = true;
    log_->sizes.push_back(data.size());
    log_->bytes.append(data.view());
    if (log_->onReceived) log_->onReceived(stream);
    return true;
  }
  void closed(TcpStream&) override { ++log_->closed; }
  void throttled(TcpStream& stream) override {
    ++log_->throttled;
    log_->pendingAtThrottled = stream.pendingWrites();
  }
  net::ByteSequence sent(TcpStream&, net::ByteSequence data) override {
    ++log_->sent;
    return data;
  }
  bool peerEnded(TcpStream&) override {
    ++log_->peerEnded;
    return log_->keepWritingAfterPeerEnd;
  }

 private:
  std::shared_ptr<StreamLog> log_;
};

/// What an acceptor reported to its notify; read and written only on the test runtime's thread.
struct ListenLog {
  int listening = 0;
  int notListening = 0;
  int closed = 0;
  int connected = 0;
  bool refuse = false;                   // connected answers null
  bool keepWritingAfterPeerEnd = false;  // given to every new stream's log
  SocketAddress address;                 // the acceptor's localAddress at listening
  std::vector<std::shared_ptr<StreamLog>> streams;
};

/// A ListenNotify that records into a ListenLog and gives every connection a RecordingNotify.
class RecordingListen final : public ListenNotify {
 public:
  explicit RecordingListen(std::shared_ptr<ListenLog> log) : log_(std::move(log)) {}

  void notListening(TcpAcceptor&) override { ++log_->notListening; }
  void listening(TcpAcceptor& acceptor) override {
    ++log_->listening;
    log_->address = acceptor.localAddress();
  }
  std::unique_ptr<ConnectionNotify> connected(TcpAcceptor&) override {
    ++log_->connected;
    if (log_->refuse) return nullptr;
    auto streamLog = std::make_shared<StreamLog>();
    streamLog->keepWritingAfterPeerEnd = log_->keepWritingAfterPeerEnd;
    log_->streams.push_back(streamLog);
    return std::make_unique<RecordingNotify>(streamLog);
  }
  void closed(TcpAcceptor&) override { ++log_->closed; }

 private:
  std::shared_ptr<ListenLog> log_;
};

/// An acceptor on 127.0.0.1 and a free port, under the test runtime. At the end of every test no
/// subscription may be left once the clients are gone and the acceptor is disposed.
class ListeningFixture : public ::testing::Test {
 protected:
  void listen(std::uint64_t limit = 0,
              std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) {
    acceptor = TcpAcceptor::create(rt, std::make_unique<RecordingListen>(log), "127.0.0.1", "0",
                                   limit, 64, 16384, timeout);
    ASSERT_TRUE(rt.runUntil([&] { return log->listening == 1; }));
    port = log->address.port();
    ASSERT_NE(port, 0);
  }

  /// Runs until `n` streams have started.
  bool acceptStreams(std::size_t n) {
    return rt.runUntil([&] {
      if (log->streams.size() < n) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (log->streams[i]->accepted == 0) return false;
      }
      return true;
    });
  }

  StreamLog& stream(std::size_t i) { return *log->streams.at(i); }

  /// Runs the runtime for `duration` whatever happens; for checking that nothing does.
  void runFor(std::chrono::milliseconds duration) {
    rt.runUntil([] { return false; }, duration);
  }

  /// Reads from `client` while running until `done` holds.
  template <class Pred>
  bool readUntil(TestClient& client, std::string& into, Pred done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return rt.runUntil(
        [&] {
          client.readAvailable(into);
          return done();
        },
        timeout);
  }

  void TearDown() override {
    if (acceptor) acceptor->dispose();
    EXPECT_TRUE(rt.runUntil([&] { return rt.noisyCount() == 0; }))
        << "subscriptions left: " << rt.noisyCount();
    // The final notifications are queued before the count drops; let them run.
    rt.runAll();
  }

  runtime::TestRuntime rt;  // first, so that it outlives every socket below
  std::shared_ptr<ListenLog> log = std::make_shared<ListenLog>();
  std::shared_ptr<TcpAcceptor> acceptor;
  std::uint16_t port = 0;
};

}  // namespace troupe::net::testing
