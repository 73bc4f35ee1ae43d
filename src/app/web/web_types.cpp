/*
 * Maps the ending of a file name to the content type sent for it. The constructor fills the table
 * from the built-in list, then from the text of a system list, then from the overrides: the first
 * entry for an ending stays, except that an override replaces it. Keys have to be lower case,
 * since typeFor folds the ending it looks up; parseOverride therefore lowers an override's ending
 * before the constructor stores it as given.
 */
#include "app/web/web_types.hpp"

#include <fstream>
#include <sstream>

namespace troupe::app::web {

namespace {

constexpr std::string_view unknownType = "application/octet-stream";
// No ending in any table is longer; a longer one is looked up no further.
constexpr std::size_t longestEnding = 32;

// The web's own formats, ahead of the system's list: text types carry their charset, and a few
// the list spells otherwise (JSON source maps, the manifest) are as browsers expect them.
constexpr std::pair<std::string_view, std::string_view> builtIn[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"webmanifest", "application/manifest+json; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"xml", "application/xml; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"svg", "image/svg+xml; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"jxl", "image/jxl"},
    {"ico", "image/x-icon"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
};

// Folds ASCII only, whatever the locale, so bytes of UTF-8 names pass unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

WebTypes::WebTypes(std::string_view mimeTypes, std::span<const Override> overrides) {
  for (const auto& [ending, type] : builtIn) byEnding_.emplace(ending, type);
  // Lines of a type and its endings; "#" starts a comment. The first type named for an ending
  // keeps it, as the list is read top to bottom.
  std::istringstream lines{std::string(mimeTypes)};
  for (std::string line; std::getline(lines, line);) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type;
    // Skips blank lines and those whose first word has no "/", which can't be a type.
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    std::string sent = lowered(type);
    // A line "text/x-c c h" thus gives both endings "text/x-c; charset=utf-8".
    if (startsWith(sent, "text/")) sent += "; charset=utf-8";
    for (std::string ending; words >> ending;) {
      if (ending.size() > longestEnding) continue;
      // emplace leaves an existing key alone, so the list can't change a built-in type.
      byEnding_.emplace(lowered(ending), sent);
    }
  }
  for (const auto& [ending, type] : overrides) byEnding_.insert_or_assign(ending, type);
}

std::shared_ptr<const WebTypes> WebTypes::load(const std::string& mimeTypesPath,
                                               std::span<const Override> overrides) {
  std::ifstream in(mimeTypesPath, std::ios::binary);
  std::ostringstream text;
  // A list that can't be opened leaves the text empty, and the built-in types and overrides still
  // serve.
  if (in) text << in.rdbuf();
  return std::make_shared<const WebTypes>(text.str(), overrides);
}

// The result may point into the table, so it must not outlive this object. Directories are cut off
// first, lest the dot in "v1.2/README" count; "a.tar.gz" is looked up as "gz".
std::string_view WebTypes::typeFor(std::string_view name) const {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return unknownType;
  std::string_view ending = name.substr(dot + 1);
  // This bound also keeps the copy below within `folded`.
  if (ending.empty() || ending.size() > longestEnding) return unknownType;
  char folded[longestEnding];
  for (std::size_t i = 0; i < ending.size(); ++i) folded[i] = lower(ending[i]);
  auto found = byEnding_.find(std::string_view(folded, ending.size()));
  return found == byEnding_.end() ? unknownType : std::string_view(found->second);
}

// Splits at the first "=", so the type may hold more of them: ".TXT=text/plain; charset=ascii"
// gives "txt" and "text/plain; charset=ascii".
std::optional<WebTypes::Override> WebTypes::parseOverride(std::string_view text) {
  auto equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view ending = text.substr(0, equals);
  std::string_view type = text.substr(equals + 1);
  if (!ending.empty() && ending.front() == '.') ending.remove_prefix(1);
  if (ending.empty() || ending.size() > longestEnding) return std::nullopt;
  // An ending such as "tar.gz" could never match, as typeFor looks only past the last dot.
  if (ending.find_first_of("/.") != std::string_view::npos || type.empty()) return std::nullopt;
  // The type goes out as a header value: no byte that could end the line or the field.
  for (char c : type) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below;
    // unsigned, they pass.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
  }
  return Override{lowered(ending), std::string(type)};
}

bool WebTypes::compressible(std::string_view type) {
  // Parameters don't count: "image/svg+xml; charset=utf-8" is judged as "image/svg+xml" and passes
  // by its suffix. Without a ";" find gives npos and the whole text stays.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (startsWith(type, "text/")) return true;
  if (type.ends_with("+json") || type.ends_with("+xml")) return true;
  return type == "application/javascript" || type == "application/json" ||
         type == "application/xml" || type == "application/x-javascript";
}

}  // namespace troupe::app::web
