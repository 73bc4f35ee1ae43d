#include "app/web/open_file_cache.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <utility>

#include "files/path_ops.hpp"

namespace troupe::app::web {

namespace {

using files::File;
using files::WatchEvent;

// Descriptors the process holds besides connections and kept files: standard streams, the
// listening socket, each worker's event queue, wake-up and watcher, a log, the TLS files.
constexpr std::uint64_t reservedDescriptors = 64;
constexpr std::uint64_t reservedPerWorker = 4;
// Beyond this many entries in all a cache costs more memory and watches than it saves.
constexpr std::uint64_t mostEntries = 16384;

// A watch that failed because nothing watchable is there (the request names nothing, or not
// a directory, or nothing this process may read) says nothing about the kept entries; any other
// failure (no watches left, no memory) means changes may go unseen.
bool absent(const std::error_code& error) {
  switch (error.value()) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case ELOOP:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

std::uint64_t userWatchLimit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::uint64_t limit = 0;
  if (!(in >> limit)) return 8192;  // the system's own default
  return limit;
}

}  // namespace

std::size_t OpenFileCache::entriesPerWorker(std::uint64_t descriptorLimit,
                                            std::uint64_t connectionLimit, std::size_t workers,
                                            std::uint64_t watchLimit) {
  if (workers == 0) return 0;
  std::uint64_t reserved = reservedDescriptors + reservedPerWorker * workers;
  std::uint64_t room = 0;
  if (connectionLimit > 0) {
    // Every connection may hold its socket and the file of the answer it is sending.
    std::uint64_t connections =
        connectionLimit > descriptorLimit / 2 ? descriptorLimit : 2 * connectionLimit;
    if (descriptorLimit > reserved + connections) room = descriptorLimit - reserved - connections;
  } else {
    // Connections without a limit may take what there is: the cache keeps to a quarter.
    std::uint64_t quarter = descriptorLimit / 4;
    if (quarter > reserved) room = quarter - reserved;
  }
  // Each entry watches its file and may watch a directory of its own.
  room = std::min({room, watchLimit / 4, mostEntries});
  return static_cast<std::size_t>(room / workers);
}

std::size_t OpenFileCache::entriesPerWorkerHere(std::uint64_t connectionLimit,
                                                std::size_t workers) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  std::uint64_t descriptors = limit.rlim_cur == RLIM_INFINITY
                                  ? mostEntries * 16
                                  : static_cast<std::uint64_t>(limit.rlim_cur);
  return entriesPerWorker(descriptors, connectionLimit, workers, userWatchLimit());
}

OpenFileCache::OpenFileCache(std::size_t capacity) : capacity_(capacity) {
  if (capacity_ > 0) watcher_ = files::ChangeWatcher::open();
}

OpenFileCache::~OpenFileCache() = default;

OpenFileCache& OpenFileCache::ofThisThread(std::size_t capacity) {
  thread_local OpenFileCache cache(capacity);
  return cache;
}

std::unique_ptr<File> OpenFileCache::openFile(const files::ScopedPath& path) {
  lastMissing_ = nullptr;
  if (!watcher_) return File::openRead(path);
  // With nothing kept, nothing queued can matter: what it names has been let go.
  if (!entries_.empty() && intakesHeld_ == 0) takeChanges();
  auto found = entries_.find(path.path());
  if (found == entries_.end()) return openAndKeep(path);
  Entry& entry = found->second;
  recent_.splice(recent_.begin(), recent_, entry.recent);
  if (!entry.file) return missing(path);
  return File::sharing(entry.file);
}

std::unique_ptr<File> OpenFileCache::missing(const files::ScopedPath& path) {
  auto file = File::absent(path);
  lastMissing_ = file.get();
  return file;
}

OpenFileCache::OneIntake::OneIntake(OpenFileCache* cache) : cache_(cache) {
  if (!cache_) return;
  if (cache_->watcher_ && !cache_->entries_.empty()) cache_->takeChanges();
  ++cache_->intakesHeld_;
}

OpenFileCache::OneIntake::~OneIntake() {
  if (cache_) --cache_->intakesHeld_;
}

OpenFileCache::Entry* OpenFileCache::entryOf(const File& file) {
  auto fd = file.descriptor();
  if (!fd) return nullptr;
  auto found = byDescriptor_.find(*fd);
  return found == byDescriptor_.end() ? nullptr : found->second;
}

OpenFileCache::Kept* OpenFileCache::keptWith(const File& file) {
  Entry* entry = entryOf(file);
  return entry ? &entry->kept : nullptr;
}

