#include "app/shutdown_signals.hpp"

#include <unistd.h>

#include <csignal>

namespace troupe::app {

ShutdownSignals::ShutdownSignals(runtime::Executor executor,
                                 std::shared_ptr<http::HttpServer> server,
                                 std::function<void()> onHangup)
    : Actor(executor),
      signals_(executor, SIGINT, SIGTERM),
      server_(std::move(server)),
      onHangup_(std::move(onHangup)) {
  if (onHangup_) signals_.add(SIGHUP);
}

void ShutdownSignals::onWatch() {
  // The pending wait holds the watcher; it goes with the runtime's contexts when the program
  // has finished.
  signals_.async_wait(
      runtime::counted([self = shared_from_this()](const std::error_code& ec, int signal) {
        self->onSignal(ec, signal);
      }));
}

void ShutdownSignals::onSignal(const std::error_code& ec, int signal) {
  if (ec) return;
  if (signal == SIGHUP) {
    onHangup_();
    onWatch();
    return;
  }
  if (stopping_) _exit(128 + signal);
  stopping_ = true;
  if (auto server = server_.lock()) server->stop();
  onWatch();
}

}  // namespace troupe::app
