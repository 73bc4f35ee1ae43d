#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "files/file_state.hpp"
#include "files/scoped_path.hpp"
#include "runtime/message_pool.hpp"

namespace troupe::files {

/// A regular file opened for reading. Its operations never fail outright: each outcome shows in
/// state(). The descriptor is closed when the File goes, so it is held by one owner at a time.
/// One is opened for nearly every request, so its memory comes from the worker's pool.
class File : public runtime::PoolAllocated {
  struct Key {
    explicit Key() = default;
  };

 public:
  /// Whether opening follows symbolic links on the way to the file.
  enum class Links {
    Follow,
    // No part of the path may be a link: a holder that watches the path's directories for
    // changes sees only those on the way it walked, not those behind a link.
    Refuse,
  };

  /// Opens `path` for reading. Only a regular file (symbolic links followed, unless refused) is
  /// opened; anything else, a missing Read permission or a refusal by the system leaves the File
  /// with no descriptor and a state other than Ok.
  static std::unique_ptr<File> openRead(ScopedPath path, Links links = Links::Follow);
  /// openRead for a holder that will share the File with the sends of its runs: the File and
  /// its shared count are made together, in one allocation.
  static std::shared_ptr<File> openShared(ScopedPath path);

  /// A File reading through the descriptor of `source`, an open File (state Ok) that keeps it
  /// open for as long as either is held: the same file and status, with a state of its own.
  static std::unique_ptr<File> sharing(std::shared_ptr<const File> source);

  /// The File openRead gives for a path where nothing is, made without asking the system, for a
  /// holder that knows nothing is there.
  static std::unique_ptr<File> absent(ScopedPath path);

  File(Key, ScopedPath path) : path_(std::move(path)) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  /// The size found by seeking to the end and back; 0 with no descriptor.
  std::uint64_t size();

  /// Up to `count` bytes from one system read; empty at the end of the file (state EndOfFile),
  /// on failure (its state) or with no descriptor.
  std::vector<char> read(std::uint64_t count);

  /// read into `buffer`, for callers that bring their own storage; returns the bytes read.
  std::size_t readInto(std::span<char> buffer);

  /// readInto from `offset` on, leaving the file position where it was; the same outcomes.
  std::size_t readAt(std::uint64_t offset, std::span<char> buffer);

  /// The size the file's status reported when it was opened; 0 with no descriptor.
  std::uint64_t statSize() const { return statSize_; }
  /// What the same status said of the file's modification time and inode.
  std::int64_t statModifiedSeconds() const { return statModifiedSeconds_; }
  std::int64_t statModifiedNanos() const { return statModifiedNanos_; }
  std::uint64_t statInode() const { return statInode_; }

  /// The open descriptor, for calls that move bytes without reading them here (such as
  /// sendfile); nothing when opening failed. Still owned by the File.
  std::optional<int> descriptor() const;

  FileState state() const { return state_; }
  /// True when openRead with Links::Refuse met a symbolic link on the path, or the system could
  /// not refuse them; the path may still name a file that following links would open.
  bool refusedLink() const { return refusedLink_; }
  /// True when the file was opened with links refused: no part of its path is a link, so it is
  /// where its path says.
  bool reachedWithoutLinks() const { return reachedWithoutLinks_; }
  const ScopedPath& path() const { return path_; }

 private:
  void open(Links links);
  int openDescriptor(Links links);
  void fail(int err) { state_ = stateForErrno(err); }
  std::size_t settle(ssize_t n);

  ScopedPath path_;
  int fd_ = -1;
  FileState state_ = FileState::Ok;
  std::uint64_t statSize_ = 0;
  std::int64_t statModifiedSeconds_ = 0;
  std::int64_t statModifiedNanos_ = 0;
  std::uint64_t statInode_ = 0;
  bool refusedLink_ = false;
  bool reachedWithoutLinks_ = false;
  std::shared_ptr<const File> source_;  // the File whose descriptor this one reads, if any
};

}  // namespace troupe::files
