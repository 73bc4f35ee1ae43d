#include "app/shutdown_signals.hpp"

#include <unistd.h>

#include <csignal>

namespace troupe::app {

ShutdownSignals::ShutdownSignals(runtime::Executor executor,
                                 std::shared_ptr<http::HttpServer> server)
    : Actor(executor), server_(std::move(server)) {}

void ShutdownSignals::blockShutdownSignals() {
  runtime::blockSignals({SIGINT, SIGTERM});
}

void ShutdownSignals::onWatch() {
  // The watch holds the watcher; it goes with the runtime's loops when the program has
  // finished.
  signals_.watch(
      executor(), {SIGINT, SIGTERM}, [this](int signal) { onSignal(signal); }, shared_from_this());
}

void ShutdownSignals::onSignal(int signal) {
  if (stopping_) _exit(128 + signal);
  stopping_ = true;
  if (auto server = server_.lock()) server->stop();
}

}  // namespace troupe::app
