#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/resolved_target.hpp"
#include "files/change_watcher.hpp"
#include "files/file.hpp"
#include "files/scoped_path.hpp"

namespace troupe::app::web {

/// The files one worker's web handlers have opened, kept open with their status across requests
/// and never trusted past a change: every directory on a kept file's path and the file itself are
/// watched, and the changes queued are taken in before each lookup, so an answer never predates
/// a change that was complete when the lookup began. A name found missing in a watched directory
/// is kept as such until something appears under it. When a change may have been missed (the
/// queue of changes overflowed, a watch could not be placed) it lets go of everything. Bounded in
/// entries, each holding one descriptor. Belongs to one thread; never shared.
class OpenFileCache final : public FileOpener {
 public:
  /// Entries each of `workers` caches may keep when the process may hold `descriptorLimit`
  /// descriptors and `connectionLimit` connections (0: no limit), and its user `watchLimit`
  /// watches: what is left once every connection may hold its socket and a file being sent, and
  /// at most a quarter of the watches. 0 turns caching off.
  static std::size_t entriesPerWorker(std::uint64_t descriptorLimit, std::uint64_t connectionLimit,
                                      std::size_t workers, std::uint64_t watchLimit);
  /// entriesPerWorker for this process, with its soft descriptor limit raised to the hard one
  /// first, as the room of the cache comes from it.
  static std::size_t entriesPerWorkerHere(std::uint64_t connectionLimit, std::size_t workers);

  /// A cache of at most `capacity` entries; 0 keeps nothing.
  explicit OpenFileCache(std::size_t capacity);
  ~OpenFileCache() override;
  OpenFileCache(const OpenFileCache&) = delete;
  OpenFileCache& operator=(const OpenFileCache&) = delete;

  /// While one is held, lookups trust the changes taken in when it was made, instead of each
  /// taking in the queue anew: the lookups of one answer (its file, an index page, precompressed
  /// siblings) then cost one read of the queue. Made in the turn that answers a request, so after
  /// the request arrived; a change complete before it was sent has been taken in.
  class OneIntake {
   public:
    /// Takes in the queued changes of `cache`; nothing when there is none.
    explicit OneIntake(OpenFileCache* cache);
    ~OneIntake();
    OneIntake(const OneIntake&) = delete;
    OneIntake& operator=(const OneIntake&) = delete;

   private:
    OpenFileCache* cache_;
  };

  /// The calling thread's cache, made with `capacity` the first time the thread asks.
  static OpenFileCache& ofThisThread(std::size_t capacity);

  /// The file at `path`, opened for reading: through a kept descriptor when one is kept and
  /// nothing on its way has changed since, else opened now (and kept, when it can be watched).
  /// Failures show in the File's state, as with File::openRead.
  std::unique_ptr<files::File> openFile(const files::ScopedPath& path) override;

  /// Entries kept now, of files and of missing names.
  std::size_t size() const { return entries_.size(); }
  /// Lets go of every entry and watch.
  void clear();

 private:
  struct Directory;
  struct Entry {
    std::shared_ptr<const files::File> file;  // none: nothing is there
    Directory* directory = nullptr;           // the directory it is listed in
    std::string name;                         // its name there
    int watch = -1;  // the watch on the file itself; -1 when nothing is there
    std::list<Entry*>::iterator recent;
    const std::string* key = nullptr;  // its key in entries_
  };
  struct Directory {
    std::string at;  // the path handed to the system
    int watch = -1;
    Directory* parent = nullptr;
    std::string name;  // its name in the parent
    std::unordered_map<std::string, Directory*> directories;
    std::unordered_map<std::string, Entry*> files;
  };
  struct Watch {
    Directory* directory = nullptr;  // a directory's watch, or else a file's
    std::vector<Entry*> entries;     // the entries kept of that file (hard links: several)
    bool alive = true;               // false once the system has removed it
  };

  void takeChanges();
  void changed(const files::WatchEvent& event);
  std::unique_ptr<files::File> openAndKeep(const files::ScopedPath& path);
  Entry& keep(const files::ScopedPath& path, Directory* directory, std::string name,
              std::shared_ptr<const files::File> file, int watch, Watch* record);
  Directory* watchedDirectories(std::string_view at, bool& doubt);
  void drop(Entry* entry);
  void dropBelow(Directory* directory);
  void collect(Directory* directory, std::vector<Entry*>& into);
  void releaseIfUnused(Directory* directory);
  void releaseIfUnused(int watch);
  void unwatch(int watch);

  std::size_t capacity_;
  std::unique_ptr<files::ChangeWatcher> watcher_;
  // Hashes a path's text however it is held, so a lookup makes no key.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;  // by the file's path
  std::list<Entry*> recent_;                        // most recently used first
  std::unordered_map<std::string, std::unique_ptr<Directory>> directories_;  // by `at`
  std::unordered_map<int, Watch> watches_;
  bool clearAfterDrain_ = false;
  int intakesHeld_ = 0;  // OneIntake objects alive
};

}  // namespace troupe::app::web
