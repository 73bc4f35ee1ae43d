/*
 * Checks the lexical path functions against tables of inputs and expected results, then the
 * handling of the working directory. One table serves clean, abs and the check that cleaning twice
 * changes nothing, so a new row is tested in all three ways. Its absolute forms hold placeholders
 * that expand fills in at run time, and rows that climb to the root count on a working directory
 * directly below /tmp.
 */
#include "files/path_ops.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "process_dir.hpp"

namespace troupe::files {
namespace {

struct PathCase {
  std::string_view input;
  std::string_view clean;
  // The letters are replaced wherever they occur, so a row's own names must not contain a capital
  // W or P.
  std::string_view abs;  // "W" stands for the working directory, "P" for its parent (/tmp)
};

// Paths as requests bring them, with their cleaned and absolute forms.
constexpr PathCase pathCases[] = {
    {"", ".", "W"},
    {".", ".", "W"},
    {"a/b", "a/b", "W/a/b"},
    {"./a/./b/", "a/b", "W/a/b"},
    {"a//b/", "a/b", "W/a/b"},
    {"a/b/..", "a", "W/a"},
    {"a/b/../c", "a/c", "W/a/c"},
    {"a/../../b", "../b", "P/b"},
    {"../a", "../a", "P/a"},
    {"x/..", ".", "W"},
    {"...", "...", "W/..."},
    {"..a/a..", "..a/a..", "W/..a/a.."},
    {".hidden", ".hidden", "W/.hidden"},
    {"a/.b/./.", "a/.b", "W/a/.b"},
    {"/", "/", "/"},
    {"//", "/", "/"},
    {"/./", "/", "/"},
    {"/..", "/..", "/.."},
    {"/../x", "/../x", "/../x"},
    {"//a//b//", "/a/b", "/a/b"},
    {"/a/b/../../..", "/..", "/.."},
    // Each ".." removes the element before the one the previous ".." removed.
    {"a/b/../../c", "c", "W/c"},
    {"/a/b/../../c", "/c", "/c"},
    {"a/b/c/../../d", "a/d", "W/a/d"},
    {"a/b/../..", ".", "W"},
    {"a/../../..", "../..", "/"},
    {"../../a/../b", "../../b", "/b"},
    {"../a/b/../..", "..", "P"},
    {"a/.../..", "a", "W/a"},
};

// With a working directory of /tmp/q, "W/a" becomes /tmp/q/a and "P/b" becomes /tmp/b.
std::string expand(std::string_view pattern, const std::string& wd) {
  std::string parent = wd.substr(0, wd.rfind('/'));
  std::string out;
  for (char c : pattern) {
    if (c == 'W') {
      out += wd;
    } else if (c == 'P') {
      out += parent;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(PathOps, CleanTable) {
  for (const auto& c : pathCases) EXPECT_EQ(clean(c.input), c.clean) << "input: " << c.input;
}

TEST(PathOps, AbsTable) {
  const std::string& wd = test::processDir();
  // A last slash at index 4 leaves four characters before it, as in /tmp/q. Rows such as
  // "a/../../.." with the result "/" depend on this depth.
  ASSERT_EQ(wd.rfind('/'), 4u) << "the parent is expected to be /tmp";
  for (const auto& c : pathCases) {
    EXPECT_EQ(abs(c.input), expand(c.abs, wd)) << "input: " << c.input;
  }
}

TEST(PathOps, CleanIsIdempotent) {
  for (const auto& c : pathCases) EXPECT_EQ(clean(c.clean), c.clean) << "input: " << c.input;
}

// An absolute second path replaces the first, and the result is cleaned as a whole, so ".." in the
// second can climb out of the first. "/srv" with "a/../../.." goes through /srv/a, /srv and / to
// "/..", since a ".." at the root is kept.
TEST(PathOps, Join) {
  struct JoinCase {
    std::string_view path, next, result;
  };
  constexpr JoinCase cases[] = {
      {"/srv", "x", "/srv/x"},
      {"/srv/", "x", "/srv/x"},
      {"a", "/y", "/y"},
      {"", "a/./b", "a/b"},
      {"a/", "", "a"},
      {"", "", "."},
      {"/", "x", "/x"},
      {"/", "..", "/.."},
      {"/srv", "../x", "/x"},
      {"/srv", "a/../../..", "/.."},
      {"/srv", "//etc", "/etc"},
      {"a", "b/../../..", ".."},
      {"/srv", "x/", "/srv/x"},
      {"/srv", "..", "/"},
      {"/srv/a", "../b", "/srv/b"},
      // Dots on either side of the separator put between the two.
      {"/srv/a/..", "b", "/srv/b"},
      {"a/.", "./b", "a/b"},
      {"/srv", ".", "/srv"},
      {".", "..", ".."},
      {"/srv/a.", ".b", "/srv/a./.b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join(c.path, c.next), c.result) << c.path << " + " << c.next;
  }
}

TEST(PathOps, AbsoluteAndVolume) {
  EXPECT_TRUE(isAbs("/x"));
  EXPECT_TRUE(isAbs("/"));
  EXPECT_FALSE(isAbs("x/y"));
  EXPECT_FALSE(isAbs("./x"));
  EXPECT_FALSE(isAbs(""));
  EXPECT_FALSE(isAbs("C:/x"));
  // Drive letters and share prefixes count as ordinary text, so the volume is empty for each form.
  for (std::string_view p : {"/x", "x", "//srv/share/x", "C:/x", ""}) EXPECT_EQ(volume(p), "");
}

TEST(PathOps, WorkingDirectoryIsRememberedOnce) {
  const std::string wd = test::processDir();
  // Moving away shows that both calls below use the remembered directory instead of asking the
  // system again.
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(workingDirectory(), wd);
  EXPECT_EQ(abs("x"), wd + "/x");
  // Goes back so that later tests in this process start from the usual directory. The checks above
  // are EXPECTs, so a failure there still reaches this line.
  ASSERT_EQ(::chdir(wd.c_str()), 0);
}

}  // namespace
}  // namespace troupe::files

namespace troupe::files {
namespace {

TEST(SystemPathTest, InsideTheWorkingDirectoryBecomesRelative) {
  const std::string& wd = workingDirectory();
  ASSERT_EQ(wd[0], '/');
  EXPECT_EQ(systemPath(wd), ".");
  EXPECT_EQ(systemPath(wd + "/a/b.txt"), "a/b.txt");
  // A sibling that shares the directory's name as a prefix is not inside it.
  EXPECT_EQ(systemPath(wd + "x/y"), wd + "x/y");
  // When the working directory is the root, this path lies inside it and loses its leading slash;
  // otherwise it comes back unchanged.
  EXPECT_EQ(systemPath("/elsewhere/z"), wd == "/" ? "elsewhere/z" : "/elsewhere/z");
}

}  // namespace
}  // namespace troupe::files
