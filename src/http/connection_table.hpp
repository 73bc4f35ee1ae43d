#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "http/connection_session.hpp"

namespace troupe::net {
class TcpStream;
}  // namespace troupe::net

namespace troupe::http {

/// The server's set of open connections, keyed by their stream's address: one flat array with
/// open addressing, so that registering a connection costs no allocation of its own and an
/// idle connection's share is one slot. It grows with the connections and shrinks again once
/// most have gone, so a burst leaves no large array behind. Used in the server's turns only.
class ConnectionTable {
 public:
  /// What the server keeps of a connection: send-only references, which keep its memory (and so
  /// the key) from being reused until it is erased, but not the connection alive.
  struct Entry {
    std::weak_ptr<net::TcpStream> connection;
    std::weak_ptr<ConnectionSession> session;
  };

  /// Fewest slots held once any connection has been added.
  static constexpr std::size_t MinSlots = 16;

  /// Adds `key` with `entry`; a key already present keeps its first entry.
  void insert(const net::TcpStream* key, Entry entry);
  /// Removes `key`, if present.
  void erase(const net::TcpStream* key);
  /// Connections held.
  std::size_t size() const { return size_; }
  /// Slots the array holds (for its bounds).
  std::size_t slots() const { return slots_.size(); }

  /// Calls `f(entry)` for every connection held; `f` must not add or remove any.
  template <class F>
  void forEach(F&& f) {
    for (Slot& slot : slots_) {
      if (slot.key != nullptr) f(slot.entry);
    }
  }

 private:
  struct Slot {
    const net::TcpStream* key = nullptr;
    Entry entry;
  };

  std::size_t home(const net::TcpStream* key) const;
  void resize(std::size_t count);

  std::vector<Slot> slots_;  // empty, or a power of two of them, at most three quarters in use
  std::size_t size_ = 0;
};

}  // namespace troupe::http
