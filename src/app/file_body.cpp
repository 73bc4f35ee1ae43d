#include "app/file_body.hpp"

#include <algorithm>
#include <utility>

namespace troupe::app {

using http::ByteSequence;

void FileBody::start(std::shared_ptr<const http::HttpMessage> response,
                     std::unique_ptr<files::File> file, std::uint64_t offset,
                     std::uint64_t length) {
  sent_ = std::move(response);
  file_ = std::move(file);
  offset_ = offset;
  produced_ = 0;
  remaining_ = length;
  waiting_ = false;
}

void FileBody::produce() {
  if (!file_) return;
  waiting_ = false;
  produceWindow();
}

void FileBody::drop() {
  file_.reset();
  sent_.reset();
  produced_ = 0;
  remaining_ = 0;
  waiting_ = false;
}

void FileBody::produceWindow() {
  if (produced_ + remaining_ > sentFromFileAbove) {
    produceRuns();
    return;
  }
  // A window at a time keeps what this connection holds in memory bounded however large the
  // file: the next window is read only after the session has taken its queued messages.
  for (std::size_t n = 0; n < windowPieces && remaining_ > 0; ++n) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, remaining_));
    auto storage = std::make_shared_for_overwrite<char[]>(want);
    char* bytes = storage.get();
    std::size_t got = file_->readAt(offset_ + produced_, {bytes, want});
    if (got == 0) break;  // the file ended early (it shrank) or the read failed
    remaining_ -= got;
    produced_ += got;
    // The piece is handed on as read: the connection sends from this very buffer.
    sent_->sendBodyChunk(ByteSequence::shared(std::move(storage), bytes, got));
  }
  // Never more than the declared length, even if the file has grown since; a body cut short
  // still ends, and the session, counting the bytes, closes the connection after it.
  if (remaining_ == 0 || file_->state() != files::FileState::Ok) {
    endBody();
    return;
  }
  afterWindow();
}

// The same window of pieces, each a run of the file left where it is. The file's size is taken
// again first, so a file that has shrunk ends its body where the file now ends, as a read would
// have found.
void FileBody::produceRuns() {
  std::uint64_t size = file_->size();
  auto fd = file_->descriptor();
  std::uint64_t at = offset_ + produced_;
  std::uint64_t available = size > at ? size - at : 0;
  for (std::size_t n = 0; n < windowPieces && remaining_ > 0 && available > 0 && fd; ++n) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>({pieceSize, remaining_, available}));
    sent_->sendBodyChunk(ByteSequence::inFile(file_, *fd, offset_ + produced_, want));
    produced_ += want;
    remaining_ -= want;
    available -= want;
  }
  if (remaining_ == 0 || available == 0 || !fd || file_->state() != files::FileState::Ok) {
    endBody();
    return;
  }
  afterWindow();
}

void FileBody::afterWindow() {
  if (throttled_) {
    waiting_ = true;
    return;
  }
  session_->continueBody();
}

void FileBody::endBody() {
  auto sent = std::move(sent_);
  drop();
  sent->finishBody();
}

void FileBody::unthrottled() {
  throttled_ = false;
  if (!waiting_ || !file_) return;
  waiting_ = false;
  produceWindow();
}

}  // namespace troupe::app
