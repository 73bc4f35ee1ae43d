#pragma once

#include "net/socket_address.hpp"
#include "runtime/runtime.hpp"

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace troupe::net {

/// A listening TCP socket's descriptor (non-blocking), closed with the object.
class Listener {
 public:
  Listener() = default;
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  /// The descriptor; -1 when closed.
  int fd() const { return fd_; }
  void close();

 private:
  friend std::error_code listen(Listener& listener, const std::string& host,
                                const std::string& service);
  int fd_ = -1;
};

/// Why a host and service could not be resolved for listening: one of the resolver's EAI_
/// codes, or NoSuchPort for an empty service or a port number past 65535.
const std::error_category& resolverCategory();
/// The resolverCategory value of a service that names no port.
inline constexpr int NoSuchPort = 1;  // the resolver's own codes are negative

/// The addresses to listen on for `host` (empty: every local address) and `service`, in the
/// resolver's order; nothing when they cannot be resolved.
std::optional<std::vector<SocketAddress>> resolveForListening(const std::string& host,
                                                              const std::string& service);

/// Opens `listener` on the first resolved address a socket can be made for, non-blocking and with
/// SO_REUSEADDR, binds it and listens with the system's largest backlog. A failed bind or listen fails the
/// whole operation, without trying further addresses; the listener is left closed then.
std::error_code listen(Listener& listener, const std::string& host, const std::string& service);

/// Fills `out` with the local address of `socket`, 0.0.0.0 and :: read as the loopback address.
/// False (and `out` untouched) when the system call fails.
bool localAddress(int socket, SocketAddress& out);

/// Fills `out` with the peer address of `socket`, with the same loopback rule as localAddress.
bool peerAddress(int socket, SocketAddress& out);

/// An address in text: the host (numeric or a looked-up name) and the service (decimal port or
/// its name).
struct AddressText {
  std::string host;
  std::string service;
};

/// The numeric text of an IPv4 or IPv6 address's host, as addressToText gives it without a
/// lookup; nothing for another family. An IPv4 address is written here, without the system's
/// formatted printing, as every connection asks for its peer's.
std::optional<std::string> numericHost(const SocketAddress& address);

/// The text of an IPv4 or IPv6 address; `reverseLookup` allows the host's registered name (this
/// may wait for the resolver), `serviceNames` the service's name. Nothing for another family or
/// when the system cannot convert it.
std::optional<AddressText> addressToText(const SocketAddress& address, bool reverseLookup,
                                         bool serviceNames);

/// Looks up the registered name of `address` without holding the calling worker: the lookup runs
/// on the resolver's own thread and `done` then runs as a message on `replyTo`, with the name (the
/// numeric text when none is registered) or nothing on failure.
void lookUpHostName(const runtime::Executor& replyTo, const SocketAddress& address,
                    std::function<void(std::optional<std::string>)> done);

}  // namespace troupe::net
