#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/message_pool.hpp"

namespace troupe::http {

/// Header names to values, names compared as exact bytes. Iterates in the order names were first
/// stored; messages hold few headers, so a flat list beats hashing.
class HeaderTable {
 public:
  using Entry = std::pair<std::string, std::string>;

  /// Stores `value` under `name`, replacing any value; returns the value it replaced.
  std::optional<std::string> insert(std::string name, std::string value);

  /// Room for `count` entries, for a builder that knows how many it will store.
  void reserve(std::size_t count) { entries_.reserve(count); }

  /// The value stored under exactly `name`, or null.
  const std::string* find(std::string_view name) const;
  std::string* find(std::string_view name);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  // Each message's table is made and let go of on the worker that handles it.
  std::vector<Entry, runtime::PoolAllocator<Entry>> entries_;
};

}  // namespace troupe::http
