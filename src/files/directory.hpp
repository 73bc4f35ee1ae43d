#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_info.hpp"
#include "files/scoped_path.hpp"

namespace troupe::files {

/// One name of a listing and its FileInfo, or nothing where infoAt would fail for the name.
struct DirectoryEntry {
  std::string name;
  std::optional<FileInfo> info;
};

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

  /// entries, with infoAt of each, in one pass over one listing: each name is examined relative
  /// to the open listing, which spares the system a walk of the whole path per name.
  std::optional<std::vector<DirectoryEntry>> listing() const;

  const ScopedPath& path() const { return path_; }

 private:
  explicit Directory(ScopedPath path) : path_(std::move(path)) {}

  ScopedPath path_;
};

}  // namespace troupe::files
