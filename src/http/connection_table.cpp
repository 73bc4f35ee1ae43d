#include "http/connection_table.hpp"

#include <cstdint>
#include <utility>

namespace troupe::http {

// Streams are heap objects, so the low bits of their addresses say nothing: the multiply
// spreads the rest over the high bits, which pick the slot.
std::size_t ConnectionTable::home(const net::TcpStream* key) const {
  auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
  std::uint64_t mixed = (bits >> 4) * 0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>(mixed >> 32) & (slots_.size() - 1);
}

void ConnectionTable::insert(const net::TcpStream* key, Entry entry) {
  if ((size_ + 1) * 4 > slots_.size() * 3) resize(slots_.empty() ? MinSlots : slots_.size() * 2);
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    if (slots_[i].key == key) return;
    if (slots_[i].key == nullptr) {
      slots_[i].key = key;
      slots_[i].entry = std::move(entry);
      ++size_;
      return;
    }
  }
}

void ConnectionTable::erase(const net::TcpStream* key) {
  if (slots_.empty()) return;
  std::size_t mask = slots_.size() - 1;
  std::size_t hole = home(key);
  while (slots_[hole].key != key) {
    if (slots_[hole].key == nullptr) return;
    hole = (hole + 1) & mask;
  }
  // Later slots of the same run move up into the hole unless their home lies after it, so
  // that every key stays reachable from its home without markers for removed ones.
  for (std::size_t next = (hole + 1) & mask; slots_[next].key != nullptr;
       next = (next + 1) & mask) {
    std::size_t want = home(slots_[next].key);
    bool staysPut = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
    if (staysPut) continue;
    slots_[hole] = std::move(slots_[next]);
    hole = next;
  }
  slots_[hole] = Slot{};
  --size_;
  // A table that held a burst shrinks once few of it are left.
  if (slots_.size() > MinSlots && size_ * 8 < slots_.size()) resize(slots_.size() / 2);
}

void ConnectionTable::resize(std::size_t count) {
  std::vector<Slot> old(count);
  old.swap(slots_);
  size_ = 0;
  for (Slot& slot : old) {
    if (slot.key != nullptr) insert(slot.key, std::move(slot.entry));
  }
}

}  // namespace troupe::http
