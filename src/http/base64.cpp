/*
 * Decodes base64 by shifting six bits per letter into an accumulator and emitting a byte once
 * eight are held; the form decides how blanks and "=" are treated.
 */
#include "http/base64.hpp"

#include <cstdint>

namespace troupe::http {

namespace {

// Value of a letter of the standard alphabet, or -1.
int letterValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text, Base64Form form) {
  if (form == Base64Form::Padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // A third "=" stays in the text and fails the letter lookup below.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
      ++padding;
    }
    text.remove_suffix(padding);
  }
  std::string out;
  // The extra 2 covers a partial last group: 7 letters reserve 3 + 2 = 5 bytes.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    if (form == Base64Form::Lenient) {
      if (c == '=') break;
      if (blank(c)) continue;
    }
    int value = letterValue(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      // For "TW", 19 and 22 make 1238 in 12 bits; the upper eight give 77, "M", and four stay
      // held.
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
      bits &= (1u << held) - 1;
    }
  }
  return out;
}

}  // namespace troupe::http
