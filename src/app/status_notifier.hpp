#pragma once

#include "app/environment.hpp"
#include "http/server_notify.hpp"

#include <memory>

namespace troupe::app {

/// Turns the server's reports about its listening socket into console lines.
class StatusNotifier final : public http::ServerNotify {
 public:
  explicit StatusNotifier(std::shared_ptr<const Environment> env) : env_(std::move(env)) {}

  /// Checks that the recorded address reads as text; when it does not, says so and shuts the
  /// server down.
  void listening(http::HttpServer& server) override;
  /// "Failed to listen."
  void listenFailed(http::HttpServer& server) override;
  /// "Shutdown."
  void serverClosed(http::HttpServer& server) override;

 private:
  std::shared_ptr<const Environment> env_;
};

}  // namespace troupe::app
