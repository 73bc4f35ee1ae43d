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

// "0.0.0.0:8080", "[::1]:8080": the address as the command line gave it.
std::string hostAndPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

void StatusNotifier::listening(http::HttpServer& server) {
  listened_ = true;
  if (auto text = net::addressToText(server.localAddress(), false, false)) {
    if (anyFreePort(port_)) env_->out->print("Listening on port " + text->service);
    return;
  }
  env_->out->print(std::string("Couldn't get local address."));
  fail();
  server.dispose();
}

// Standard output keeps its one line; the reason goes to standard error, where it cannot
// disturb a script that reads the other.
void StatusNotifier::listenFailed(http::HttpServer& server) {
  env_->out->print(std::string("Failed to listen."));
  if (env_->err) {
    // A listener that was open knows its port, which "0" did not name.
    std::string port = listened_ ? std::to_string(server.localAddress().port()) : port_;
    std::string line = std::string(listened_ ? "troupe: stopped listening on "
                                             : "troupe: cannot listen on ") +
                       hostAndPort(env_->bindAddress, port);
    if (auto why = server.listenError()) line += ": " + why.message();
    env_->err->print(std::move(line));
  }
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
