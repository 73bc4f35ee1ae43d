#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "files/path_caps.hpp"
#include "files/root.hpp"
#include "runtime/message_pool.hpp"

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

  /// The path's text. A NUL follows it, so its data() may go to the system as it is.
  std::string_view path() const { return path_; }
  PathCaps caps() const { return caps_; }

 private:
  // A path is made for nearly every request and let go of with it, on the worker that answers
  // it: its text comes from that worker's pool.
  using Text = std::basic_string<char, std::char_traits<char>, runtime::PoolAllocator<char>>;

  ScopedPath(Text path, PathCaps caps) : path_(std::move(path)), caps_(caps) {}

  Text path_;
  PathCaps caps_;
};

}  // namespace troupe::files
