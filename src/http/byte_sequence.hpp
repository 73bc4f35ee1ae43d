#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace troupe::http {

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

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  /// The bytes from `offset`, at most `count` of them, sharing this sequence's storage.
  ByteSequence slice(std::size_t offset, std::size_t count = std::string_view::npos) const {
    if (offset > size_) offset = size_;
    if (count > size_ - offset) count = size_ - offset;
    ByteSequence s;
    s.owner_ = owner_;
    s.data_ = data_ + offset;
    s.size_ = count;
    return s;
  }

  /// True when both sequences refer to the same bytes in memory (not merely equal bytes).
  bool sameStorage(const ByteSequence& other) const {
    return data_ == other.data_ && size_ == other.size_;
  }

  friend bool operator==(const ByteSequence& a, const ByteSequence& b) {
    return a.view() == b.view();
  }

 private:
  std::shared_ptr<const void> owner_;
  const char* data_ = "";
  std::size_t size_ = 0;
};

}  // namespace troupe::http
