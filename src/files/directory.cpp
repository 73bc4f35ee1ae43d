#include "files/directory.hpp"

#include "files/path_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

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

namespace {

// Calls `each(dir, name)` for every name of the listing at `path` but "." and "..", in the
// order the system gives them; false when the listing cannot be started or fails part way.
template <class Each>
bool forEachName(const ScopedPath& path, Each each) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(systemPath(path.path()).data()));
  if (!dir) return false;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    each(dir.get(), name);
  }
  // readdir tells its end from its failure only by errno; a listing cut short is no listing.
  return errno == 0;
}

}  // namespace

std::optional<std::vector<std::string>> Directory::entries() const {
  if (!path_.caps().has(PathCaps::Read)) return std::nullopt;
  std::vector<std::string> names;
  if (!forEachName(path_, [&](DIR*, std::string_view name) { names.emplace_back(name); })) {
    return std::nullopt;
  }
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
  bool examine = path_.caps().has(PathCaps::Stat | PathCaps::Lookup);
  std::vector<DirectoryEntry> found;
  bool listed = forEachName(path_, [&](DIR* dir, std::string_view name) {
    DirectoryEntry& e = found.emplace_back(DirectoryEntry{std::string(name), std::nullopt});
    // The same checks as infoAt: the name must lead to a path inside this directory.
    auto inner = examine ? ScopedPath::fromBase(path_, name, path_.caps()) : std::nullopt;
    if (!inner || !inner->caps().has(PathCaps::Stat)) return;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e.name.c_str(), &st, 0) == 0) {
      e.info = FileInfo::fromStatus(std::move(*inner), st);
    }
  });
  if (!listed) return std::nullopt;
  return found;
}

}  // namespace troupe::files
