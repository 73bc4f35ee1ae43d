#pragma once

#include <optional>
#include <string>

#include "files/file.hpp"
#include "files/scoped_path.hpp"

namespace troupe::files {

/// The absolute path of what `path` names with every symbolic link followed, as the system
/// resolves it now; nothing when it does not exist or cannot be resolved.
std::optional<std::string> realPath(const ScopedPath& path);

/// The absolute path of the very file `file` has open, links followed: the one that was
/// opened, even if a link on its way has changed since; nothing with no descriptor.
std::optional<std::string> realPath(const File& file);

/// Whether the absolute path `path` is `base` or lies beneath it, both without trailing "/".
bool liesWithin(const std::string& base, const std::string& path);

}  // namespace troupe::files
