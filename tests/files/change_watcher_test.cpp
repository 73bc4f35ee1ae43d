/*
 * Appends to a watched file from three places and checks that quiet follows the change: true
 * before it, false after it, and true again once the events are drained. Each round builds its own
 * directory and watcher, so events from one writer cannot be counted for the next.
 */
#include "files/change_watcher.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace troupe::files {
namespace {

using testing::TempDir;

void append(const std::string& at, const std::string& text) {
  std::ofstream(at, std::ios::app) << text;
}

// Returns the kinds in the order the callback got them. Events of other watches are taken by the
// same drain and dropped here.
std::vector<WatchEvent::Kind> drained(ChangeWatcher& watcher, int watch) {
  std::vector<WatchEvent::Kind> kinds;
  watcher.drain([&](const WatchEvent& event) {
    if (event.watch == watch) kinds.push_back(event.kind);
  });
  return kinds;
}

// Whoever makes a change, the owning thread's next drain reports it, and while nothing changes
// a drain has nothing to ask the system: the change's own signal is what makes it read.
TEST(ChangeWatcher, AChangeMadeAnywhereIsReportedAndNothingElseIsRead) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"on this thread", [](const std::string& at) { append(at, "this thread"); }},
      {"on another thread",
       [](const std::string& at) { std::thread([&] { append(at, "another thread"); }).join(); }},
      {"by another process",
       [](const std::string& at) {
         // std::system waits for the shell, so the append is finished before quiet is asked.
         ASSERT_EQ(std::system(("echo another process >> " + at).c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    ASSERT_TRUE(tree.write("f.txt", "old"));
    auto watcher = ChangeWatcher::open();
    ASSERT_NE(watcher, nullptr);
    std::error_code error;
    auto watch = watcher->watchFile(tree.at("f.txt"), error);
    ASSERT_TRUE(watch.has_value()) << error.message();
    EXPECT_TRUE(drained(*watcher, *watch).empty());
    EXPECT_TRUE(watcher->quiet());

    c.change(tree.at("f.txt"));
    // This has to come before the drain, which takes the events that make quiet false.
    EXPECT_FALSE(watcher->quiet());
    auto kinds = drained(*watcher, *watch);
    ASSERT_FALSE(kinds.empty());
    // Only the first kind is pinned, because one append may be reported as several events.
    EXPECT_EQ(kinds.front(), WatchEvent::Kind::Self);
    EXPECT_TRUE(watcher->quiet());
    EXPECT_TRUE(drained(*watcher, *watch).empty());
  }
}

}  // namespace
}  // namespace troupe::files
