#pragma once

// The one client the tests talk raw bytes with: a blocking TCP socket on 127.0.0.1, used against
// the built program and against the transport's actors alike.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "support/socket_io.hpp"

namespace troupe::testing {

/// How a RawClient's socket is set up before it connects.
struct ClientSetup {
  std::chrono::milliseconds timeout = std::chrono::seconds(5);  // for each blocking call
  int receiveBuffer = 0;  // SO_RCVBUF, when positive: a small one makes the server's sends wait
};

/// A blocking client connection to 127.0.0.1 whose sends and receives give up after a timeout.
class RawClient {
 public:
  explicit RawClient(int port, ClientSetup setup = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (setup.receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &setup.receiveBuffer, sizeof setup.receiveBuffer);
    }
    auto ms = setup.timeout.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) closeNow();
  }
  RawClient(int port, std::chrono::milliseconds timeout) : RawClient(port, ClientSetup{timeout}) {}
  ~RawClient() { closeNow(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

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
  bool send(std::string_view bytes) { return sendAll(fd_, bytes); }

  /// Ends the sending direction, as a client that has said all it will.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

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

  /// Reads until the peer closes or the receive timeout passes; `closed` tells which.
  std::string readAll(bool* closed = nullptr) {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) {
        if (closed) *closed = true;
        return got;
      }
      if (n < 0) {
        if (closed) *closed = false;
        return got;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  /// Reads until `got` holds at least `count` bytes, the peer closes, or the timeout passes.
  std::string readBytes(std::size_t count) {
    std::string got;
    char buf[65536];
    while (got.size() < count) {
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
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

  bool ended = false;  // readAvailable met the peer's end of stream (or a reset)

 private:
  int fd_ = -1;
};

}  // namespace troupe::testing
