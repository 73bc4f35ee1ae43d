/*
 * Inserting and finding both scan one vector from the front and stop at the first match; insert
 * appends only when there is none.
 */
#include "http/header_table.hpp"

namespace troupe::http {

std::optional<std::string> HeaderTable::insert(std::string name, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first != name) continue;
    // A replaced value keeps the entry's place, so iteration stays in first-insertion order.
    std::string previous = std::move(entry.second);
    entry.second = std::move(value);
    return previous;
  }
  // Growing the vector can move its entries, so a pointer find returned earlier may dangle after
  // this.
  entries_.emplace_back(std::move(name), std::move(value));
  // Tells a new name from a replaced empty value, which returns an empty string.
  return std::nullopt;
}

const std::string* HeaderTable::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

std::string* HeaderTable::find(std::string_view name) {
  for (auto& entry : entries_) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

}  // namespace troupe::http
