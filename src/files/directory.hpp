#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_info.hpp"
#include "files/scoped_path.hpp"

namespace troupe::files {

/// A directory that passed open's checks. Holds no system handle: each listing opens and closes
/// its own.
class Directory {
 public:
  /// The directory at `path`; nothing when it lacks Read, cannot be examined or is no directory.
  static std::optional<Directory> open(const ScopedPath& path);

  /// The names inside, in the order the system gives them, without "." and ".."; nothing when
  /// the path lacks Read or the listing cannot be started or fails part way.
  std::optional<std::vector<std::string>> entries() const;

  /// FileInfo of `name` inside this directory; nothing when the path lacks Stat or Lookup, the
  /// name leads out of the directory, or the entry cannot be examined.
  std::optional<FileInfo> infoAt(std::string_view name) const;

  const ScopedPath& path() const { return path_; }

 private:
  explicit Directory(ScopedPath path) : path_(std::move(path)) {}

  ScopedPath path_;
};

}  // namespace troupe::files
