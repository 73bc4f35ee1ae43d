#include "app/web/open_file_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files/root.hpp"
#include "support/descriptors.hpp"
#include "support/temp_dir.hpp"

namespace troupe::app::web {
namespace {

using files::File;
using files::FileState;
using testing::TempDir;

files::ScopedPath pathOf(const std::string& at) {
  return files::ScopedPath::fromRoot(files::Root{}, at, files::PathCaps::all());
}

void writeFile(const std::string& at, const std::string& bytes) {
  std::ofstream(at, std::ios::binary | std::ios::trunc) << bytes;
}

std::string bytesOf(File& file) {
  std::string bytes(file.statSize(), '\0');
  bytes.resize(file.readAt(0, {bytes.data(), bytes.size()}));
  return bytes;
}

int descriptorOf(const File& file) {
  return file.descriptor().value_or(-1);
}

struct ChangeCase {
  std::string name;
  std::string path;  // inside the tree, which holds d/sub/f.txt ("old"), d/g.txt and d/sub/h.txt
  std::function<void(const TempDir&)> change;
  enum { Kept, Reopened, Fails } outcome;
  std::string bytes;  // when reopened
};

// A kept file is given again through its descriptor until something on its way changes; then
// it is opened anew, or found gone.
TEST(OpenFileCache, AChangeOnTheWayToAKeptFileIsSeenAtTheNextOpen) {
  TempDir elsewhere;
  const ChangeCase cases[] = {
      {"another file of its directory written", "d/sub/f.txt",
       [](const TempDir& t) { writeFile(t.at("d/sub/h.txt"), "other"); }, ChangeCase::Kept, ""},
      {"written in place", "d/sub/f.txt",
       [](const TempDir& t) { writeFile(t.at("d/sub/f.txt"), "new and longer"); },
       ChangeCase::Reopened, "new and longer"},
      {"its mode changed", "d/sub/f.txt",
       [](const TempDir& t) { ::chmod(t.at("d/sub/f.txt").c_str(), 0600); }, ChangeCase::Reopened,
       "old"},
      {"renamed over", "d/sub/f.txt",
       [](const TempDir& t) {
         writeFile(t.at("d/sub/tmp"), "replaced");
         std::filesystem::rename(t.at("d/sub/tmp"), t.at("d/sub/f.txt"));
       },
       ChangeCase::Reopened, "replaced"},
      {"written through a hard link outside", "d/sub/f.txt",
       [&](const TempDir& t) {
         std::filesystem::remove(elsewhere.at("link"));
         std::filesystem::create_hard_link(t.at("d/sub/f.txt"), elsewhere.at("link"));
         writeFile(elsewhere.at("link"), "via the link");
       },
       ChangeCase::Reopened, "via the link"},
      {"its directory's mode changed", "d/sub/f.txt",
       [](const TempDir& t) { ::chmod(t.at("d/sub").c_str(), 0750); }, ChangeCase::Reopened, "old"},
      {"deleted", "d/sub/f.txt", [](const TempDir& t) { ::unlink(t.at("d/sub/f.txt").c_str()); },
       ChangeCase::Fails, ""},
      {"its directory renamed away", "d/sub/f.txt",
       [](const TempDir& t) { std::filesystem::rename(t.at("d/sub"), t.at("d/away")); },
       ChangeCase::Fails, ""},
      {"a directory above renamed away", "d/sub/f.txt",
       [](const TempDir& t) { std::filesystem::rename(t.at("d"), t.at("e")); }, ChangeCase::Fails,
       ""},
      {"another file of its directory deleted", "d/sub/f.txt",
       [](const TempDir& t) { ::unlink(t.at("d/sub/h.txt").c_str()); }, ChangeCase::Kept, ""},
      {"a file in a directory below its own deleted", "d/g.txt",
       [](const TempDir& t) { ::unlink(t.at("d/sub/f.txt").c_str()); }, ChangeCase::Kept, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    std::filesystem::create_directories(tree.at("d/sub"));
    writeFile(tree.at("d/sub/f.txt"), "old");
    writeFile(tree.at("d/sub/h.txt"), "h");
    writeFile(tree.at("d/g.txt"), "g");
    OpenFileCache cache(8);
    auto path = pathOf(tree.at(c.path));
    // Held, so a descriptor let go of is not handed out again under the same number.
    auto first = cache.openFile(path);
    ASSERT_EQ(first->state(), FileState::Ok);
    auto second = cache.openFile(path);
    ASSERT_EQ(descriptorOf(*second), descriptorOf(*first)) << "kept";
    c.change(tree);
    auto after = cache.openFile(path);
    switch (c.outcome) {
      case ChangeCase::Kept:
        EXPECT_EQ(descriptorOf(*after), descriptorOf(*first));
        break;
      case ChangeCase::Reopened:
        ASSERT_EQ(after->state(), FileState::Ok);
        EXPECT_NE(descriptorOf(*after), descriptorOf(*first));
        EXPECT_EQ(bytesOf(*after), c.bytes);
        break;
      case ChangeCase::Fails:
        EXPECT_NE(after->state(), FileState::Ok);
        break;
    }
  }
}

// A name found missing is answered as missing without asking the system again, until something
// appears under it, however it comes.
TEST(OpenFileCache, AMissingNameIsMissingUntilSomethingAppearsThere) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> appear;
  };
  const Case cases[] = {
      {"written", [](const TempDir& t) { writeFile(t.at("d/f.br"), "new"); }},
      {"renamed into place",
       [](const TempDir& t) {
         writeFile(t.at("d/tmp"), "new");
         std::filesystem::rename(t.at("d/tmp"), t.at("d/f.br"));
       }},
      {"linked from elsewhere",
       [](const TempDir& t) {
         writeFile(t.at("other"), "new");
         std::filesystem::create_hard_link(t.at("other"), t.at("d/f.br"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    std::filesystem::create_directories(tree.at("d"));
    OpenFileCache cache(8);
    auto path = pathOf(tree.at("d/f.br"));
    EXPECT_NE(cache.openFile(path)->state(), FileState::Ok);
    EXPECT_NE(cache.openFile(path)->state(), FileState::Ok);
    EXPECT_EQ(cache.size(), 1u) << "kept as missing";
    c.appear(tree);
    auto file = cache.openFile(path);
    ASSERT_EQ(file->state(), FileState::Ok);
    EXPECT_EQ(bytesOf(*file), "new");
  }
}

// A name looked up beside a kept file and found missing is known missing without a path, until
// a name appears there, however it comes; a name never looked up is not known.
TEST(OpenFileCache, ANameMissingBesideAKeptFileIsKnownUntilItAppears) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> appear;
  };
  const Case cases[] = {
      {"written", [](const TempDir& t) { writeFile(t.at("f.txt.br"), "coded"); }},
      {"renamed in",
       [](const TempDir& t) {
         writeFile(t.at("tmp"), "coded");
         std::filesystem::rename(t.at("tmp"), t.at("f.txt.br"));
       }},
      {"linked", [](const TempDir& t) { ::link(t.at("other").c_str(), t.at("f.txt.br").c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    writeFile(tree.at("f.txt"), "plain");
    writeFile(tree.at("other"), "other");
    OpenFileCache cache(8);
    auto file = cache.openFile(pathOf(tree.at("f.txt")));
    ASSERT_EQ(file->state(), FileState::Ok);
    EXPECT_FALSE(cache.missingBeside(*file, ".br")) << "not looked up yet";
    EXPECT_NE(cache.openFile(pathOf(tree.at("f.txt.br")))->state(), FileState::Ok);
    EXPECT_TRUE(cache.missingBeside(*file, ".br"));
    EXPECT_FALSE(cache.missingBeside(*file, ".gz"));
    c.appear(tree);
    EXPECT_FALSE(cache.missingBeside(*file, ".br"));
    auto sibling = cache.openFile(pathOf(tree.at("f.txt.br")));
    EXPECT_EQ(sibling->state(), FileState::Ok);
  }
}

// A change behind a symbolic link would touch no directory on the path asked for, so such a
// path is opened afresh each time, and its target's changes are seen.
TEST(OpenFileCache, APathThroughALinkIsNeverKept) {
  TempDir tree;
  std::filesystem::create_directories(tree.at("real"));
  writeFile(tree.at("real/f.txt"), "one");
  ASSERT_TRUE(tree.symlink(tree.at("real"), "dirlink"));
  ASSERT_TRUE(tree.symlink(tree.at("real/f.txt"), "filelink"));
  OpenFileCache cache(8);
  for (const char* rel : {"dirlink/f.txt", "filelink"}) {
    SCOPED_TRACE(rel);
    auto first = cache.openFile(pathOf(tree.at(rel)));
    ASSERT_EQ(first->state(), FileState::Ok);
    EXPECT_EQ(bytesOf(*first), "one");
    auto second = cache.openFile(pathOf(tree.at(rel)));
    EXPECT_NE(descriptorOf(*second), descriptorOf(*first));
  }
  EXPECT_EQ(cache.size(), 0u);
}

// Never more entries, nor descriptors, than its capacity, however many files pass through.
TEST(OpenFileCache, KeepsAtMostItsCapacity) {
  TempDir tree;
  std::filesystem::create_directories(tree.at("a/b"));
  OpenFileCache cache(4);
  int before = testing::openDescriptors();
  for (int i = 0; i < 40; ++i) {
    std::string at = tree.at((i % 2 ? "a/b/" : "a/") + std::to_string(i));
    writeFile(at, std::to_string(i));
    auto file = cache.openFile(pathOf(at));
    ASSERT_EQ(bytesOf(*file), std::to_string(i));
  }
  EXPECT_EQ(cache.size(), 4u);
  // The kept files and the watcher.
  EXPECT_LE(testing::openDescriptors(), before + 4 + 1);
}

std::string textOf(const net::ByteSequence& bytes) {
  return std::string(bytes.data(), bytes.size());
}

// The bytes of a small kept file are read once and given again until the file changes; a file
// too large, one that is not kept, or one whose size is no longer the one it was opened with
// has none held.
TEST(OpenFileCache, HoldsTheBytesOfSmallKeptFilesUntilTheyChange) {
  TempDir tree;
  writeFile(tree.at("small"), "small bytes");
  writeFile(tree.at("large"), std::string(OpenFileCache::heldFileMost + 1, 'x'));
  writeFile(tree.at("shrinks"), "longer than it will be");
  OpenFileCache cache(8);

  auto small = cache.openFile(pathOf(tree.at("small")));
  auto held = cache.bytesOf(*small);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(textOf(*held), "small bytes");
  auto again = cache.bytesOf(*cache.openFile(pathOf(tree.at("small"))));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->data(), held->data()) << "read once";
  writeFile(tree.at("small"), "changed");
  auto changed = cache.bytesOf(*cache.openFile(pathOf(tree.at("small"))));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(textOf(*changed), "changed");
  EXPECT_EQ(textOf(*held), "small bytes") << "what was handed out stays as it was";

  EXPECT_FALSE(cache.bytesOf(*cache.openFile(pathOf(tree.at("large")))).has_value());
  auto shrinks = cache.openFile(pathOf(tree.at("shrinks")));
  ASSERT_EQ(::truncate(tree.at("shrinks").c_str(), 4), 0);
  EXPECT_FALSE(cache.bytesOf(*shrinks).has_value());
  auto notKept = File::openRead(pathOf(tree.at("small")));
  EXPECT_FALSE(cache.bytesOf(*notKept).has_value());
  EXPECT_EQ(cache.heldBytes(), std::string("changed").size());
}

// The bytes held in all stay within their bound, and go with the entries that held them.
TEST(OpenFileCache, HeldBytesStayWithinTheirBound) {
  TempDir tree;
  constexpr std::uint64_t each = OpenFileCache::heldFileMost;
  constexpr int files = static_cast<int>(OpenFileCache::heldBytesMost / each) + 8;
  OpenFileCache cache(files + 8);
  int held = 0;
  for (int i = 0; i < files; ++i) {
    std::string at = tree.at(std::to_string(i));
    writeFile(at, std::string(each, static_cast<char>('a' + i % 26)));
    auto bytes = cache.bytesOf(*cache.openFile(pathOf(at)));
    if (!bytes) continue;
    ++held;
    ASSERT_EQ(bytes->size(), each);
    EXPECT_EQ(bytes->data()[each - 1], static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(held, static_cast<int>(OpenFileCache::heldBytesMost / each));
  EXPECT_EQ(cache.heldBytes(), OpenFileCache::heldBytesMost);
  ::unlink(tree.at("0").c_str());
  // The deletion is taken in at the next lookup, and the room it leaves is used again.
  auto last = cache.openFile(pathOf(tree.at(std::to_string(files - 1))));
  EXPECT_EQ(cache.heldBytes(), OpenFileCache::heldBytesMost - each);
  EXPECT_TRUE(cache.bytesOf(*last).has_value());
  cache.clear();
  EXPECT_EQ(cache.heldBytes(), 0u);
}

// When more changes come than the system queues, the ones lost may have been about any kept
// file: every entry goes.
TEST(OpenFileCache, LetsGoOfEverythingWhenChangesWereLost) {
  TempDir tree;
  for (const char* name : {"a", "b", "c", "d"}) writeFile(tree.at(name), name);
  OpenFileCache cache(8);
  auto a = cache.openFile(pathOf(tree.at("a")));
  auto b = cache.openFile(pathOf(tree.at("b")));
  ASSERT_EQ(cache.size(), 2u);
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int queued = 16384;
  limitFile >> queued;
  // Changes to two other entries of the directory in turn, so that none merges with the one
  // before it in the queue.
  for (int i = 0; i <= queued / 2 + 16; ++i) {
    ::chmod(tree.at("c").c_str(), i % 2 ? 0600 : 0644);
    ::chmod(tree.at("d").c_str(), i % 2 ? 0600 : 0644);
  }
  auto again = cache.openFile(pathOf(tree.at("a")));
  ASSERT_EQ(again->state(), FileState::Ok);
  EXPECT_NE(descriptorOf(*again), descriptorOf(*a));
  EXPECT_EQ(cache.size(), 1u) << "b went too";
}

struct RoomCase {
  std::uint64_t descriptors, connections;
  std::size_t workers;
  std::uint64_t watches;
  std::size_t entries;
};

TEST(OpenFileCache, RoomIsWhatTheConnectionsLeave) {
  const RoomCase cases[] = {
      {1024, 1000, 2, 192496, 0},       // the connections may take every descriptor
      {512, 50, 2, 192496, 170},        // (512 - 72 reserved - 2 x 50) / 2 workers
      {65536, 20000, 2, 192496, 8192},  // the most all workers keep together: 16384
      {20000, 0, 2, 192496, 2464},      // no connection limit: a quarter, less the reserve
      {65536, 0, 4, 8192, 512},         // a quarter of the user's watches
      {65536, 100, 0, 8192, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenFileCache::entriesPerWorker(c.descriptors, c.connections, c.workers, c.watches),
              c.entries)
        << c.descriptors << " descriptors, " << c.connections << " connections";
  }
}

}  // namespace
}  // namespace troupe::app::web
