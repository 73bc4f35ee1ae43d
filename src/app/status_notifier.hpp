#pragma once

#include "app/environment.hpp"
#include "http/server_notify.hpp"

#include <memory>
#include <string>

namespace troupe::app {

/// Turns the server's reports about its listening socket into console lines and the process's
/// exit code.
class StatusNotifier final : public http::ServerNotify {
 public:
  /// A notifier for a server asked to listen on `port` (the port text as given).
  StatusNotifier(std::shared_ptr<const Environment> env, std::string port)
      : env_(std::move(env)), port_(std::move(port)) {}

  /// Checks that the recorded address reads as text; when it does not, says so, fails the run
  /// and shuts the server down. When the port asked for was 0, prints the one bound.
  void listening(http::HttpServer& server) override;
  /// "Failed to listen.", the address and the reason on standard error, and the run fails.
  void listenFailed(http::HttpServer& server) override;
  /// "Shutdown."
  void serverClosed(http::HttpServer& server) override;

 private:
  void fail() const;

  std::shared_ptr<const Environment> env_;
  std::string port_;
  bool listened_ = false;  // a failure after this is a listener that broke while serving
};

}  // namespace troupe::app
