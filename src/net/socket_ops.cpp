#include "net/socket_ops.hpp"

#include "net/name_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <memory>

namespace troupe::net {

namespace {

// An address obtained from the system names the host itself when it is the wildcard; callers
// that want an address to connect to or to print get the loopback address instead.
void applyLoopbackRule(SocketAddress& address) {
  if (address.family() == AF_INET) {
    if (address.ipv4()->sin_addr.s_addr == htonl(INADDR_ANY)) {
      address.ipv4()->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return;
  }
  if (address.family() == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&address.ipv6()->sin6_addr)) {
    address.ipv6()->sin6_addr = in6addr_loopback;
  }
}

std::error_code lastError() {
  return std::error_code(errno, std::system_category());
}

bool isWildcardV6(const SocketAddress& address) {
  return address.family() == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&address.ipv6()->sin6_addr);
}

template <class Query>
bool queryAddress(Query query, int socket, SocketAddress& out) {
  SocketAddress filled;
  socklen_t length = SocketAddress::capacity();
  if (query(socket, filled.data(), &length) != 0) return false;
  applyLoopbackRule(filled);
  out = filled;
  return true;
}

// A service made only of digits is a port number, and the resolver would keep just its low 16
// bits (70000 would listen on 4464); an empty service names no port at all.
bool portOutOfRange(const std::string& service) {
  if (service.empty()) return true;
  unsigned long port = 0;
  for (char c : service) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return true;
  }
  return false;
}

class ResolverCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolver"; }
  std::string message(int code) const override {
    if (code == NoSuchPort) return "not a port number from 0 to 65535";
    // The resolver's own text for this one speaks of socket types.
    if (code == EAI_SERVICE) return "not a port number or a known service name";
    return gai_strerror(code);
  }
};

// The addresses for `host` and `service` into `out`, or why there are none.
std::error_code resolve(const std::string& host, const std::string& service,
                        std::vector<SocketAddress>& out) {
  if (portOutOfRange(service)) return {NoSuchPort, resolverCategory()};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
  // A numeric address is taken as given: the address-configuration filter would refuse "::1"
  // on a host whose only IPv6 address is the loopback one.
  in6_addr numeric{};
  if (!host.empty() && (inet_pton(AF_INET, host.c_str(), &numeric) == 1 ||
                        inet_pton(AF_INET6, host.c_str(), &numeric) == 1)) {
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  }
  addrinfo* found = nullptr;
  const char* node = host.empty() ? nullptr : host.c_str();
  if (int failed = getaddrinfo(node, service.c_str(), &hints, &found); failed != 0) {
    return {failed, resolverCategory()};
  }
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > SocketAddress::capacity()) continue;
    SocketAddress address;
    std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
    // Only the families a listener can use; anything else would fail at socket creation anyway.
    if (address.length() != 0) out.push_back(address);
  }
  freeaddrinfo(found);
  return {};
}

}  // namespace

const std::error_category& resolverCategory() {
  static const ResolverCategory category;
  return category;
}

std::optional<std::vector<SocketAddress>> resolveForListening(const std::string& host,
                                                              const std::string& service) {
  std::vector<SocketAddress> addresses;
  if (resolve(host, service, addresses)) return std::nullopt;
  return addresses;
}

void Listener::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

std::error_code listen(Listener& listener, const std::string& host, const std::string& service) {
  listener.close();
  std::vector<SocketAddress> addresses;
  std::error_code ec = resolve(host, service, addresses);
  if (ec) return ec;
  ec = std::make_error_code(std::errc::address_not_available);
  for (const SocketAddress& address : addresses) {
    // Only a socket that cannot be made moves on to the next address.
    int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec = lastError();
      continue;
    }
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      ec = lastError();
      ::close(fd);
      continue;
    }
    // The IPv6 wildcard takes IPv4 peers too, whatever the system's default.
    if (isWildcardV6(address)) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, address.data(), address.length()) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ec = lastError();
      ::close(fd);
      return ec;
    }
    listener.fd_ = fd;
    return {};
  }
  return ec;
}

bool localAddress(int socket, SocketAddress& out) {
  return queryAddress(::getsockname, socket, out);
}

bool peerAddress(int socket, SocketAddress& out) {
  return queryAddress(::getpeername, socket, out);
}

std::optional<AddressText> addressToText(const SocketAddress& address, bool reverseLookup,
                                         bool serviceNames) {
  socklen_t length = address.length();
  if (length == 0) return std::nullopt;
  char host[1025];
  char service[32];
  int flags = (reverseLookup ? 0 : NI_NUMERICHOST) | (serviceNames ? 0 : NI_NUMERICSERV);
  if (getnameinfo(address.data(), length, host, sizeof host, service, sizeof service, flags) != 0) {
    return std::nullopt;
  }
  return AddressText{host, service};
}

std::optional<std::string> numericHost(const SocketAddress& address) {
  if (address.family() != AF_INET) {
    auto text = addressToText(address, false, false);
    if (!text) return std::nullopt;
    return std::move(text->host);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address.ipv4()->sin_addr.s_addr);
  char text[16];  // "255.255.255.255"
  char* out = text;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *out++ = '.';
    unsigned b = bytes[i];
    if (b >= 100) *out++ = static_cast<char>('0' + b / 100);
    if (b >= 10) *out++ = static_cast<char>('0' + b / 10 % 10);
    *out++ = static_cast<char>('0' + b % 10);
  }
  return std::string(text, out);
}

void lookUpHostName(const runtime::Executor& replyTo, const SocketAddress& address,
                    std::function<void(std::optional<std::string>)> done) {
  NameLookup::instance().lookUp(replyTo, address, std::move(done));
}

}  // namespace troupe::net
