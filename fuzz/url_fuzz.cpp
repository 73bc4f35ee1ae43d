// Any text given to the URL parser: it may refuse, never crash, and what it accepts keeps to the
// component rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/url.hpp"

namespace {

using troupe::http::Url;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes that no component allows, delimiters or not.
constexpr std::string_view never = "\"<>\\^`{|}[]#";

// Printable ASCII only, none of `never` or `banned`, and each "%" begins two hex digits.
bool keepsToRules(std::string_view text, std::string_view banned = {}) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c <= ' ' || c >= 127) return false;
    if (never.find(c) != never.npos || banned.find(c) != banned.npos) return false;
    if (c == '%' && !(i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = Url::parse(text);
  auto valid = Url::validated(text);
  check(valid.has_value() == (url && url->isValid()));
  if (!url) return 0;
  check(!url->path.empty() && url->path.find_first_of("?#") == std::string::npos);
  check(url->query.find('#') == std::string::npos);

  // Without scheme or authority nothing is lost or invented: path, query and fragment give back
  // the text, less the "/" that stands in for an empty path.
  std::size_t first = text.find_first_of(":/?#");
  if ((first == text.npos || text[first] != ':') && !text.starts_with("//")) {
    check(url->user.empty() && url->password.empty() && url->host.empty() && url->port == 0);
    std::size_t hash = text.find('#');
    std::string rebuilt = url->path;
    if (text.substr(0, hash).find('?') != text.npos) rebuilt += '?' + url->query;
    if (hash != text.npos) rebuilt += '#' + url->fragment;
    check(rebuilt == text || rebuilt == "/" + std::string(text));
  }

  if (!valid) return 0;
  check(*valid == *url);
  for (char c : url->scheme) check(isAlnum(c) || c == '+' || c == '-' || c == '.');
  check(keepsToRules(url->user, ":@/?") && keepsToRules(url->password, "@/?"));
  check(keepsToRules(url->path, "?") && keepsToRules(url->query) && keepsToRules(url->fragment));
  if (!url->host.starts_with('[')) {
    check(keepsToRules(url->host, ":@/?"));
    return 0;
  }
  check(url->host.size() >= 2 && url->host.back() == ']');
  for (char c : url->host.substr(1, url->host.size() - 2)) check(isHex(c) || c == '.' || c == ':');
  return 0;
}
