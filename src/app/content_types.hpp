#pragma once

#include <string_view>

namespace troupe::app {

/// True when `text` ends with `ending` (lower case), the text's letters taken in any case.
bool endsWithFolded(std::string_view text, std::string_view ending);

/// The content type the file handler gives a file named `name`: four endings in any letter case,
/// application/octet-stream for the rest.
std::string_view contentTypeFor(std::string_view name);

}  // namespace troupe::app
