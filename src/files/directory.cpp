#include "files/directory.hpp"

#include "files/path_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace troupe::files {

namespace {

// Closes a listing on every way out of entries().
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<Directory> Directory::open(const ScopedPath& path) {
  if (!path.caps().has(PathCaps::Read)) return std::nullopt;
  auto info = FileInfo::of(path);
  if (!info || !info->isDirectory) return std::nullopt;
  return Directory(path);
}

std::optional<std::vector<std::string>> Directory::entries() const {
  if (!path_.caps().has(PathCaps::Read)) return std::nullopt;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(systemPath(path_.path()).c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // readdir tells its end from its failure only by errno; a listing cut short is no listing.
  if (errno != 0) return std::nullopt;
  return names;
}

std::optional<FileInfo> Directory::infoAt(std::string_view name) const {
  if (!path_.caps().has(PathCaps::Stat | PathCaps::Lookup)) return std::nullopt;
  auto inner = ScopedPath::fromBase(path_, name, path_.caps());
  if (!inner) return std::nullopt;
  return FileInfo::of(*inner);
}

std::optional<std::vector<DirectoryEntry>> Directory::listing() const {
  if (!path_.caps().has(PathCaps::Read)) return std::nullopt;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(systemPath(path_.path()).c_str()));
  if (!dir) return std::nullopt;
  bool examine = path_.caps().has(PathCaps::Stat | PathCaps::Lookup);
  std::vector<DirectoryEntry> found;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    DirectoryEntry& e = found.emplace_back(DirectoryEntry{std::string(name), std::nullopt});
    // The same checks as infoAt: the name must lead to a path inside this directory.
    auto inner = examine ? ScopedPath::fromBase(path_, name, path_.caps()) : std::nullopt;
    if (!inner || !inner->caps().has(PathCaps::Stat)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) == 0) {
      e.info = FileInfo::fromStatus(*inner, st);
    }
  }
  if (errno != 0) return std::nullopt;
  return found;
}

}  // namespace troupe::files