std::optional<net::ByteSequence> OpenFileCache::bytesOf(const File& file) {
  Entry* entry = entryOf(file);
  if (!entry) return std::nullopt;
  if (entry->bytes) return entry->bytes;
  std::uint64_t size = entry->file->statSize();
  if (size == 0 || size > heldFileMost || heldBytes_ + size > heldBytesMost) return std::nullopt;
  // Read through a File of its own, so the one asking keeps its state whatever the read meets.
  // A change made since the entry was opened is in the queue and lets go of it, bytes and all,
  // at the next intake; until then the bytes are those a read of the file would give now.
  auto reader = File::sharing(entry->file);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (reader->readAt(0, {bytes.data(), bytes.size()}) != bytes.size()) return std::nullopt;
  entry->bytes.emplace(std::move(bytes));
  heldBytes_ += size;
  return entry->bytes;
}

bool OpenFileCache::missingBeside(const File& file, std::string_view ending) {
  if (!watcher_) return false;
  if (intakesHeld_ == 0) takeChanges();
  Entry* entry = entryOf(file);
  if (!entry) return false;
  std::string name = entry->name;
  name += ending;
  auto found = entry->directory->files.find(name);
  if (found == entry->directory->files.end() || found->second->file) return false;
  // Used as a lookup would use it, so the file's companions are not the first to be let go of.
  recent_.splice(recent_.begin(), recent_, found->second->recent);
  return true;
}

void OpenFileCache::clear() {
  entries_.clear();
  byDescriptor_.clear();
  heldBytes_ = 0;
  recent_.clear();
  directories_.clear();
  watches_.clear();
  clearAfterDrain_ = false;
  // A new watcher drops every watch at once, and with them whatever the old one had queued.
  watcher_.reset();
  if (capacity_ > 0) watcher_ = files::ChangeWatcher::open();
}

void OpenFileCache::takeChanges() {
  watcher_->drain([this](const WatchEvent& event) { changed(event); });
  if (clearAfterDrain_) clear();
}

void OpenFileCache::changed(const WatchEvent& event) {
  if (clearAfterDrain_) return;
  if (event.kind == WatchEvent::Kind::Overflow) {
    // The watcher is still being read: it is replaced once the drain is over.
    clearAfterDrain_ = true;
    return;
  }
  auto found = watches_.find(event.watch);
  // A watch let go of already, with everything under it.
  if (found == watches_.end()) return;
  Watch& watch = found->second;
  if (event.kind == WatchEvent::Kind::Gone) watch.alive = false;
  if (!watch.directory) {
    // Dropping the last entry releases the watch, and with it the list being walked.
    std::vector<Entry*> entries = watch.entries;
    for (Entry* entry : entries) drop(entry);
    return;
  }
  Directory* directory = watch.directory;
  if (event.kind != WatchEvent::Kind::Child) {
    dropBelow(directory);
    return;
  }
  std::string name(event.name);
  std::vector<Entry*> doomed;
  if (auto sub = directory->directories.find(name); sub != directory->directories.end()) {
    collect(sub->second, doomed);
  }
  if (auto file = directory->files.find(name); file != directory->files.end()) {
    doomed.push_back(file->second);
  }
  for (Entry* entry : doomed) drop(entry);
}

std::unique_ptr<File> OpenFileCache::openAndKeep(const files::ScopedPath& path) {
  std::string at(files::systemPath(path.path()));
  std::size_t slash = at.rfind('/');
  std::string_view parent = slash == std::string::npos ? std::string_view(".")
                            : slash == 0               ? std::string_view("/")
                                                       : std::string_view(at).substr(0, slash);
  std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return File::openRead(path);

  // Watches first, from the top down, then the open: a change made after a watch is placed is
  // reported, so once the file is open every change that could make it stale will be seen.
  bool doubt = false;
  Directory* directory = watchedDirectories(parent, doubt);
  if (!directory) {
    if (doubt) clear();
    return File::openRead(path);
  }
  std::error_code error;
  auto watch = watcher_->watchFile(at, error);
  if (!watch) {
    // Its directory is watched, so the name's appearance will be reported: until then it is
    // missing (the precompressed siblings asked for with nearly every file mostly are).
    if (error.value() == ENOENT && !directory->files.contains(name)) {
      keep(path, directory, std::move(name), nullptr, -1, nullptr);
      return missing(path);
    }
    if (absent(error)) {
      releaseIfUnused(directory);
    } else {
      clear();
    }
    return File::openRead(path);
  }
  Watch& record = watches_[*watch];
  // Links are refused on the way: a change behind one would touch no directory watched here.
  auto file = File::openRead(path, File::Links::Refuse);
  bool keepable = file->state() == files::FileState::Ok && !record.directory &&
                  files::ChangeWatcher::reportsAllChangesOf(*file->descriptor()) &&
                  !directory->files.contains(name);
  if (!keepable) {
    releaseIfUnused(*watch);
    releaseIfUnused(directory);
    if (file->refusedLink()) return File::openRead(path);
    return file;
  }

  std::shared_ptr<const File> kept(std::move(file));
  keep(path, directory, std::move(name), kept, *watch, &record);
  return File::sharing(std::move(kept));
}

