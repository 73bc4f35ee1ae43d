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

// True when `text` is already a clean relative path of plain names: not empty, no leading,
// trailing or repeated separator, and no "." or ".." element. Cleaning such a text changes
// nothing, and joined onto a clean path it only adds elements, so the join is a plain
// concatenation. Most request paths are of this kind.
bool plainRelative(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.back() == '/') return false;
  std::size_t start = 0;  // where the current element begins
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/') continue;
    std::string_view element = text.substr(start, i - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

ScopedPath ScopedPath::fromRoot(Root, std::string_view text, PathCaps caps) {
  return ScopedPath(Text(std::string_view(abs(text))), caps);
}

std::optional<ScopedPath> ScopedPath::fromBase(const ScopedPath& base, std::string_view text,
                                               PathCaps caps) {
  if (!base.caps_.has(PathCaps::Lookup)) return std::nullopt;
  // join cleans, so a ".." in the text has either removed an element (and may have climbed out,
  // which the prefix test sees) or stayed at the very front of a relative or root path.
  // A ScopedPath's own path is always clean, so only the text may need the cleaning pass.
  Text joined;
  // (The one clean path that is not a prefix to build on is ".", which getcwd's failure
  // leaves as the working directory.)
  if (base.path_ != "." && plainRelative(text)) {
    bool atRoot = base.path_ == "/";
    joined.reserve(base.path_.size() + 1 + text.size());
    joined.append(base.path_);
    if (!atRoot) joined += '/';
    joined.append(text);
  } else {
    std::string cleaned = join(base.path_, text);
    joined.assign(cleaned.data(), cleaned.size());
  }
  if (!inside(base.path_, joined)) return std::nullopt;
  return ScopedPath(std::move(joined), caps & base.caps_);
}

}  // namespace troupe::files
