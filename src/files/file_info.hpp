#pragma once

#include <cstdint>
#include <sys/stat.h>

#include <optional>

#include "files/scoped_path.hpp"

namespace troupe::files {

/// What the system reports about one path, symbolic links followed.
struct FileInfo {
  ScopedPath path;
  std::uint64_t size = 0;  // bytes, as the status reports them
  bool isDirectory = false;
  bool isPipe = false;     // a FIFO
  bool isRegular = false;  // an ordinary file: the only kind a File reads
  std::int64_t modifiedSeconds = 0;  // last modification, seconds since the epoch
  std::int64_t modifiedNanos = 0;    // and the nanoseconds within that second
  std::uint64_t inode = 0;

  /// The information about `path`; nothing when it lacks Stat or the system cannot tell (for
  /// instance, nothing is there).
  static std::optional<FileInfo> of(const ScopedPath& path);

  /// The FileInfo of `path` from a status the caller already has.
  static FileInfo fromStatus(ScopedPath path, const struct stat& status);
};

}  // namespace troupe::files
