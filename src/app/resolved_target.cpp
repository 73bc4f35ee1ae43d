#include "app/resolved_target.hpp"

#include "files/directory.hpp"
#include "files/real_path.hpp"
#include "files/root.hpp"

namespace troupe::app {

std::optional<std::string> percentDecoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Most paths hold no escape: they are their own decoding.
  std::size_t first = text.find('%');
  if (first == std::string_view::npos) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, first));
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex(text[i + 1]);
    int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

files::ScopedPath rooted(std::string_view text) {
  return files::ScopedPath::fromRoot(files::Root{}, text, files::PathCaps::all());
}

const files::ScopedPath& servedDirectory() {
  static const files::ScopedPath path = rooted(".");
  return path;
}

ResolvedTarget resolveTarget(std::string_view rawRel, FileOpener* opener) {
  using Kind = ResolvedTarget::Kind;
  ResolvedTarget target;
  auto rel = percentDecoded(rawRel);
  if (!rel) {
    target.kind = Kind::Undecodable;
    return target;
  }
  target.rel = std::move(*rel);
  const files::ScopedPath& served = servedDirectory();
  // The join cleans the path first, so only a path that really leaves the served directory is
  // refused here; every path used below is this one or checked the same way.
  auto path = files::ScopedPath::fromBase(served, target.rel, served.caps());
  if (!path) {
    target.kind = Kind::Outside;
    return target;
  }
  // Most requests name a regular file, so that is tried first: opening it and taking the status
  // of what was opened is one walk of the path, where asking what the path is first takes two
  // more (the served directory and the path). Whatever else the path is, or fails to be, is
  // settled below.
  // The path is not needed here after the open: the File takes it.
  auto file = opener ? opener->openFile(*path) : files::File::openRead(std::move(*path));
  if (file->state() == files::FileState::Ok) {
    target.kind = Kind::File;
    target.file = std::move(file);
    return target;
  }
  if (opener && opener->knownMissing(*file)) {
    target.kind = Kind::Missing;
    return target;
  }
  auto base = files::Directory::open(served);
  target.info = base ? base->infoAt(target.rel) : std::nullopt;
  if (!target.info) {
    target.kind = Kind::Missing;
    return target;
  }
  if (target.info->isDirectory) {
    target.kind = Kind::Directory;
    return target;
  }
  // It was there a moment ago and would not open; a second try settles a file that has just
  // appeared in its place.
  file = files::File::openRead(target.info->path);
  if (file->state() != files::FileState::Ok) {
    target.kind = Kind::Unreadable;
    return target;
  }
  target.kind = Kind::File;
  target.file = std::move(file);
  return target;
}

namespace {

// Whether the real path `real` lies inside the served directory, whose own links are resolved
// once: it is the tree, wherever it really is.
bool insideTree(const std::optional<std::string>& real) {
  static const std::optional<std::string> tree = files::realPath(servedDirectory());
  return tree && real && files::liesWithin(*tree, *real);
}

}  // namespace

bool staysInside(const ResolvedTarget& target) {
  if (target.kind == ResolvedTarget::Kind::File) return staysInside(*target.file);
  if (target.kind != ResolvedTarget::Kind::Directory) return false;
  return insideTree(files::realPath(target.info->path));
}

bool staysInside(const files::File& file) {
  // Its path was found inside by its text, and no link on the way leads elsewhere.
  if (file.reachedWithoutLinks()) return true;
  return insideTree(files::realPath(file));
}

}  // namespace troupe::app
