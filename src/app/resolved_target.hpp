#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/file.hpp"
#include "files/file_info.hpp"
#include "files/scoped_path.hpp"

namespace troupe::app {

/// What a request path names inside the served directory, found once for every handler that
/// serves it. Holds the opened file when it names one that may be read.
struct ResolvedTarget {
  enum class Kind {
    Undecodable,  // a percent escape is cut short or not hexadecimal, or it decodes to a NUL
    Outside,      // the decoded path climbs out of the served directory
    Missing,      // nothing there, or it cannot be examined
    Directory,    // a directory: `info` describes it
    Unreadable,   // there, but no regular file that may be opened for reading
    File,         // a regular file, opened: `file`
  };

  Kind kind = Kind::Missing;
  std::string rel;                      // the decoded path relative to the served directory
  std::optional<files::FileInfo> info;  // for Directory and Unreadable
  std::unique_ptr<files::File> file;    // for File
};

/// Opens the file a request names; a handler that keeps files open across requests gives its
/// own in place of opening afresh each time.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  /// The file at `path`, opened for reading; failures show in its state, as with openRead.
  virtual std::unique_ptr<files::File> openFile(const files::ScopedPath& path) = 0;
  /// True when `file`, the last one openFile gave, names nothing, as the opener knows without
  /// asking the system: no further look at the path is needed to call it missing.
  virtual bool knownMissing(const files::File& /*file*/) const { return false; }
};

/// Percent escapes decoded. Nothing when an escape is cut short or not hexadecimal, or when the
/// result holds a NUL, which the system calls would take for the end of the name.
std::optional<std::string> percentDecoded(std::string_view text);

/// abs(text) with every capability; only for a caller holding the root authority.
files::ScopedPath rooted(std::string_view text);

/// The served directory (the working directory when first asked for), worked out once.
const files::ScopedPath& servedDirectory();

/// Resolves `rawRel`, a request path without its leading byte and with its escapes undecoded,
/// under the served directory, opening a file there through `opener` when one is given. The
/// caller must hold the root authority.
ResolvedTarget resolveTarget(std::string_view rawRel, FileOpener* opener = nullptr);

/// Whether what `target` found (a File or a Directory), every symbolic link followed, lies
/// inside the served directory; false for any other kind. The caller must hold the root
/// authority.
bool staysInside(const ResolvedTarget& target);

/// Whether the opened `file`, every symbolic link followed, lies inside the served directory.
bool staysInside(const files::File& file);

}  // namespace troupe::app
