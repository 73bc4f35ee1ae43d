#include "http/url.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace troupe::http {

namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Value of `c` as a digit of any base up to 16, or 16 when it is none.
unsigned digitValue(char c) {
  if (isDigit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

bool isHexDigit(char c) {
  return digitValue(c) < 16;
}

// Reads a whole port text: decimal, or hex/binary after a 0x/0b prefix, "_" ignored.
std::optional<std::uint16_t> readPort(std::string_view text) {
  unsigned base = 10;
  if (text.size() >= 3 && text[0] == '0') {
    if (text[1] == 'x' || text[1] == 'X') base = 16;
    if (text[1] == 'b' || text[1] == 'B') base = 2;
    if (base != 10) text.remove_prefix(2);
  }
  std::uint32_t value = 0;
  bool anyDigit = false;
  for (char c : text) {
    if (c == '_') continue;
    unsigned d = digitValue(c);
    if (d >= base) return std::nullopt;
    value = value * base + d;
    // Stop before the accumulator could wrap; any value past 65535 fails anyway.
    if (value > 65535) return std::nullopt;
    anyDigit = true;
  }
  if (!anyDigit) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

// The extra bytes, beyond the unreserved and sub-delimiter set, that one component allows.
enum class Part { UserOrHost, Password, Path, QueryOrFragment };

constexpr bool allowedByRule(Part part, char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  constexpr std::string_view everywhere = "-._~!$&'()*+,;=";
  if (everywhere.find(c) != npos) return true;
  switch (part) {
    case Part::UserOrHost:
      return false;
    case Part::Password:
      return c == ':';
    case Part::Path:
      return c == ':' || c == '@' || c == '/';
    case Part::QueryOrFragment:
      return c == ':' || c == '@' || c == '/' || c == '?';
  }
  return false;
}

// The rules above as one table, a bit per part for each byte: every byte of every request
// target is looked up here.
constexpr std::array<std::uint8_t, 256> allowedTable = [] {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    for (Part part : {Part::UserOrHost, Part::Password, Part::Path, Part::QueryOrFragment}) {
      if (allowedByRule(part, static_cast<char>(b))) {
        table[static_cast<std::size_t>(b)] |= static_cast<std::uint8_t>(1u << static_cast<int>(part));
      }
    }
  }
  return table;
}();

bool allowedIn(Part part, char c) {
  return (allowedTable[static_cast<unsigned char>(c)] >> static_cast<int>(part)) & 1u;
}

bool validComponent(std::string_view text, Part part) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!allowedIn(part, c)) return false;
  }
  return true;
}

bool validScheme(std::string_view scheme) {
  for (char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// An address literal: "[" hex digits, "." and ":" "]".
bool validHostLiteral(std::string_view host) {
  if (host.size() < 2 || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2)) {
    if (!isHexDigit(c) && c != '.' && c != ':') return false;
  }
  return true;
}

// Checks the part of `text` from `from` that `part`'s rules allow, up to the first of the bytes
// in `stops` or the end, and returns where it ended; npos when a byte breaks the rules. Escapes
// are whole within it, as no hex digit is a stop.
std::size_t scanComponent(std::string_view text, std::size_t from, Part part, char stop1,
                          char stop2) {
  std::size_t i = from;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == stop1 || c == stop2) return i;
    if (c == '%') {
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
        return npos;
      }
      i += 2;
      continue;
    }
    if (!allowedIn(part, c)) return npos;
  }
  return i;
}

