/*
 * Checks that joining a text to a ScopedPath yields either a path within that base or nothing.
 * Bases come from rooted, which goes through fromRoot, and fromBase then takes each text against
 * them. Tables pin the exact result for chosen texts under /srv and under the root. The last test
 * feeds fromBase random texts and checks what it accepts twice: against join for the spelling, and
 * against resolve, a small model kept here, for the place it names.
 */
#include "files/scoped_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "files/path_ops.hpp"
#include "process_dir.hpp"

namespace troupe::files {
namespace {

ScopedPath rooted(std::string_view text, PathCaps caps = PathCaps::all()) {
  return ScopedPath::fromRoot(Root{}, text, caps);
}

struct BaseCase {
  std::string_view text;
  std::optional<std::string_view> result;  // nothing: the text must be refused
};

// Attempts to leave /srv, and texts that only look like attempts.
const BaseCase srvCases[] = {
    {"../x", std::nullopt},
    {"x/../../y", std::nullopt},
    {"/etc/passwd", std::nullopt},
    {"//etc", std::nullopt},
    {"..", std::nullopt},
    {"../", std::nullopt},
    {"/", std::nullopt},
    {"/..", std::nullopt},
    {"/srv2/z", std::nullopt},
    {"/srv2", std::nullopt},
    {"../srv2/z", std::nullopt},
    {"a/./../..", std::nullopt},
    {"x/../..", std::nullopt},
    {"a/b/../../../srv2", std::nullopt},
    {"./../x", std::nullopt},
    {".//..//x", std::nullopt},
    {".", "/srv"},
    {"", "/srv"},
    {"x/../y", "/srv/y"},
    {"x/", "/srv/x"},
    {"x//", "/srv/x"},
    {"...", "/srv/..."},
    {".../..", "/srv"},
    {"..../x", "/srv/..../x"},
    {"..x", "/srv/..x"},
    {"%2e%2e/x", "/srv/%2e%2e/x"},
    {"/srv", "/srv"},
    {"/srv/z", "/srv/z"},
    {"//srv//z/", "/srv/z"},
    {"../srv/x", "/srv/x"},  // out and back in: the same place
    // Plain names, which are joined without the cleaning pass.
    {"x", "/srv/x"},
    {"a/b.txt", "/srv/a/b.txt"},
    {"a/.b/..c/...", "/srv/a/.b/..c/..."},
    {"a/b/./c", "/srv/a/b/c"},
    {"a/b/../c", "/srv/a/c"},
};

// Each text is joined to the same base, so a row stands alone and rows can be added in any order.
TEST(ScopedPath, ContainmentUnderSrv) {
  auto base = rooted("/srv");
  for (const auto& c : srvCases) {
    auto p = ScopedPath::fromBase(base, c.text, PathCaps::all());
    if (!c.result) {
      // The message is built only when the expectation fails, which is when p holds a path, so p
      // is not read while empty.
      EXPECT_FALSE(p) << "escaped with: " << c.text << " -> " << p->path();
    } else {
      EXPECT_TRUE(p) << "refused: " << c.text;
      // EXPECT_TRUE lets the test go on, so p is tested again before it is read and the remaining
      // texts still run.
      if (p) {
        EXPECT_EQ(p->path(), *c.result) << c.text;
      }
    }
  }
}

TEST(ScopedPath, BaseWithTrailingTextIsCleaned) {
  auto base = rooted("/srv/./");
  EXPECT_EQ(base.path(), "/srv");
  // The text leads to /srv2, a sibling that shares the first four bytes of /srv, so comparing bare
  // prefixes would wrongly accept it.
  EXPECT_FALSE(ScopedPath::fromBase(base, "../srv2", PathCaps::all()));
}

// Under the root no text can lead outside, so none is refused. A ".." with no element before it
// stays in the path: in "x/../../y" the first one cancels x and the second remains, giving
// "/../y".
TEST(ScopedPath, EverythingLiesUnderTheRoot) {
  auto base = rooted("/");
  ASSERT_EQ(base.path(), "/");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},          {"etc", "/etc"},   {"/etc/passwd", "/etc/passwd"},
      {"..", "/.."},      {"../x", "/../x"}, {"x/../../y", "/../y"},
      {"//srv2", "/srv2"}, {"etc/x.d", "/etc/x.d"}};
  for (const auto& [text, result] : cases) {
    auto p = ScopedPath::fromBase(base, text, PathCaps::all());
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->path(), result) << text;
  }
}

TEST(ScopedPath, CapsAreNarrowedAndLookupIsRequired) {
  auto base = rooted("/srv", PathCaps{PathCaps::Lookup | PathCaps::Read});
  auto p = ScopedPath::fromBase(base, "x", PathCaps{PathCaps::Read | PathCaps::Stat});
  ASSERT_TRUE(p);
  // The result keeps only what both sides grant: Lookup and Read from the base, met with Read and
  // Stat, leave Read.
  EXPECT_EQ(p->caps(), PathCaps{PathCaps::Read});

  auto blind = rooted("/srv", PathCaps{PathCaps::Read | PathCaps::Stat});
  EXPECT_FALSE(ScopedPath::fromBase(blind, "x", PathCaps::all()));
  // The empty text names the base itself, yet it too needs Lookup on the base.
  EXPECT_FALSE(ScopedPath::fromBase(blind, "", PathCaps::all()));
}

TEST(ScopedPath, FromRootIsAbsoluteFromTheWorkingDirectory) {
  const std::string& wd = test::processDir();
  EXPECT_EQ(rooted(".").path(), wd);
  EXPECT_EQ(rooted("a/../b/").path(), wd + "/b");
  EXPECT_EQ(rooted("/x//y").path(), "/x/y");
}

// What the system makes of a path: each ".." takes away one element, none above the root.
std::string resolve(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  // The bound includes path.size() so that the element after the last slash, possibly empty, is
  // still visited. The final round sets j to the size and i one past it, which ends the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!e.empty() && e != ".") {
      kept.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : kept) out += "/" + std::string(e);
  return out.empty() ? "/" : out;
}

// Random texts from the bytes that matter: whatever fromBase accepts must name, once resolved,
// a place inside the base, and the very place the system would resolve the text to.
TEST(ScopedPath, AcceptedPathsResolveInsideTheBase) {
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(20240613);
  // Slash and dot each fill three of the ten places, which makes ".." and doubled slashes
  // frequent; the other bytes can spell srv and srv2.
  const std::string_view alphabet = "/./../srv2";
  for (std::string_view basePath : {"/srv", "/srv/a", "/"}) {
    auto base = rooted(basePath);
    for (int n = 0; n < 20000; ++n) {
      std::string text;
      std::size_t len = rng() % 14;
      for (std::size_t k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
      auto p = ScopedPath::fromBase(base, text, PathCaps::all());
      if (!p) continue;
      // The same text as the general join gives, whichever way fromBase took.
      EXPECT_EQ(p->path(), join(basePath, text)) << basePath << " + " << text;
      std::string where = resolve(p->path());
      // A text with a leading slash stands alone instead of following the base. Under "/" the
      // added slash doubles, which resolve ignores as an empty element.
      std::string full = text.starts_with('/') ? text : std::string(basePath) + "/" + text;
      EXPECT_EQ(where, resolve(full)) << basePath << " + " << text;
      // The slash after the base matters: without it /srv2 would count as lying inside /srv.
      bool inside =
          basePath == "/" || where == basePath || where.starts_with(std::string(basePath) + "/");
      EXPECT_TRUE(inside) << basePath << " + " << text << " -> " << p->path();
    }
  }
}

}  // namespace
}  // namespace troupe::files
