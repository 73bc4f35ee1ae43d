#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/web/basic_auth.hpp"

namespace troupe::app::web {

/// What the command line chose for the web mode beyond its defaults. Immutable once the
/// Environment holding it is built.
struct WebOptions {
  bool followSymlinks = false;  // serve what a link inside the tree points to outside it
  std::optional<std::uint64_t> cacheSeconds;  // --cache: max-age for files, no-cache otherwise
  bool cors = false;            // any origin may read every answer; preflights are answered
  std::string spa;              // the file, relative to the served tree, for page routes
  bool dotfiles = false;        // serve names beginning with "." like any other
  std::shared_ptr<const BasicAuth> auth;  // every request needs these credentials, when set
  bool compress = false;        // text is compressed on the fly for clients that take it
  std::vector<std::pair<std::string, std::string>> types;  // --type: ending (no dot), type

  /// Whether any option differs from the web mode's defaults (they need --web).
  bool any() const {
    return followSymlinks || cacheSeconds || cors || !spa.empty() || dotfiles || auth ||
           compress || !types.empty();
  }
};

}  // namespace troupe::app::web
