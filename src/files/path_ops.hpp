#pragma once

#include <string>
#include <string_view>

namespace troupe::files {

// Text operations on paths of this platform: "/" is the only separator, the one written, and
// paths have no volumes. Bytes are compared as they are; only "/" and "." mean anything. None of
// these touches the file system except workingDirectory, which asks once.

/// True when the path begins at the root (its first byte is "/").
bool isAbs(std::string_view path);

/// The path's volume prefix; paths here have none, so always the empty text.
std::string_view volume(std::string_view path);

/// The normalised path: repeated separators and "." elements gone, each ".." removing the element
/// before it where there is one, no trailing separator; "." for a path that cleans to nothing.
/// The root stays "/"; a ".." with nothing before it to remove stays an element ("../a", "/..").
std::string clean(std::string_view path);

/// `next` appended to `path` with one separator between, normalised; an absolute `next` wins.
std::string join(std::string_view path, std::string_view next);

/// The absolute, normalised form of `path`, relative paths taken from the working directory.
std::string abs(std::string_view path);

/// The directory the process ran in when first asked ("." if the system could not tell);
/// remembered for the rest of the process, so a later chdir is not seen.
const std::string& workingDirectory();

/// The text to hand the operating system for the absolute path `path`: relative to the working
/// directory when it lies inside it (the same file, as the process never changes directory, with
/// a shorter walk for the kernel), else `path` itself. It is the end of `path` (or "."), so a NUL
/// follows it whenever one follows `path`: no copy is made.
std::string_view systemPath(std::string_view path);

}  // namespace troupe::files
