#include "app/status_notifier.hpp"

#include "http/http_server.hpp"
#include "net/socket_ops.hpp"

#include <string>

namespace troupe::app {

void StatusNotifier::listening(http::HttpServer& server) {
  if (net::addressToText(server.localAddress(), false, false)) return;
  env_->out->print(std::string("Couldn't get local address."));
  server.dispose();
}

void StatusNotifier::listenFailed(http::HttpServer&) {
  env_->out->print(std::string("Failed to listen."));
}

void StatusNotifier::serverClosed(http::HttpServer&) {
  env_->out->print(std::string("Shutdown."));
}

}  // namespace troupe::app
