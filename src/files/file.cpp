#include "files/file.hpp"
#include "files/path_ops.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "files/file_info.hpp"

namespace troupe::files {

namespace {
// The most one read transfers on this system; asking for more only costs memory.
constexpr std::size_t maxRead = 0x7ffff000;
}  // namespace

std::unique_ptr<File> File::openRead(ScopedPath path, Links links) {
  auto file = std::make_unique<File>(Key{}, std::move(path));
  file->open(links);
  return file;
}

std::shared_ptr<File> File::openShared(ScopedPath path) {
  auto file = std::allocate_shared<File>(runtime::PoolAllocator<File>(), Key{}, std::move(path));
  file->open(Links::Follow);
  return file;
}

std::unique_ptr<File> File::absent(ScopedPath path) {
  auto file = std::make_unique<File>(Key{}, std::move(path));
  file->fail(ENOENT);
  return file;
}

std::unique_ptr<File> File::sharing(std::shared_ptr<const File> source) {
  auto file = std::make_unique<File>(Key{}, source->path_);
  file->fd_ = source->fd_;
  file->statSize_ = source->statSize_;
  file->statModifiedSeconds_ = source->statModifiedSeconds_;
  file->statModifiedNanos_ = source->statModifiedNanos_;
  file->statInode_ = source->statInode_;
  file->reachedWithoutLinks_ = source->reachedWithoutLinks_;
  file->source_ = std::move(source);
  return file;
}

// The flags are those of open below; with links refused, every part of the path is walked
// without following one, which only openat2 can ask of the system.
int File::openDescriptor(Links links) {
  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The path's own text, whose end is what the system is given: nothing is copied.
  const char* at = systemPath(path_.path()).data();
  if (links == Links::Follow) return ::open(at, flags);
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, at, &how, sizeof how));
  // ELOOP: a link on the way. The others: a system (or a filter in front of it) without
  // openat2, which cannot promise that no link was followed.
  if (fd < 0 && (errno == ELOOP || errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
    refusedLink_ = true;
  }
  return fd;
}

void File::open(Links links) {
  if (!path_.caps().has(PathCaps::Read)) {
    state_ = FileState::Error;
    return;
  }
  // Only regular files are opened at all: a device behind a link (/dev/zero) would be read
  // without end and a FIFO would block the session's turn. The status of what was actually
  // opened decides, which also covers a path whose attributes cannot be had; O_NONBLOCK keeps
  // the open itself from waiting on a FIFO, and has no effect on reading a regular file, so it
  // stays set.
  int fd = openDescriptor(links);
  if (fd < 0) {
    fail(errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    state_ = FileState::Error;
    return;
  }
  fd_ = fd;
  statSize_ = static_cast<std::uint64_t>(st.st_size);
  statModifiedSeconds_ = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  statModifiedNanos_ = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  statInode_ = static_cast<std::uint64_t>(st.st_ino);
  reachedWithoutLinks_ = links == Links::Refuse;
}

File::~File() {
  // A sharing File borrows its source's descriptor; the source closes it.
  if (fd_ >= 0 && !source_) ::close(fd_);
}

std::uint64_t File::size() {
  if (fd_ < 0) return 0;
  off_t here = ::lseek(fd_, 0, SEEK_CUR);
  if (here < 0) {
    fail(errno);
    return 0;
  }
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) {
    fail(errno);
    return 0;
  }
  if (::lseek(fd_, here, SEEK_SET) < 0) fail(errno);
  return static_cast<std::uint64_t>(end);
}

std::vector<char> File::read(std::uint64_t count) {
  if (fd_ < 0 || count == 0) return {};
  std::vector<char> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(count, maxRead)));
  bytes.resize(readInto(bytes));
  return bytes;
}

std::size_t File::readInto(std::span<char> buffer) {
  // Nothing asked for is not the end of the file.
  if (fd_ < 0 || buffer.empty()) return 0;
  std::size_t count = std::min(buffer.size(), maxRead);
  ssize_t n;
  do {
    n = ::read(fd_, buffer.data(), count);
  } while (n < 0 && errno == EINTR);  // a signal is no outcome of the read
  return settle(n);
}

std::size_t File::readAt(std::uint64_t offset, std::span<char> buffer) {
  if (fd_ < 0 || buffer.empty()) return 0;
  std::size_t count = std::min(buffer.size(), maxRead);
  ssize_t n;
  do {
    n = ::pread(fd_, buffer.data(), count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return settle(n);
}

// A read's outcome recorded in the state: a failure or the end of the file reads as no bytes.
std::size_t File::settle(ssize_t n) {
  if (n < 0) {
    fail(errno);
    return 0;
  }
  if (n == 0) {
    state_ = FileState::EndOfFile;
    return 0;
  }
  return static_cast<std::size_t>(n);
}

std::optional<int> File::descriptor() const {
  if (fd_ < 0) return std::nullopt;
  return fd_;
}

}  // namespace troupe::files
