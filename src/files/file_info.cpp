#include "files/file_info.hpp"

#include "files/path_ops.hpp"

#include <sys/stat.h>

#include <utility>

namespace troupe::files {

std::optional<FileInfo> FileInfo::of(const ScopedPath& path) {
  if (!path.caps().has(PathCaps::Stat)) return std::nullopt;
  // One call gives both the attributes and the full status here, so once it succeeds the type
  // bits and the size are always known.
  struct stat st {};
  if (::stat(systemPath(path.path()).data(), &st) != 0) return std::nullopt;
  return fromStatus(path, st);
}

FileInfo FileInfo::fromStatus(ScopedPath path, const struct stat& st) {
  FileInfo info{std::move(path)};
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.isDirectory = S_ISDIR(st.st_mode);
  info.isPipe = S_ISFIFO(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.modifiedNanos = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

}  // namespace troupe::files
