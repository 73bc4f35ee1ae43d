// Path cleaning and containment on any text: cleaning keeps a path's meaning and is stable, and
// a path made from a base never leaves it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/path_ops.hpp"
#include "files/scoped_path.hpp"

namespace {

using namespace troupe::files;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = std::min(path.find('/', at), path.size());
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// Where a path leads, worked out element by element: ".." takes back a name, stays at the root,
// and is kept at the front of a relative path.
std::string meaning(std::string_view path) {
  bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view e : elements(path)) {
    if (e.empty() || e == ".") continue;
    if (e != "..") {
      kept.push_back(e);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!absolute) {
      kept.push_back(e);
    }
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + std::string(kept[i]);
  return out.empty() ? "." : out;
}

bool hasDotDot(std::string_view path) {
  for (std::string_view e : elements(path)) {
    if (e == "..") return true;
  }
  return false;
}

bool inside(const std::string& base, const std::string& path) {
  return path == base || path.starts_with(base == "/" ? base : base + "/");
}

}  // namespace

// Input: a base text, a line feed, then the text to resolve against it; with no line feed the
// whole input is the text and the base is /srv.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view baseText = newline == input.npos ? "/srv" : input.substr(0, newline);
  std::string_view text = newline == input.npos ? input : input.substr(newline + 1);

  for (std::string_view path : {baseText, text}) {
    std::string cleaned = clean(path);
    check(clean(cleaned) == cleaned && meaning(cleaned) == meaning(path));
    std::string absolute = abs(path);
    check(isAbs(absolute) && clean(absolute) == absolute);
    // The short form handed to the system names the same place from the working directory.
    check(abs(systemPath(absolute)) == absolute);
    check(meaning(absolute) ==
          meaning(isAbs(path) ? std::string(path) : workingDirectory() + "/" + std::string(path)));
  }

  auto base = ScopedPath::fromRoot(Root{}, baseText, PathCaps::all());
  auto scoped = ScopedPath::fromBase(base, text, PathCaps{0x450});
  if (!scoped) {
    // Only a climb or an absolute text may be refused; a plain relative name always resolves.
    check(isAbs(text) || hasDotDot(text));
  } else {
    const std::string path(scoped->path());
    check(inside(std::string(base.path()), path) &&
          inside(meaning(base.path()), meaning(path)));
    check(clean(path) == path && scoped->caps() == PathCaps{0x450});
    // A ".." survives cleaning only where it has nothing to remove: right after the root, or
    // after another "..". Past a base free of them there is none.
    check(hasDotDot(base.path()) || base.path() == "/" || !hasDotDot(path));
  }
  auto blind = ScopedPath::fromRoot(Root{}, baseText, PathCaps{~PathCaps::Lookup});
  check(!ScopedPath::fromBase(blind, text, PathCaps::all()));
  return 0;
}
