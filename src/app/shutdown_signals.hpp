#pragma once

#include "http/http_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal_watch.hpp"

#include <functional>
#include <memory>

namespace troupe::app {

/// Watches for SIGINT and SIGTERM (blocked in every thread at start-up, see blockSignals): the
/// first stops the server gracefully, a second ends the process at once. Given a hangup action
/// (the log file's reopening), it watches SIGHUP too and runs the action for each; otherwise
/// SIGHUP keeps its default and ends the process. The watch is no subscription, so it never keeps
/// the program alive.
class ShutdownSignals : public runtime::Actor<ShutdownSignals> {
 public:
  ShutdownSignals(runtime::Executor executor, std::shared_ptr<http::HttpServer> server,
                  std::function<void()> onHangup = {});

  /// Starts waiting for the signals.
  void watch() { post(&ShutdownSignals::onWatch); }

  /// Blocks the signals watched here (SIGHUP too when `hangup`: a watcher will be given a hangup
  /// action) in the calling thread and every thread started after it: called at start-up, before
  /// the workers exist.
  static void blockSignals(bool hangup);

 private:
  void onWatch();
  void onSignal(int signal);

  runtime::SignalWatch signals_;
  std::weak_ptr<http::HttpServer> server_;
  std::function<void()> onHangup_;
  bool stopping_ = false;
};

}  // namespace troupe::app
