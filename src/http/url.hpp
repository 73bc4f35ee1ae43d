#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace troupe::http {

/// A URL or request target split into its components, kept exactly as written: percent escapes
/// are checked by isValid but never decoded.
struct Url {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::string query;
  std::string fragment;

  /// Splits `text` into components; fails only on an unusable port.
  static std::optional<Url> parse(std::string_view text);

  /// True when every component keeps to its character rules.
  bool isValid() const;

  /// parse, then isValid: what a request line's target must pass.
  static std::optional<Url> validated(std::string_view text);

  /// validated in place, for a target already held as the path of an otherwise empty `url`:
  /// true with `url` made what validated makes of the target, false with `url` as it was when
  /// the target does not pass.
  static bool validate(Url& url);

  friend bool operator==(const Url&, const Url&) = default;
};

}  // namespace troupe::http
