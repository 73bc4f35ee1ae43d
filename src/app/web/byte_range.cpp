/*
 * Turns the text of a Range header and a body's size into one slice of that body. parse checks the
 * unit and turns lists away, then parseOne splits the single range at its dash and fits it to the
 * size. Malformed text yields Whole, while a well-formed range that selects no byte yields
 * Unsatisfiable.
 */
#include "app/web/byte_range.hpp"

#include <charconv>
#include <optional>

namespace troupe::app::web {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only: no sign, no spaces; nothing on overflow.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

ByteRange ByteRange::parse(std::string_view value, std::uint64_t size) {
  ByteRange whole;
  value = trimmed(value);
  constexpr std::string_view unit = "bytes=";
  // Also keeps value[i] below in bounds; a bare "bytes=" asks for the whole.
  if (value.size() <= unit.size()) return whole;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != unit[i]) return whole;
  }
  std::string_view ranges = trimmed(value.substr(unit.size()));
  // Several ranges are the business of RangeSet.
  if (ranges.find(',') != std::string_view::npos) return whole;
  return parseOne(ranges, size);
}

ByteRange ByteRange::parseOne(std::string_view range, std::uint64_t size) {
  ByteRange whole;
  // Only the first dash splits, so in "1-2-3" the rest, "2-3", fails as a number.
  std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view firstText = trimmed(range.substr(0, dash));
  std::string_view lastText = trimmed(range.substr(dash + 1));

  ByteRange unsatisfiable{Kind::Unsatisfiable, 0, 0};
  if (firstText.empty()) {
    // A suffix: the last n bytes, or all of them when n is larger.
    auto n = number(lastText);
    if (!n) return whole;
    if (*n == 0 || size == 0) return unsatisfiable;
    std::uint64_t length = *n < size ? *n : size;
    return {Kind::Part, size - length, length};
  }
  auto first = number(firstText);
  if (!first) return whole;
  // An empty body has no last position, and size - 1 would wrap around.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    auto given = number(lastText);
    // Checked before the size, so "9-5" is malformed, not unsatisfiable, however short the body.
    if (!given || *given < *first) return whole;
    if (*given < last) last = *given;
  }
  if (*first >= size) return unsatisfiable;
  // Both ends are inclusive: "90-200" of 100 bytes has last cut to 99, giving length 10.
  return {Kind::Part, *first, last - *first + 1};
}

}  // namespace troupe::app::web
