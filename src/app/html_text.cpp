#include "app/html_text.hpp"

namespace troupe::app {

std::string linkEncoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendLinkEncoded(out, text);
  return out;
}

// The bytes that stay go in runs, as most names are nothing but such bytes.
void appendLinkEncoded(std::string& out, std::string_view text) {
  constexpr char digits[] = "0123456789ABCDEF";
  auto keep = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
  };
  std::size_t run = 0;  // where the current run of kept bytes began
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (keep(text[i])) continue;
    out.append(text, run, i - run);
    auto byte = static_cast<unsigned char>(text[i]);
    char escape[3] = {'%', digits[byte >> 4], digits[byte & 0xF]};
    out.append(escape, 3);
    run = i + 1;
  }
  out.append(text, run);
}

// Plain runs of the text go in whole.
void appendHtmlEscaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        continue;
    }
    out.append(text, run, i - run);
    out.append(entity);
    run = i + 1;
  }
  out.append(text, run);
}

}  // namespace troupe::app
