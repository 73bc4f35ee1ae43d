#pragma once

// Doubles and helpers shared by the transport tests: notify doubles that record what a stream
// or an acceptor reported, and a fixture that listens on a free port under the deterministic
// test runtime; the tests' client is support/raw_client.hpp's.

#include <arpa/inet.h>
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
#include "support/descriptors.hpp"
#include "support/raw_client.hpp"

namespace troupe::net::testing {

using troupe::testing::openDescriptors;
using troupe::testing::RawClient;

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

/// The listening socket of an acceptor on `port`: the test shares the process with it.
inline int listenerOn(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
      continue;
    }
    SocketAddress address;
    if (localAddress(fd, address) && address.port() == port) return fd;
  }
  return -1;
}

/// An acceptor on 127.0.0.1 and a free port, under the test runtime. At the end of every test no
/// subscription may be left once the clients are gone and the acceptor is disposed.
class ListeningFixture : public ::testing::Test {
 protected:
  void listen(std::uint64_t limit = 0,
              std::chrono::milliseconds timeout = std::chrono::milliseconds::zero(),
              const char* host = "127.0.0.1") {
    acceptor = TcpAcceptor::create(rt, std::make_unique<RecordingListen>(log), host, "0",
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
  bool readUntil(RawClient& client, std::string& into, Pred done,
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
