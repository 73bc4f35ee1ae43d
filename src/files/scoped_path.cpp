#include "files/scoped_path.hpp"

#include "files/path_ops.hpp"

namespace troupe::files {

namespace {

// True when `path` is `base` itself or lies beneath it. Both are cleaned, so the prefix must
// only end at an element boundary: /srv2 does not lie beneath /srv, everything lies beneath /.
bool inside(std::string_view base, std::string_view path) {
  if (path == base) return true;
  if (base.empty() || !path.starts_with(base)) return false;
  return base.back() == '/' || path[base.size()] == '/';
}

}  // namespace

ScopedPath ScopedPath::fromRoot(Root, std::string_view text, PathCaps caps) {
  return ScopedPath(abs(text), caps);
}

std::optional<ScopedPath> ScopedPath::fromBase(const ScopedPath& base, std::string_view text,
                                               PathCaps caps) {
  if (!base.caps_.has(PathCaps::Lookup)) return std::nullopt;
  // join cleans, so a ".." in the text has either removed an element (and may have climbed out,
  // which the prefix test sees) or stayed at the very front of a relative or root path.
  std::string joined = join(base.path_, text);
  if (!inside(base.path_, joined)) return std::nullopt;
  return ScopedPath(std::move(joined), caps & base.caps_);
}

}  // namespace troupe::files