// Nearly every target is a path with perhaps a query: no scheme, no authority (which "//"
// would begin), so no port.
bool startsAsPath(std::string_view text) {
  return !text.empty() && text[0] == '/' && !text.starts_with("//");
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  // Built where it is returned (one return of one object), as every request target is parsed:
  // no component is moved on the way out.
  std::optional<Url> result(std::in_place);
  Url& url = *result;
  std::size_t pos = 0;

  std::size_t colon = text.find_first_of(":#/?");
  if (colon != npos && text[colon] == ':') {
    url.scheme = std::string(text.substr(0, colon));
    pos = colon + 1;
  }

  std::string_view authority;
  if (text.substr(pos, 2) == "//") {
    std::size_t start = pos + 2;
    std::size_t end = text.find_first_of("/?#", start);
    if (end == npos) end = text.size();
    authority = text.substr(start, end - start);
    pos = end;
  }

  std::size_t pathEnd = text.find_first_of("?#", pos);
  if (pathEnd == npos) pathEnd = text.size();
  url.path = std::string(text.substr(pos, pathEnd - pos));
  pos = pathEnd;

  if (pos < text.size() && text[pos] == '?') {
    std::size_t queryEnd = text.find('#', pos + 1);
    if (queryEnd == npos) queryEnd = text.size();
    url.query = std::string(text.substr(pos + 1, queryEnd - pos - 1));
    pos = queryEnd;
  }
  if (pos < text.size() && text[pos] == '#') url.fragment = std::string(text.substr(pos + 1));
  if (url.path.empty()) url.path = "/";

  // An "@" that ends the authority has no host after it, so it is taken for part of the host.
  std::string_view userInfo;
  std::string_view hostPart = authority;
  std::size_t at = authority.find('@');
  if (at != npos) {
    if (at + 1 < authority.size()) {
      userInfo = authority.substr(0, at);
      hostPart = authority.substr(at + 1);
    } else {
      hostPart = authority.substr(0, at);
    }
  }

  std::size_t userColon = userInfo.find(':');
  url.user = std::string(userInfo.substr(0, userColon));
  if (userColon != npos) url.password = std::string(userInfo.substr(userColon + 1));

  // In an address literal the colons inside the brackets belong to the host.
  std::size_t portColon = npos;
  if (!hostPart.empty() && hostPart.front() == '[') {
    std::size_t close = hostPart.find(']');
    if (close != npos) portColon = hostPart.find(':', close);
  } else {
    portColon = hostPart.find(':');
  }
  url.host = std::string(hostPart.substr(0, portColon));
  std::string_view portText;
  if (portColon != npos) portText = hostPart.substr(portColon + 1);

  if (portText.empty()) {
    url.port = defaultPort(url.scheme);
  } else if (auto port = readPort(portText)) {
    url.port = *port;
  } else {
    result.reset();
  }
  return result;
}

bool Url::isValid() const {
  if (!validScheme(scheme)) return false;
  if (!validComponent(user, Part::UserOrHost)) return false;
  if (!validComponent(password, Part::Password)) return false;
  if (!host.empty() && host.front() == '[') {
    if (!validHostLiteral(host)) return false;
  } else if (!validComponent(host, Part::UserOrHost)) {
    return false;
  }
  return validComponent(path, Part::Path) && validComponent(query, Part::QueryOrFragment) &&
         validComponent(fragment, Part::QueryOrFragment);
}

bool Url::validate(Url& url) {
  // A target that is all path is its own result: nothing is made or moved.
  std::string_view text = url.path;
  if (startsAsPath(text) && scanComponent(text, 0, Part::Path, '?', '#') == text.size()) {
    return true;
  }
  std::optional<Url> made = validated(text);
  if (!made) return false;
  url = std::move(*made);
  return true;
}

std::optional<Url> Url::validated(std::string_view text) {
  // A target that starts as a path is split and checked in one pass over it, to the result the
  // general reading below gives.
  if (startsAsPath(text)) {
    std::optional<Url> result;
    std::size_t pathEnd = scanComponent(text, 0, Part::Path, '?', '#');
    if (pathEnd == npos) return result;
    std::size_t queryEnd = pathEnd;
    if (pathEnd < text.size() && text[pathEnd] == '?') {
      queryEnd = scanComponent(text, pathEnd + 1, Part::QueryOrFragment, '#', '#');
      if (queryEnd == npos) return result;
    }
    std::size_t fragmentEnd = queryEnd;
    if (queryEnd < text.size()) {
      // No stop byte is allowed in a fragment: '#' is not, and '?' never stops one.
      fragmentEnd = scanComponent(text, queryEnd + 1, Part::QueryOrFragment, '#', '#');
      if (fragmentEnd != text.size()) return result;
    }
    Url& url = result.emplace();
    url.path = text.substr(0, pathEnd);
    if (pathEnd < queryEnd) url.query = text.substr(pathEnd + 1, queryEnd - pathEnd - 1);
    if (queryEnd < text.size()) url.fragment = text.substr(queryEnd + 1);
    return result;
  }
  std::optional<Url> url = parse(text);
  if (url && !url->isValid()) url.reset();
  return url;
}

}  // namespace troupe::http
