#include "app/web/validators.hpp"

#include <charconv>
#include <ctime>

#include "app/web/http_date.hpp"

namespace troupe::app::web {

namespace {

// If-None-Match holds `tag` or "*"; compared weakly, as a GET or HEAD condition is.
bool noneMatchHolds(std::string_view list, std::string_view tag) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
  }
  return false;
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Validators Validators::of(const files::File& file) {
  auto nanos = static_cast<std::uint64_t>(file.statModifiedSeconds()) * 1'000'000'000u +
               static_cast<std::uint64_t>(file.statModifiedNanos());
  // Laid out in place, as it is made for every file answered.
  char text[3 * 17 + 4];
  char* at = text;
  *at++ = '"';
  for (std::uint64_t part : {file.statInode(), file.statSize(), nanos}) {
    if (at != text + 1) *at++ = '-';
    at = std::to_chars(at, text + sizeof text, part, 16).ptr;
  }
  *at++ = '"';
  return Validators{std::string(text, at), file.statModifiedSeconds()};
}

bool Validators::unchanged(const http::HttpMessage& request) const {
  if (auto noneMatch = request.headerAnyCase("If-None-Match")) {
    return noneMatchHolds(*noneMatch, tag);
  }
  if (auto since = request.headerAnyCase("If-Modified-Since")) {
    auto date = parseHttpDate(trimmed(*since));
    return date && modified <= *date;
  }
  return false;
}

bool Validators::rangeApplies(const http::HttpMessage& request) const {
  auto ifRange = request.headerAnyCase("If-Range");
  if (!ifRange) return true;
  std::string_view value = trimmed(*ifRange);
  if (value.starts_with("W/")) return false;
  if (value.starts_with("\"")) return value == tag;
  // A date names one version only when the file cannot have changed again within the same
  // second after it was sent: its modification time is a whole second before now, the Date
  // of this answer. Else, like a weak tag, it never matches.
  auto date = parseHttpDate(value);
  return date && *date == modified && modified < static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace troupe::app::web
