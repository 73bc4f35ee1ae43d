#pragma once

#include <string>
#include <string_view>

namespace troupe::app {

/// A link that a browser sends back byte for byte: unreserved bytes and the "/" between segments
/// stay, every other byte becomes %XX, so names with spaces, "%", "?", "#" or UTF-8 survive.
std::string linkEncoded(std::string_view text);

/// linkEncoded, appended to `out`.
void appendLinkEncoded(std::string& out, std::string_view text);

/// Appends `text` to a page with the five markup bytes escaped, so a name never becomes markup.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace troupe::app
