#pragma once

#include "http/http_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal_watch.hpp"

#include <memory>

namespace troupe::app {

/// Watches for SIGINT and SIGTERM (blocked in every thread at start-up, see blockShutdownSignals):
/// the first stops the server gracefully, a second ends the process at once. The watch is no
/// subscription, so it never keeps the program alive.
class ShutdownSignals : public runtime::Actor<ShutdownSignals> {
 public:
  ShutdownSignals(runtime::Executor executor, std::shared_ptr<http::HttpServer> server);

  /// Starts waiting for the signals.
  void watch() { post(&ShutdownSignals::onWatch); }

  /// Blocks the signals watched here in the calling thread and every thread started after it:
  /// called at start-up, before the workers exist.
  static void blockShutdownSignals();

 private:
  void onWatch();
  void onSignal(int signal);

  runtime::SignalWatch signals_;
  std::weak_ptr<http::HttpServer> server_;
  bool stopping_ = false;
};

}  // namespace troupe::app
