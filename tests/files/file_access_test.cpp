/*
 * Runs file information, directory listing and file reading against a real directory tree that is
 * built anew for each fixture test. Paths go through rooted, which attaches the capabilities, so a
 * refusal comes either from what lies at the path or from a capability held back. Information and
 * directory calls show a refusal as an empty result, while File::openRead hands back an object
 * even then and its state carries the reason.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "files/directory.hpp"
#include "files/file.hpp"
#include "files/file_info.hpp"
#include "support/descriptors.hpp"
#include "support/temp_dir.hpp"

namespace troupe::files {
namespace {

using troupe::testing::openDescriptors;

// All capabilities are the default, so a test names them only when it holds one back.
ScopedPath rooted(const std::string& text, PathCaps caps = PathCaps::all()) {
  return ScopedPath::fromRoot(Root{}, text, caps);
}

// The sizes and names made here are repeated as literals in the tests: five.txt has 5 bytes,
// sub/inner has 2, and the seven top-level names are listed in full by
// DirectoryListsNamesWithoutDotEntries. A new top-level entry has to be added there too.
class FileAccess : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can rely on the whole tree
  // being present.
  void SetUp() override {
    ASSERT_FALSE(tree.path().empty());
    ASSERT_TRUE(tree.write("five.txt", "hello"));
    ASSERT_TRUE(tree.write("empty", ""));
    ASSERT_TRUE(tree.mkdir("sub"));
    ASSERT_TRUE(tree.mkdir("hollow"));
    ASSERT_TRUE(tree.write("sub/inner", "xy"));
    ASSERT_TRUE(tree.mkfifo("pipe"));
    ASSERT_TRUE(tree.symlink("/dev/null", "null-link"));
    // The target is relative and resolves from the link's own directory, so it reaches the
    // five.txt beside it.
    ASSERT_TRUE(tree.symlink("five.txt", "five-link"));
  }
  testing::TempDir tree{"troupe-files"};
};

TEST_F(FileAccess, InfoReportsKindAndSize) {
  auto file = FileInfo::of(rooted(tree.at("five.txt")));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 5u);
  EXPECT_TRUE(file->isRegular);
  EXPECT_FALSE(file->isDirectory || file->isPipe);
  EXPECT_EQ(file->path.path(), tree.at("five.txt"));

  auto dir = FileInfo::of(rooted(tree.at("sub")));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->isDirectory);
  EXPECT_FALSE(dir->isRegular);

  auto fifo = FileInfo::of(rooted(tree.at("pipe")));
  ASSERT_TRUE(fifo);
  EXPECT_TRUE(fifo->isPipe);

  auto link = FileInfo::of(rooted(tree.at("five-link")));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->size, 5u);  // the link is followed
}

TEST_F(FileAccess, InfoFailsForMissingPathsAndWithoutStat) {
  EXPECT_FALSE(FileInfo::of(rooted(tree.at("missing"))));
  // five.txt is a regular file, so no path can continue below it.
  EXPECT_FALSE(FileInfo::of(rooted(tree.at("five.txt/below"))));
  // The file exists, so it is the missing Stat capability that makes this fail.
  EXPECT_FALSE(FileInfo::of(rooted(tree.at("five.txt"), PathCaps{PathCaps::Read})));
}

// Checks the combined listing against the two separate calls, entry by entry and in the same
// order. The dangling link makes sure the comparison also meets an entry without information.
TEST_F(FileAccess, ListingGivesWhatEntriesAndInfoAtGive) {
  ASSERT_TRUE(tree.symlink("nowhere", "dangling"));
  auto dir = Directory::open(rooted(tree.path()));
  ASSERT_TRUE(dir);
  auto names = dir->entries();
  auto listing = dir->listing();
  ASSERT_TRUE(names && listing);
  // The loop indexes both lists by the length of names, so unequal sizes must stop the test first.
  ASSERT_EQ(listing->size(), names->size());
  for (std::size_t i = 0; i < names->size(); ++i) {
    const auto& entry = (*listing)[i];
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.name, (*names)[i]);
    auto info = dir->infoAt(entry.name);
    ASSERT_EQ(entry.info.has_value(), info.has_value());
    // Both sides are known to be empty at this point, so there are no fields to compare.
    if (!info) continue;
    EXPECT_EQ(entry.info->path.path(), info->path.path());
    EXPECT_EQ(entry.info->size, info->size);
    EXPECT_EQ(entry.info->isDirectory, info->isDirectory);
    EXPECT_EQ(entry.info->isPipe, info->isPipe);
    EXPECT_EQ(entry.info->isRegular, info->isRegular);
  }
  // The link that leads nowhere cannot be examined.
  auto dangling = std::find_if(listing->begin(), listing->end(),
                               [](const DirectoryEntry& e) { return e.name == "dangling"; });
  ASSERT_NE(dangling, listing->end());
  EXPECT_FALSE(dangling->info);
  // Without Read there is no listing at all.
  auto blind = Directory::open(rooted(tree.path(), PathCaps{PathCaps::Stat | PathCaps::Lookup}));
  // Holds whether the open or the listing is what refuses; the short circuit keeps an empty
  // directory from being dereferenced.
  EXPECT_FALSE(blind && blind->listing());
}

TEST_F(FileAccess, DirectoryListsNamesWithoutDotEntries) {
  auto dir = Directory::open(rooted(tree.path()));
  ASSERT_TRUE(dir);
  auto names = dir->entries();
  ASSERT_TRUE(names);
  // The system promises no order for directory entries, so they are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"empty", "five-link", "five.txt", "hollow",
                                              "null-link", "pipe", "sub"}));

  auto hollow = Directory::open(rooted(tree.at("hollow")));
  ASSERT_TRUE(hollow);
  auto none = hollow->entries();
  // An empty directory gives a present but empty list, which is distinct from a failure.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FileAccess, DirectoryOpenNeedsADirectoryAndRead) {
  EXPECT_FALSE(Directory::open(rooted(tree.at("five.txt"))));
  EXPECT_FALSE(Directory::open(rooted(tree.at("missing"))));
  EXPECT_FALSE(Directory::open(rooted(tree.path(), PathCaps{PathCaps::Stat | PathCaps::Lookup})));
}

TEST_F(FileAccess, InfoAtStaysInsideTheDirectory) {
  auto dir = Directory::open(rooted(tree.at("sub")));
  ASSERT_TRUE(dir);
  auto inner = dir->infoAt("inner");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->size, 2u);
  EXPECT_EQ(inner->path.path(), tree.at("sub/inner"));
  // five.txt exists one level up, so only containment refuses these.
  EXPECT_FALSE(dir->infoAt("../five.txt"));
  // An absolute path is refused too, although it names an existing file.
  EXPECT_FALSE(dir->infoAt(tree.at("five.txt")));
  EXPECT_FALSE(dir->infoAt("missing"));
  // The empty name stands for the directory itself.
  auto self = dir->infoAt("");
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->isDirectory);

  // Lookup is not needed to open the directory, only to examine something in it, so the refusal
  // comes at infoAt.
  auto noLookup =
      Directory::open(rooted(tree.at("sub"), PathCaps{PathCaps::Read | PathCaps::Stat}));
  ASSERT_TRUE(noLookup);
  EXPECT_FALSE(noLookup->infoAt("inner"));
}

// The end is noticed by a read that finds nothing, not by one that comes back short: the first
// read asks for 32768 bytes, gets 5 and leaves the state Ok. Further reads at the end stay empty
// and keep the state.
TEST_F(FileAccess, FiveByteFileReadsOnceThenEnds) {
  auto f = File::openRead(rooted(tree.at("five.txt")));
  ASSERT_EQ(f->state(), FileState::Ok);
  ASSERT_TRUE(f->descriptor());
  EXPECT_EQ(f->size(), 5u);
  EXPECT_EQ(f->statSize(), 5u);
  auto bytes = f->read(32768);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
  EXPECT_EQ(f->state(), FileState::Ok);
  EXPECT_TRUE(f->read(32768).empty());
  EXPECT_EQ(f->state(), FileState::EndOfFile);
  EXPECT_TRUE(f->read(32768).empty());
  EXPECT_EQ(f->state(), FileState::EndOfFile);
}

// If size moved the position, the second read would not continue with "llo" after the "he" already
// taken.
TEST_F(FileAccess, SizeLeavesThePositionWhereItWas) {
  auto f = File::openRead(rooted(tree.at("five.txt")));
  auto head = f->read(2);
  EXPECT_EQ(std::string(head.begin(), head.end()), "he");
  EXPECT_EQ(f->size(), 5u);
  auto rest = f->read(100);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "llo");
}

TEST_F(FileAccess, EmptyFileEndsAtOnce) {
  auto f = File::openRead(rooted(tree.at("empty")));
  ASSERT_EQ(f->state(), FileState::Ok);
  EXPECT_EQ(f->size(), 0u);
  EXPECT_TRUE(f->read(32768).empty());
  EXPECT_EQ(f->state(), FileState::EndOfFile);
}

TEST_F(FileAccess, LargeFileReadsToItsEnd) {
  std::string content;
  // The i / 251 term keeps the pattern from repeating every 256 bytes, so lost or swapped pieces
  // show up. Byte 0 is 0, byte 256 is 1793 mod 256 = 1, and byte 32768, where a full second piece
  // starts, is 130.
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(tree.write("large", content));
  auto f = File::openRead(rooted(tree.at("large")));
  ASSERT_EQ(f->size(), content.size());
  std::string got;
  int reads = 0;
  // 100000 bytes need at least four reads of 32768 and one more to meet the end. The limit of 100
  // stops the loop if the end is never reported.
  while (f->state() == FileState::Ok && reads < 100) {
    auto piece = f->read(32768);
    EXPECT_LE(piece.size(), 32768u);
    got.append(piece.begin(), piece.end());
    ++reads;
  }
  EXPECT_EQ(f->state(), FileState::EndOfFile);
  EXPECT_EQ(got, content);
}

TEST_F(FileAccess, OnlyRegularFilesOpen) {
  struct Case {
    const char* name;
    PathCaps caps;
  };
  const Case cases[] = {
      {"sub", PathCaps::all()},
      {"pipe", PathCaps::all()},       // would block the open, then the reads
      {"null-link", PathCaps::all()},  // a device behind a link
      {"missing", PathCaps::all()},
      {"five.txt", PathCaps{PathCaps::Stat | PathCaps::Lookup}},  // no Read
  };
  for (const auto& c : cases) {
    auto f = File::openRead(rooted(tree.at(c.name), c.caps));
    // A refused open still yields an object that can be asked anything: it has no descriptor, size
    // 0 and empty reads.
    EXPECT_EQ(f->state(), FileState::Error) << c.name;
    EXPECT_FALSE(f->descriptor()) << c.name;
    EXPECT_EQ(f->size(), 0u) << c.name;
    EXPECT_TRUE(f->read(32768).empty()) << c.name;
  }
  // A link as such is no obstacle; the kind of its target decides, unlike null-link above.
  auto linked = File::openRead(rooted(tree.at("five-link")));
  EXPECT_EQ(linked->state(), FileState::Ok);
  EXPECT_EQ(linked->size(), 5u);
}

TEST_F(FileAccess, RefusedOpenMapsTheSystemError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  ASSERT_TRUE(tree.write("locked", "secret"));
  // Mode 0 takes read permission from the owner as well, so the open fails with EACCES for an
  // ordinary user.
  ASSERT_EQ(::chmod(tree.at("locked").c_str(), 0), 0);
  auto f = File::openRead(rooted(tree.at("locked")));
  EXPECT_EQ(f->state(), FileState::PermissionDenied);
  EXPECT_FALSE(f->descriptor());
}

// Three error numbers have states of their own; ENOENT and EIO show others landing on the general
// Error.
TEST(FileStateMapping, SystemErrorsMapOntoStates) {
  EXPECT_EQ(stateForErrno(EBADF), FileState::BadFileNumber);
  EXPECT_EQ(stateForErrno(EACCES), FileState::PermissionDenied);
  EXPECT_EQ(stateForErrno(EEXIST), FileState::Exists);
  EXPECT_EQ(stateForErrno(ENOENT), FileState::Error);
  EXPECT_EQ(stateForErrno(EIO), FileState::Error);
}

TEST_F(FileAccess, DescriptorIsReleasedWhenTheFileGoes) {
  // Counted before the open, so that the later counts are compared with what the process already
  // held.
  int before = openDescriptors();
  auto f = File::openRead(rooted(tree.at("five.txt")));
  ASSERT_TRUE(f->descriptor());
  EXPECT_EQ(openDescriptors(), before + 1);
  // Close-on-exec keeps the descriptor from passing to a program the process starts.
  EXPECT_EQ(::fcntl(*f->descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  f.reset();
  EXPECT_EQ(openDescriptors(), before);

  // The refused object is still alive when the count is taken, so the open itself must have left
  // no descriptor behind, not the destructor.
  auto refused = File::openRead(rooted(tree.at("pipe")));
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace troupe::files
