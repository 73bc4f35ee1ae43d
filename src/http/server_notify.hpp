#pragma once

namespace troupe::http {

class HttpServer;

/// What the server reports about its listening socket. Called synchronously in the server's
/// turn; the application's StatusNotifier turns the reports into console lines.
class ServerNotify {
 public:
  virtual ~ServerNotify() = default;

  /// The listening socket is open and its local address recorded.
  virtual void listening(HttpServer& server) = 0;
  /// The listening socket could not be opened.
  virtual void listenFailed(HttpServer& server) = 0;
  /// The listening socket has been closed.
  virtual void serverClosed(HttpServer& server) = 0;
};

}  // namespace troupe::http
