#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace troupe::http {

/// How strictly base64 text is read.
enum class Base64Form {
  /// As clients send it in the wild: blanks and line ends are skipped, and the text ends at the
  /// first "=", whatever follows it.
  Lenient,
  /// The standard form only: whole groups of four letters, with at most two "=" at the end.
  Padded,
};

/// The bytes that `text` encodes in the standard alphabet, or nothing when it is not base64 of
/// that form.
std::optional<std::string> decodeBase64(std::string_view text, Base64Form form);

}  // namespace troupe::http
