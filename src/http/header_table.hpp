#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

  /// Stores a copy of `value` under a copy of `name`, which must not be stored yet; the texts are
  /// made in place, for a reader that holds them as views.
  std::string& add(std::string_view name, std::string_view value) {
    return entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                                 std::forward_as_tuple(value))
        .second;
  }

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
