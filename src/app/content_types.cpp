/*
 * Picks a content type by comparing a name's last bytes with a small table of endings, folding
 * only ASCII capitals and using no locale.
 */
#include "app/content_types.hpp"

#include <span>
#include <utility>

namespace troupe::app {

namespace {

using TypeTable = std::span<const std::pair<std::string_view, std::string_view>>;

// The type of the first ending in `types` that `name` ends with, in any letter case.
std::string_view typeByEnding(std::string_view name, TypeTable types) {
  for (const auto& [ending, type] : types) {
    if (endsWithFolded(name, ending)) return type;
  }
  return "application/octet-stream";
}

}  // namespace

bool endsWithFolded(std::string_view text, std::string_view ending) {
  // Without this check the subtraction below would wrap and substr would throw.
  if (text.size() < ending.size()) return false;
  std::string_view tail = text.substr(text.size() - ending.size());
  for (std::size_t i = 0; i < ending.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only the text is folded, so a capital in `ending` never matches.
    if (c != ending[i]) return false;
  }
  return true;
}

std::string_view contentTypeFor(std::string_view name) {
  // The returned view outlives this local table because it points into a string literal.
  constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},
      {".txt", "text/plain"},
      {".json", "text/plain"},
      {".js", "application/javascript"},
  };
  return typeByEnding(name, types);
}

}  // namespace troupe::app
