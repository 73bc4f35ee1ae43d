/*
 * Turns a Range header and a size into the ranges to send. The value is cut at its commas,
 * ByteRange::parseOne judges each element, and the satisfiable ones are sorted by start so that
 * one pass can merge them. Input that fits no rule returns the untouched default set, whose kind
 * is Whole.
 */
#include "app/web/range_set.hpp"

#include <algorithm>

namespace troupe::app::web {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The unit matches in either ASCII case; `rest` is set only on success, so "Bytes=0-4" leaves
// "0-4".
bool unitIsBytes(std::string_view value, std::string_view& rest) {
  constexpr std::string_view unit = "bytes=";
  if (value.size() < unit.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != unit[i]) return false;
  }
  rest = value.substr(unit.size());
  return true;
}

}  // namespace

RangeSet RangeSet::parse(std::string_view value, std::uint64_t size) {
  RangeSet whole;
  std::string_view list;
  if (!unitIsBytes(trimmed(value), list)) return whole;
  RangeSet set;
  std::size_t count = 0;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view one = trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Empty elements of a list are allowed and mean nothing.
    if (one.empty()) continue;
    // Counted before parsing, so ranges that select nothing use up the limit too.
    if (++count > mostRanges) return whole;
    ByteRange range = ByteRange::parseOne(one, size);
    if (range.kind == ByteRange::Kind::Whole) return whole;
    if (range.kind == ByteRange::Kind::Part) set.parts.push_back(range);
  }
  if (count == 0) return whole;
  if (set.parts.empty()) {
    set.kind = Kind::Unsatisfiable;
    return set;
  }
  std::sort(set.parts.begin(), set.parts.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::vector<ByteRange> merged;
  merged.reserve(set.parts.size());
  for (const ByteRange& range : set.parts) {
    // The sum is the first byte past the last range, so touching ranges merge: 0-4 and 5-9 give 5
    // <= 0 + 5, hence one range of length 10.
    if (!merged.empty() && range.first <= merged.back().first + merged.back().length) {
      ByteRange& last = merged.back();
      // The larger end wins, as a range may lie wholly inside the one before it.
      std::uint64_t end = std::max(last.first + last.length, range.first + range.length);
      last.length = end - last.first;
      continue;
    }
    merged.push_back(range);
  }
  std::uint64_t covered = 0;
  for (const ByteRange& range : merged) covered += range.length;
  // Of 1000 bytes, 0-299 and 400-699 cover 600, over 500, and give the whole; a single range of
  // 900 stays a part.
  if (merged.size() > 1 && covered > size / 2) return whole;
  set.parts = std::move(merged);
  set.kind = Kind::Parts;
  return set;
}

}  // namespace troupe::app::web
