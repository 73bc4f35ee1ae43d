#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <optional>

#include "app/resolved_target.hpp"
#include "app/web/validators.hpp"
#include "files/change_watcher.hpp"
#include "files/file.hpp"
#include "files/scoped_path.hpp"
#include "http/http_message.hpp"
#include "net/byte_sequence.hpp"

namespace troupe::app::web {

/// The files one worker's web handlers have opened, kept open with their status across requests
/// and never trusted past a change: every directory on a kept file's path and the file itself are
/// watched, and the changes queued are taken in before each lookup, so an answer never predates
/// a change that was complete when the lookup began. A name found missing in a watched directory
/// is kept as such until something appears under it. When a change may have been missed (the
/// queue of changes overflowed, a watch could not be placed) it lets go of everything. Bounded in
/// entries, each holding one descriptor. What answers about a kept file repeat (its validators,
/// and the bytes of a small one) is made once and let go of with the entry. Belongs to one
/// thread; never shared.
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
  /// True when `file` is the last File openFile gave and it stood for a name kept as missing.
  bool knownMissing(const files::File& file) const override { return &file == lastMissing_; }

  /// A file of at most this many bytes may have its bytes held with its entry.
  static constexpr std::uint64_t heldFileMost = 32 * 1024;
  /// The bytes held by one cache in all.
  static constexpr std::uint64_t heldBytesMost = 4 * 1024 * 1024;

  /// What the answers about one kept file have in common, made by the first that needs it.
  struct Kept {
    std::optional<Validators> validators;
    std::string lastModified;  // validators->modified as an HTTP date, made with them
    // The last whole answer made from the held bytes for a GET, and what it depends on beside
    // the file and its date: the type it names and the form (coding and Vary) it was chosen
    // in. Only read once kept, it is handed out again for as long as all of that is the same.
    std::shared_ptr<http::HttpMessage> answer;
    std::string answerType;
    unsigned answerForm = 0;
  };
  /// The record of `file`, a File this cache handed out, while its entry is kept; nothing for
  /// any other File.
  Kept* keptWith(const files::File& file);
  /// The whole of `file` (a File this cache handed out, still kept and small enough), read once
  /// and held with its entry; nothing when it is not kept, too large, the bytes held are at
  /// their bound, or the file no longer has the size it had when opened.
  std::optional<net::ByteSequence> bytesOf(const files::File& file);

  /// True when the name of `file` (a File this cache handed out, still kept) followed by
  /// `ending` is kept as missing from the same directory: settled with no path made and nothing
  /// opened, as lookups of a file's precompressed siblings are on nearly every answer.
  bool missingBeside(const files::File& file, std::string_view ending);

  /// Entries kept now, of files and of missing names.
  std::size_t size() const { return entries_.size(); }
  /// The bytes held now, of all entries.
  std::uint64_t heldBytes() const { return heldBytes_; }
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
    Kept kept;
    std::optional<net::ByteSequence> bytes;  // all of the file, once read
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
  Entry* entryOf(const files::File& file);
  std::unique_ptr<files::File> missing(const files::ScopedPath& path);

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
  std::list<Entry*> recent_;  // most recently used first
  std::unordered_map<std::string, std::unique_ptr<Directory>> directories_;  // by `at`
  std::unordered_map<int, Watch> watches_;
  // Kept files by descriptor: a File reading through a kept descriptor shares its number, and
  // no other File can have it while that one is open.
  std::unordered_map<int, Entry*> byDescriptor_;
  std::uint64_t heldBytes_ = 0;
  // The last File openFile gave, when it stood for a name kept as missing.
  const files::File* lastMissing_ = nullptr;
  bool clearAfterDrain_ = false;
  int intakesHeld_ = 0;  // OneIntake objects alive
};

}  // namespace troupe::app::web
