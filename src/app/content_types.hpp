#pragma once

#include <string_view>

namespace troupe::app {

/// True when `text` ends with `ending` (lower case), the text's letters taken in any case.
bool endsWithFolded(std::string_view text, std::string_view ending);

/// The content type the web handler gives a file named `name`: the common web types by their
/// ending in any letter case, text types with their charset, application/octet-stream for the
/// rest.
std::string_view webContentType(std::string_view name);

}  // namespace troupe::app
