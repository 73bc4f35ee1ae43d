#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace troupe::net {

/// One IPv4 or IPv6 socket address, laid out as the system's socket address structure so that
/// getsockname, getpeername and getnameinfo read and fill it directly. A new record is all zeros.
class SocketAddress {
 public:
  /// The all-zero record (family 0: neither IPv4 nor IPv6).
  SocketAddress() { std::memset(&storage_, 0, sizeof storage_); }

  /// The address family (AF_INET, AF_INET6, or 0 for an empty record).
  int family() const { return storage_.ss_family; }

  /// The port in host byte order; 0 for a family other than IPv4 or IPv6.
  std::uint16_t port() const {
    if (family() == AF_INET) return ntohs(ipv4()->sin_port);
    if (family() == AF_INET6) return ntohs(ipv6()->sin6_port);
    return 0;
  }

  /// The record as the system's generic address, to be filled or read by socket calls.
  sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage_); }
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }

  /// Room in the record, in bytes: what a call that fills it may write.
  static constexpr socklen_t capacity() { return sizeof(sockaddr_storage); }

  /// The length of the address the family uses (16 for IPv4, 28 for IPv6), or 0 for another.
  socklen_t length() const {
    if (family() == AF_INET) return sizeof(sockaddr_in);
    if (family() == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
  }

  /// The record as an IPv4 address; meaningful only when family() is AF_INET.
  sockaddr_in* ipv4() { return reinterpret_cast<sockaddr_in*>(&storage_); }
  const sockaddr_in* ipv4() const { return reinterpret_cast<const sockaddr_in*>(&storage_); }

  /// The record as an IPv6 address; meaningful only when family() is AF_INET6.
  sockaddr_in6* ipv6() { return reinterpret_cast<sockaddr_in6*>(&storage_); }
  const sockaddr_in6* ipv6() const { return reinterpret_cast<const sockaddr_in6*>(&storage_); }

  /// Byte-wise equality over the family's address length (whole records when neither family).
  friend bool operator==(const SocketAddress& a, const SocketAddress& b) {
    if (a.family() != b.family()) return false;
    socklen_t n = a.length() == 0 ? capacity() : a.length();
    return std::memcmp(&a.storage_, &b.storage_, n) == 0;
  }

 private:
  sockaddr_storage storage_;
};

}  // namespace troupe::net
