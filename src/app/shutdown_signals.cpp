/*
 * Delivers process signals to the server as calls on the executor given at construction. The
 * hangup flag of blockSignals must agree with whether a hangup action is given later, since each
 * picks the signal set for its own step.
 */
#include "app/shutdown_signals.hpp"

#include <unistd.h>

#include <csignal>

namespace troupe::app {

ShutdownSignals::ShutdownSignals(runtime::Executor executor,
                                 std::shared_ptr<http::HttpServer> server,
                                 std::function<void()> onHangup)
    : Actor(executor), server_(std::move(server)), onHangup_(std::move(onHangup)) {}

void ShutdownSignals::blockSignals(bool hangup) {
  if (hangup) {
    runtime::blockSignals({SIGINT, SIGTERM, SIGHUP});
  } else {
    runtime::blockSignals({SIGINT, SIGTERM});
  }
}

void ShutdownSignals::onWatch() {
  // The watch holds the watcher; it goes with the runtime's loops when the program has
  // finished.
  auto onSignal = [this](int signal) { this->onSignal(signal); };
  if (onHangup_) {
    signals_.watch(executor(), {SIGINT, SIGTERM, SIGHUP}, onSignal, shared_from_this());
  } else {
    signals_.watch(executor(), {SIGINT, SIGTERM}, onSignal, shared_from_this());
  }
}

void ShutdownSignals::onSignal(int signal) {
  if (signal == SIGHUP) {
    onHangup_();
    return;
  }
  // Ends without destructors or exit handlers; a second SIGINT gives status 130.
  if (stopping_) _exit(128 + signal);
  stopping_ = true;
  // Held weakly, so the watch does not prolong the server's life.
  if (auto server = server_.lock()) server->stop();
}

}  // namespace troupe::app
