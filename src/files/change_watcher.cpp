#include "files/change_watcher.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace troupe::files {

namespace {

// A directory's own attributes (its mode decides whether the path may be walked), its removal
// or move, and its entries made, replaced, removed or moved away, or given new attributes (a
// name known to be missing is answered as such until one appears under it). Events for entries
// already unlinked would only repeat what their removal said.
constexpr std::uint32_t directoryEvents = IN_ATTRIB | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO |
                                          IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                          IN_EXCL_UNLINK;
// A file's bytes and attributes, however they were reached (another hard link, a descriptor
// opened before it was kept), and its removal or move.
constexpr std::uint32_t fileEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::optional<int> added(int fd, const std::string& at, std::uint32_t mask,
                         std::error_code& error) {
  // Masks only grow: a file and a directory met at one inode keep both their events.
  int watch = ::inotify_add_watch(fd, at.c_str(), mask | IN_DONT_FOLLOW | IN_MASK_ADD);
  if (watch < 0) {
    error.assign(errno, std::generic_category());
    return std::nullopt;
  }
  return watch;
}

// SIGIO raised by any watcher, counted by the handler in the thread the watcher belongs to.
// Every other thread may see it later or not at all, which only makes its next drain read.
std::atomic<std::uint64_t> signalsRaised{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counted in a signal handler");

extern "C" void countRaised(int) {
  signalsRaised.fetch_add(1, std::memory_order_relaxed);
}

// SIGIO is this file's when nothing else in the process has claimed it; its default would end
// the process. Restarted calls keep the signal invisible to the reads and writes it interrupts.
bool handlerInPlace() {
  static const bool inPlace = [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
    struct sigaction mine {};
    mine.sa_handler = countRaised;
    sigemptyset(&mine.sa_mask);
    mine.sa_flags = SA_RESTART;
    return ::sigaction(SIGIO, &mine, nullptr) == 0;
  }();
  return inPlace;
}

}  // namespace

std::unique_ptr<ChangeWatcher> ChangeWatcher::open() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  std::unique_ptr<ChangeWatcher> watcher(new ChangeWatcher(fd));
  watcher->signalled_ = watcher->signalOnQueued();
  return watcher;
}

// The queue raises SIGIO for this thread alone, and the thread lets it through; until all of
// that is in place every drain reads.
bool ChangeWatcher::signalOnQueued() {
  if (!handlerInPlace()) return false;
  f_owner_ex owner{F_OWNER_TID, static_cast<pid_t>(::gettid())};
  if (::fcntl(fd_, F_SETOWN_EX, &owner) != 0) return false;
  sigset_t io;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  if (::pthread_sigmask(SIG_UNBLOCK, &io, nullptr) != 0) return false;
  // Nothing is watched yet, so nothing can be queued before the mark.
  signalsSeen_ = signalsCounted();
  int flags = ::fcntl(fd_, F_GETFL);
  return flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_ASYNC) == 0;
}

std::uint64_t ChangeWatcher::signalsCounted() {
  // The handler that matters runs on this very thread, between two of its instructions: only
  // the compiler must keep the count read where it stands among the thread's system calls.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::uint64_t count = signalsRaised.load(std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return count;
}

ChangeWatcher::~ChangeWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<int> ChangeWatcher::watchDirectory(const std::string& at, std::error_code& error) {
  return added(fd_, at, directoryEvents | IN_ONLYDIR, error);
}

std::optional<int> ChangeWatcher::watchFile(const std::string& at, std::error_code& error) {
  return added(fd_, at, fileEvents, error);
}

void ChangeWatcher::unwatch(int watch) {
  ::inotify_rm_watch(fd_, watch);
}

ChangeWatcher::Read ChangeWatcher::readQueued() {
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.get(), bufferSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN ? Read::Empty : Read::Failed;
  if (n == 0) return Read::Failed;
  filled_ = static_cast<std::size_t>(n);
  return Read::Filled;
}

std::size_t ChangeWatcher::decode(std::size_t at, WatchEvent& event) const {
  inotify_event head{};
  // Copied out: nothing promises the buffer holds the record at its alignment.
  std::memcpy(&head, buffer_.get() + at, sizeof head);
  const char* name = buffer_.get() + at + sizeof head;
  event.watch = head.wd;
  if (head.mask & IN_Q_OVERFLOW) {
    event.kind = WatchEvent::Kind::Overflow;
    event.watch = -1;
  } else if (head.mask & IN_IGNORED) {
    event.kind = WatchEvent::Kind::Gone;
  } else if (head.len > 0) {
    event.kind = WatchEvent::Kind::Child;
    event.name = std::string_view(name, ::strnlen(name, head.len));
  } else {
    event.kind = WatchEvent::Kind::Self;
  }
  return sizeof head + head.len;
}

bool ChangeWatcher::reportsAllChangesOf(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  // The file systems that only this machine's kernel writes to. Any other (network shares,
  // user-space and cluster file systems) may change without a word to this watcher.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlay
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x73717368:  // squashfs
    case 0xE0F5E1E2:  // erofs
    case 0x4D44:      // vfat
    case 0x2011BAB0:  // exfat
    case 0x5346544E:  // ntfs3
    case 0x9660:      // iso9660
      return true;
    default:
      return false;
  }
}

}  // namespace troupe::files
