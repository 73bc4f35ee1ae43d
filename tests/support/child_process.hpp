#pragma once

// Helpers for tests that start the built program: spawn it in a directory with its output on a
// pipe, wait for lines or its exit, and talk raw bytes to it over 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/socket_io.hpp"

namespace troupe::testing {

/// A started program whose standard output and error the test reads: on one pipe, in the order
/// written, or on two when the test tells them apart.
class ChildProcess {
 public:
  enum class Streams { Merged, Separate };

  ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
               Streams streams = Streams::Merged) {
    int fds[2];
    int errFds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (streams == Streams::Separate && pipe2(errFds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(errFds[1] >= 0 ? errFds[1] : fds[1], 2);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    if (errFds[1] >= 0) close(errFds[1]);
    err_ = errFds[0];
  }

  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }
  /// Standard error, when it was asked for apart; else it is part of output().
  const std::string& errorOutput() const { return errorOutput_; }

  /// Reads output until it holds `text` or `timeout` passes.
  bool waitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      if (!readSome(deadline)) return output_.find(text) != std::string::npos;
    }
    return true;
  }

  /// Reads output until it holds `count` whole lines or `timeout` passes.
  bool waitForLines(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto lines = [&] {
      return static_cast<std::size_t>(std::count(output_.begin(), output_.end(), '\n'));
    };
    while (lines() < count) {
      if (!readSome(deadline)) return lines() >= count;
    }
    return true;
  }

  /// Waits for the program to end, reading its output; its exit status, or nothing on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(deadline)) {
    }
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      usleep(5000);
    }
    return std::nullopt;
  }

  /// Sends `sig` to the program.
  void signal(int sig) { ::kill(pid_, sig); }

  /// The read end of the program's output pipe, for tests that leave it unread.
  int outputFd() const { return out_; }

  /// Waits for the program to end without reading its output; its exit status, or nothing on
  /// timeout.
  std::optional<int> waitExitUnread(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      usleep(5000);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  // Reads what is available before the deadline; false once standard output has ended, or at
  // the timeout. Standard error, when apart, is read alongside so that the program never blocks
  // on it, and drained to its end once standard output has ended.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      int left = millisecondsUntil(deadline);
      if (left <= 0 || out_ < 0) return false;
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};  // poll skips a closed err_ (-1)
      if (poll(p, 2, left) <= 0) return false;
      if (p[1].revents != 0 && !readInto(err_, errorOutput_)) closeFd(err_);
      if (p[0].revents == 0) continue;
      if (readInto(out_, output_)) return true;
      closeFd(out_);
      while (err_ >= 0 && millisecondsUntil(deadline) > 0) {
        pollfd e{err_, POLLIN, 0};
        if (poll(&e, 1, millisecondsUntil(deadline)) <= 0 || !readInto(err_, errorOutput_)) {
          closeFd(err_);
        }
      }
      return false;
    }
  }

  static int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
  }

  // One read from `fd` appended to `into`; false at its end.
  static bool readInto(int fd, std::string& into) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  static void closeFd(int& fd) {
    close(fd);
    fd = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string output_;
  std::string errorOutput_;
};

/// A port on 127.0.0.1 that was free a moment ago.
inline int freePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

/// A blocking client connection to 127.0.0.1 with a receive timeout.
class RawClient {
 public:
  explicit RawClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) { return sendAll(fd_, bytes); }

  /// Ends the sending direction, as a client that has said all it will.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  /// Reads until the peer closes or the receive timeout passes; `closed` tells which.
  std::string readAll(bool* closed = nullptr) {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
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
      ssize_t n = recv(fd_, buf, std::min(sizeof buf, count - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace troupe::testing
