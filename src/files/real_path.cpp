#include "files/real_path.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "files/path_ops.hpp"

namespace troupe::files {

std::optional<std::string> realPath(const ScopedPath& path) {
  char resolved[PATH_MAX];
  if (::realpath(systemPath(path.path()).data(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

std::optional<std::string> realPath(const File& file) {
  auto fd = file.descriptor();
  if (!fd) return std::nullopt;
  // The descriptor's own entry names the file opened, in one call; where no /proc is mounted,
  // the path is resolved again instead.
  std::string link = "/proc/self/fd/" + std::to_string(*fd);
  char resolved[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), resolved, sizeof resolved);
  if (n > 0 && n < static_cast<ssize_t>(sizeof resolved) && resolved[0] == '/') {
    return std::string(resolved, static_cast<std::size_t>(n));
  }
  return realPath(file.path());
}

bool liesWithin(const std::string& base, const std::string& path) {
  if (path == base) return true;
  if (!path.starts_with(base)) return false;
  return base == "/" || path[base.size()] == '/';
}

}  // namespace troupe::files
