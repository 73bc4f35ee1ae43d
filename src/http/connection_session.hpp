#pragma once

namespace troupe::http {

/// What the server asks of the session that answers one connection, whatever protocol that
/// connection speaks. Every operation is an asynchronous message to the session's actor.
class ConnectionSession {
 public:
  virtual ~ConnectionSession() = default;

  /// The server is stopping: take no further request, finish those already taken, then close.
  virtual void serverStopping() = 0;
};

}  // namespace troupe::http
