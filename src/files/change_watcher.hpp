#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace troupe::files {

/// One change reported by a ChangeWatcher.
struct WatchEvent {
  enum class Kind {
    Child,     // something happened to the entry `name` of a watched directory
    Self,      // the watched directory or file itself changed, moved or went away
    Gone,      // the watch no longer exists: what it watched is gone, or it was removed
    Overflow,  // changes were lost: nothing watched may be trusted any more
  };
  Kind kind = Kind::Self;
  int watch = -1;         // the watch it belongs to; -1 for Overflow
  std::string_view name;  // for Child: the entry's name, valid until the handler returns
};

/// Reports changes to watched directories and files as they happen, to the one thread that owns
/// it (the one that opened it). A change is queued by the system call that makes it, before that
/// call returns, so once a change is complete the next drain reports it. Not shared between
/// threads.
///
/// Finding the queue empty costs no system call: the system call that queues a change also
/// raises SIGIO for the owning thread, and a raised signal runs its handler before the thread
/// is back from the kernel. Whatever the thread learns from the kernel after a change was
/// complete (a request read by a system call, or a completion run on the thread) it learns
/// once the handler has run, so a drain that finds no signal since the last one finds nothing
/// queued. Where the signal cannot be had (another owner of SIGIO in the process), each drain
/// reads the queue.
class ChangeWatcher {
 public:
  /// A watcher of its own, owned by the calling thread, or nothing when the system will not give
  /// one (too many in use).
  static std::unique_ptr<ChangeWatcher> open();

  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;
  ~ChangeWatcher();

  /// Watches the directory at the system path `at` (no link followed): its own attributes, its
  /// removal or move, and entries that appear, are removed, moved away or change their
  /// attributes. The same directory watched twice gives the same watch.
  std::optional<int> watchDirectory(const std::string& at, std::error_code& error);
  /// Watches the file at `at` (no link followed): writes, attribute changes and its removal,
  /// whichever path they were made through.
  std::optional<int> watchFile(const std::string& at, std::error_code& error);
  /// Stops a watch; its Gone event follows in a later drain.
  void unwatch(int watch);

  /// Hands every change queued so far to `handle`, without waiting: no system call when none
  /// was queued since the last drain. `handle` may watch and unwatch but must not drain.
  template <class Handle>
  void drain(Handle&& handle) {
    if (quiet()) return;
    // The mark moves before the read: a change queued after it raises a signal past the mark.
    signalsSeen_ = signalsCounted();
    for (;;) {
      Read read = readQueued();
      if (read == Read::Empty) return;
      if (read == Read::Failed) {
        // What was queued cannot be had: as good as lost.
        handle(WatchEvent{WatchEvent::Kind::Overflow, -1, {}});
        return;
      }
      for (std::size_t at = 0; at < filled_;) at += deliver(at, handle);
    }
  }

  /// True when changes to the file open at `fd` are all reported: it lies on a file system kept
  /// by this machine, not one that others may change behind its back (network and user-space
  /// file systems).
  static bool reportsAllChangesOf(int fd);

  /// True when nothing can have been queued since the last drain began: the signal is had, and
  /// none came since.
  bool quiet() const { return signalled_ && signalsCounted() == signalsSeen_; }

 private:
  enum class Read { Filled, Empty, Failed };

  explicit ChangeWatcher(int fd) : fd_(fd), buffer_(std::make_unique<char[]>(bufferSize)) {}

  bool signalOnQueued();
  static std::uint64_t signalsCounted();
  Read readQueued();
  template <class Handle>
  std::size_t deliver(std::size_t at, Handle& handle) {
    WatchEvent event;
    std::size_t length = decode(at, event);
    handle(event);
    return length;
  }
  std::size_t decode(std::size_t at, WatchEvent& event) const;

  static constexpr std::size_t bufferSize = 16384;
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  std::size_t filled_ = 0;
  bool signalled_ = false;         // SIGIO comes to this thread whenever a change is queued
  std::uint64_t signalsSeen_ = 0;  // the signals counted when the last drain began
};

}  // namespace troupe::files
