#pragma once

#include "net/socket_address.hpp"
#include "runtime/runtime.hpp"

#include <asio/ip/tcp.hpp>

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace troupe::net {

/// A connected TCP socket whose completions run on one worker context.
using Socket = asio::basic_stream_socket<asio::ip::tcp, runtime::Executor>;

/// A listening TCP socket whose completions run on one worker context.
using Listener = asio::basic_socket_acceptor<asio::ip::tcp, runtime::Executor>;

/// For a socket just taken by accept4 with SOCK_NONBLOCK and assigned to `socket`: tells the
/// socket object what is already true, so that it neither switches the mode again with a system
/// call nor, at close, removes the descriptor from the reactor's epoll set one call before the
/// close does the same (it does that for any descriptor it did not open itself, in case another
/// copy of it keeps it registered; a freshly accepted one has no other copy).
void adoptAccepted(Socket& socket);

/// Why a host and service could not be resolved for listening: one of the resolver's EAI_
/// codes, or NoSuchPort for an empty service or a port number past 65535.
const std::error_category& resolverCategory();
/// The resolverCategory value of a service that names no port.
inline constexpr int NoSuchPort = 1;  // the resolver's own codes are negative

/// The addresses to listen on for `host` (empty: every local address) and `service`, in the
/// resolver's order; nothing when they cannot be resolved.
std::optional<std::vector<SocketAddress>> resolveForListening(const std::string& host,
                                                              const std::string& service);

/// Opens `listener` on the first resolved address a socket can be made for, with SO_REUSEADDR,
/// binds it and listens with the system's largest backlog. A failed bind or listen fails the
/// whole operation, without trying further addresses; the listener is left closed then. An
/// address that cannot be resolved fails with a resolverCategory code.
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
