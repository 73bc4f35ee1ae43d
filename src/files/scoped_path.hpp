#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "files/path_caps.hpp"
#include "files/root.hpp"

namespace troupe::files {

/// An absolute, cleaned path together with what may be done with it. Immutable; paths derived
/// from one stay inside it.
class ScopedPath {
 public:
  /// abs(text) with `caps`: any path at all, for the holder of the root.
  static ScopedPath fromRoot(Root root, std::string_view text, PathCaps caps);

  /// join(base, text) with the caps both allow; nothing when `base` lacks Lookup or the joined
  /// path is not inside `base`.
  static std::optional<ScopedPath> fromBase(const ScopedPath& base, std::string_view text,
                                            PathCaps caps);

  const std::string& path() const { return path_; }
  PathCaps caps() const { return caps_; }

 private:
  ScopedPath(std::string path, PathCaps caps) : path_(std::move(path)), caps_(caps) {}

  std::string path_;
  PathCaps caps_;
};

}  // namespace troupe::files
