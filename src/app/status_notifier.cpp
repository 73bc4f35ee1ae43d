#include "app/status_notifier.hpp"

#include "http/http_server.hpp"
#include "net/socket_ops.hpp"

#include <string>

namespace troupe::app {

namespace {

// "0", "00" and so on: the system picks the port, and only the bound address tells which.
bool anyFreePort(const std::string& port) {
  return !port.empty() && port.find_first_not_of('0') == std::string::npos;
}

}  // namespace

void StatusNotifier::listening(http::HttpServer& server) {
  if (auto text = net::addressToText(server.localAddress(), false, false)) {
    if (anyFreePort(port_)) env_->out->print("Listening on port " + text->service);
    return;
  }
  env_->out->print(std::string("Couldn't get local address."));
  fail();
  server.dispose();
}

void StatusNotifier::listenFailed(http::HttpServer&) {
  env_->out->print(std::string("Failed to listen."));
  fail();
}

void StatusNotifier::serverClosed(http::HttpServer&) {
  env_->out->print(std::string("Shutdown."));
}

// A server that never serves is a failed run, whatever ends the process afterwards.
void StatusNotifier::fail() const {
  if (env_->setExitCode) env_->setExitCode(1);
}

}  // namespace troupe::app
