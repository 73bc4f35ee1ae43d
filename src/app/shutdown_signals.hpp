#pragma once

#include "http/http_server.hpp"
#include "runtime/runtime.hpp"

#include <asio/signal_set.hpp>

#include <functional>
#include <memory>
#include <system_error>

namespace troupe::app {

/// Watches for SIGINT and SIGTERM: the first stops the server gracefully, a second ends the
/// process at once. Given a hangup action (the log file's reopening), it watches SIGHUP too and
/// runs the action for each; otherwise SIGHUP keeps its default and ends the process. The wait
/// is no subscription, so it never keeps the program alive.
class ShutdownSignals : public runtime::Actor<ShutdownSignals> {
 public:
  ShutdownSignals(runtime::Executor executor, std::shared_ptr<http::HttpServer> server,
                  std::function<void()> onHangup = {});

  /// Starts waiting for the signals.
  void watch() { post(&ShutdownSignals::onWatch); }

 private:
  void onWatch();
  void onSignal(const std::error_code& ec, int signal);

  asio::basic_signal_set<runtime::Executor> signals_;
  std::weak_ptr<http::HttpServer> server_;
  std::function<void()> onHangup_;
  bool stopping_ = false;
};

}  // namespace troupe::app
