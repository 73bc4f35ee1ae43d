#include "http/read_buffer.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace troupe::http {

using net::ByteSequence;

void ReadBuffer::append(ByteSequence block) {
  // An empty block would only lengthen every later search.
  if (block.empty()) return;
  size_ += block.size();
  blocks_.push_back(std::move(block));
}

// Where the first buffered line feed is, counted from the front; when there is none, the search
// position is kept so that the next search starts where this one ended.
std::optional<std::size_t> ReadBuffer::lineFeed() {
  std::size_t before = scanBefore_;  // bytes in the blocks ahead of block i
  for (std::size_t i = scanBlock_; i < blocks_.size(); ++i) {
    std::size_t from = i == scanBlock_ ? scanOffset_ : 0;
    std::size_t at = blocks_[i].view().find('\n', from);
    if (at != std::string_view::npos) return before + at;
    before += blocks_[i].size();
  }
  if (!blocks_.empty()) {
    scanBlock_ = blocks_.size() - 1;
    scanOffset_ = blocks_.back().size();
    scanBefore_ = size_ - scanOffset_;
  }
  return std::nullopt;
}

std::optional<ByteSequence> ReadBuffer::takeLine() {
  std::optional<std::size_t> n = lineFeed();
  if (!n) return std::nullopt;
  ByteSequence line = takeBlock(*n);
  drop(1);
  if (!line.empty() && line.view().back() == '\r') line.truncate(line.size() - 1);
  return line;
}

std::optional<std::string_view> ReadBuffer::takeLineView() {
  spent_ = {};
  std::optional<std::size_t> n = lineFeed();
  if (!n) return std::nullopt;
  std::string_view line;
  if (*n < blocks_.front().size()) {
    // Inside the front block, whose storage stays with spent_ should the drop use it up.
    line = blocks_.front().view().substr(0, *n);
  } else {
    joined_.clear();
    joined_.reserve(*n);
    for (const auto& block : blocks_) {
      std::size_t take = std::min(*n - joined_.size(), block.size());
      joined_.append(block.data(), take);
      if (joined_.size() == *n) break;
    }
    line = joined_;
  }
  drop(*n + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

ByteSequence ReadBuffer::takeBlock(std::size_t n) {
  n = std::min(n, size_);
  if (n == 0) return {};
  if (n <= blocks_.front().size()) {
    ByteSequence out = blocks_.front().slice(0, n);
    drop(n);
    return out;
  }
  std::string joined;
  joined.reserve(n);
  for (const auto& block : blocks_) {
    std::size_t take = std::min(n - joined.size(), block.size());
    joined.append(block.data(), take);
    if (joined.size() == n) break;
  }
  drop(n);
  return ByteSequence(std::move(joined));
}

void ReadBuffer::clear() {
  releaseViews();
  blocks_.clear();
  size_ = 0;
  scanBlock_ = 0;
  scanOffset_ = 0;
  scanBefore_ = 0;
}

void ReadBuffer::drop(std::size_t n) {
  size_ -= n;
  while (n > 0) {
    ByteSequence& front = blocks_.front();
    if (n < front.size()) {
      front.removePrefix(n);
      if (scanBlock_ == 0) {
        scanOffset_ = scanOffset_ > n ? scanOffset_ - n : 0;
      } else {
        scanBefore_ -= n;
      }
      return;
    }
    n -= front.size();
    // The scan mark moves with its block; when its own block goes, the new front is unscanned.
    if (scanBlock_ > 0) {
      --scanBlock_;
      scanBefore_ -= front.size();
    } else {
      scanOffset_ = 0;
    }
    // A view of its bytes (takeLineView) may still be read.
    spent_ = std::move(front);
    blocks_.pop_front();
  }
}

}  // namespace troupe::http
