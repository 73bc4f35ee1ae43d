#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace troupe::net {

/// Bytes that are still in a file: the run of a ByteSequence made by ByteSequence::inFile starts
/// at `offset` of descriptor `fd`, which `file` keeps open.
struct FileRegion {
  std::shared_ptr<const void> file;
  int fd = -1;
  std::uint64_t offset = 0;
};

/// An immutable run of bytes shared by handle: copying a ByteSequence copies a pointer, never the
/// bytes, so a body piece added by a handler is the very memory the socket later sends.
class ByteSequence {
 public:
  /// The empty sequence.
  ByteSequence() = default;

  /// Takes ownership of a string's bytes.
  explicit ByteSequence(std::string bytes) {
    auto owner = std::make_shared<const std::string>(std::move(bytes));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
  }

  /// Takes ownership of a byte vector.
  explicit ByteSequence(std::vector<char> bytes) {
    auto owner = std::make_shared<const std::vector<char>>(std::move(bytes));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
  }

  /// Refers to bytes with static storage (a literal); nothing is allocated.
  template <std::size_t N>
  static ByteSequence literal(const char (&text)[N]) {
    ByteSequence s;
    s.data_ = text;
    s.size_ = N - 1;
    return s;
  }

  /// Shares `size` bytes at `data`, kept alive by `owner`.
  static ByteSequence shared(std::shared_ptr<const void> owner, const char* data,
                             std::size_t size) {
    ByteSequence s;
    s.owner_ = std::move(owner);
    s.data_ = data;
    s.size_ = size;
    return s;
  }

  /// `size` bytes at `offset` of descriptor `fd`, left in the file: a connection sends them from
  /// there, without their passing through this process's memory. `file` keeps the descriptor
  /// open for as long as the sequence exists.
  static ByteSequence inFile(std::shared_ptr<const void> file, int fd, std::uint64_t offset,
                             std::size_t size) {
    ByteSequence s;
    s.owner_ = std::make_shared<const FileRegion>(FileRegion{std::move(file), fd, offset});
    s.data_ = &regionMark;
    s.size_ = size;
    return s;
  }

  /// Where the bytes are when they are still in a file (see inFile); null for bytes in memory.
  const FileRegion* fileRegion() const {
    return data_ == &regionMark ? static_cast<const FileRegion*>(owner_.get()) : nullptr;
  }

  /// The bytes in memory; for a sequence still in a file there are none to point at (data() is
  /// not to be read and view() is empty), while size() is its length.
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const {
    if (data_ == &regionMark) return {};
    return {data_, size_};
  }

  /// The bytes from `offset`, at most `count` of them, sharing this sequence's storage.
  ByteSequence slice(std::size_t offset, std::size_t count = std::string_view::npos) const {
    if (offset > size_) offset = size_;
    if (count > size_ - offset) count = size_ - offset;
    if (const FileRegion* region = fileRegion()) {
      return inFile(region->file, region->fd, region->offset + offset, count);
    }
    ByteSequence s;
    s.owner_ = owner_;
    s.data_ = data_ + offset;
    s.size_ = count;
    return s;
  }

  /// Drops the first `n` bytes (all of them when there are fewer) in place: the same as
  /// slice(n), without a second handle on the storage.
  void removePrefix(std::size_t n) {
    if (n > size_) n = size_;
    if (fileRegion()) {
      *this = slice(n);
      return;
    }
    data_ += n;
    size_ -= n;
  }

  /// Keeps only the first `count` bytes, in place.
  void truncate(std::size_t count) {
    if (count < size_) size_ = count;
  }

  /// True when both sequences refer to the same bytes (not merely equal bytes).
  bool sameStorage(const ByteSequence& other) const {
    const FileRegion* mine = fileRegion();
    const FileRegion* theirs = other.fileRegion();
    if (mine || theirs) {
      return mine && theirs && mine->fd == theirs->fd && mine->offset == theirs->offset &&
             size_ == other.size_;
    }
    return data_ == other.data_ && size_ == other.size_;
  }

  /// Equal bytes; bytes still in a file equal only the same run of the same file.
  friend bool operator==(const ByteSequence& a, const ByteSequence& b) {
    if (a.fileRegion() || b.fileRegion()) return a.sameStorage(b);
    return a.view() == b.view();
  }

 private:
  // data_ points here for bytes still in a file; no sequence of bytes in memory ever does.
  static inline const char regionMark = 0;

  std::shared_ptr<const void> owner_;
  const char* data_ = "";
  std::size_t size_ = 0;
};

}  // namespace troupe::net