OpenFileCache::Entry& OpenFileCache::keep(const files::ScopedPath& path, Directory* directory,
                                          std::string name, std::shared_ptr<const File> file,
                                          int watch, Watch* record) {
  auto slot = entries_.try_emplace(std::string(path.path())).first;
  Entry& entry = slot->second;
  entry.file = std::move(file);
  entry.directory = directory;
  entry.name = std::move(name);
  entry.watch = watch;
  entry.key = &slot->first;
  recent_.push_front(&entry);
  entry.recent = recent_.begin();
  directory->files.emplace(entry.name, &entry);
  if (record) record->entries.push_back(&entry);
  if (entry.file) byDescriptor_[*entry.file->descriptor()] = &entry;
  // Room is made once the new entry holds its directories and its watch, which the oldest may
  // share.
  while (entries_.size() > capacity_) drop(recent_.back());
  return entry;
}

OpenFileCache::Directory* OpenFileCache::watchedDirectories(std::string_view at, bool& doubt) {
  // Each directory on the way, from the first ("/" or ".") to `at` itself.
  std::vector<std::string_view> way;
  std::size_t from = 0;
  if (at.front() == '/') {
    way.push_back("/");
    from = 1;
  } else {
    way.push_back(".");
    if (at == ".") from = at.size();
  }
  while (from < at.size()) {
    std::size_t next = at.find('/', from);
    way.push_back(at.substr(0, next));
    from = next == std::string_view::npos ? at.size() : next + 1;
  }

  Directory* parent = nullptr;
  for (std::string_view step : way) {
    std::string key(step);
    if (auto known = directories_.find(key); known != directories_.end()) {
      parent = known->second.get();
      continue;
    }
    std::error_code error;
    auto watch = watcher_->watchDirectory(key, error);
    if (!watch) {
      doubt = !absent(error);
      releaseIfUnused(parent);
      return nullptr;
    }
    Watch& record = watches_[*watch];
    // A directory already watched under another path (a bind mount): its events would name
    // that path, so nothing is kept under this one.
    if (record.directory) {
      releaseIfUnused(parent);
      return nullptr;
    }
    auto made = std::make_unique<Directory>();
    Directory* directory = made.get();
    directory->at = key;
    directory->watch = *watch;
    directory->parent = parent;
    if (parent) {
      directory->name = key.substr(key.rfind('/') + 1);
      parent->directories.emplace(directory->name, directory);
    }
    record.directory = directory;
    directories_.emplace(std::move(key), std::move(made));
    parent = directory;
  }
  return parent;
}

void OpenFileCache::drop(Entry* entry) {
  Directory* directory = entry->directory;
  int watch = entry->watch;
  directory->files.erase(entry->name);
  if (auto record = watch < 0 ? watches_.end() : watches_.find(watch); record != watches_.end()) {
    auto& list = record->second.entries;
    list.erase(std::find(list.begin(), list.end(), entry));
  }
  recent_.erase(entry->recent);
  if (entry->file) byDescriptor_.erase(*entry->file->descriptor());
  if (entry->bytes) heldBytes_ -= entry->bytes->size();
  // The watch goes before the descriptor: a file whose last name went away would otherwise be
  // freed at the close and its watch removed by the system under this one's hands.
  if (watch >= 0) releaseIfUnused(watch);
  entries_.erase(*entry->key);
  releaseIfUnused(directory);
}

void OpenFileCache::dropBelow(Directory* directory) {
  std::vector<Entry*> doomed;
  collect(directory, doomed);
  for (Entry* entry : doomed) drop(entry);
}

void OpenFileCache::collect(Directory* directory, std::vector<Entry*>& into) {
  for (auto& [name, entry] : directory->files) into.push_back(entry);
  for (auto& [name, sub] : directory->directories) collect(sub, into);
}

void OpenFileCache::releaseIfUnused(Directory* directory) {
  while (directory && directory->files.empty() && directory->directories.empty()) {
    Directory* parent = directory->parent;
    unwatch(directory->watch);
    if (parent) parent->directories.erase(directory->name);
    directories_.erase(directory->at);
    directory = parent;
  }
}

void OpenFileCache::releaseIfUnused(int watch) {
  auto record = watches_.find(watch);
  if (record == watches_.end() || record->second.directory || !record->second.entries.empty()) {
    return;
  }
  unwatch(watch);
}

void OpenFileCache::unwatch(int watch) {
  auto record = watches_.find(watch);
  if (record == watches_.end()) return;
  if (record->second.alive) watcher_->unwatch(watch);
  watches_.erase(record);
}

}  // namespace troupe::app::web
