#include "app/file_body.hpp"

#include <algorithm>
#include <utility>

#include "runtime/message_pool.hpp"

namespace troupe::app {

using net::ByteSequence;

void FileBody::begin(std::shared_ptr<const http::HttpMessage> response,
                     std::unique_ptr<files::File> file) {
  sent_ = std::move(response);
  // Shared with the pieces sent straight from it; the count comes from the worker's pool.
  file_.reset();
  if (file) {
    file_ = std::shared_ptr<files::File>(file.release(), std::default_delete<files::File>(),
                                         runtime::PoolAllocator<files::File>());
  }
  nextRun_ = 0;
  offset_ = 0;
  produced_ = 0;
  remaining_ = 0;
  encoder_.reset();
  waiting_ = false;
  std::uint64_t total = first_.lead.size() + first_.length;
  for (const auto& more : more_) total += more.lead.size() + more.length;
  fromFile_ = total > sentFromFileAbove;
}

void FileBody::start(std::shared_ptr<const http::HttpMessage> response,
                     std::unique_ptr<files::File> file, std::uint64_t offset,
                     std::uint64_t length) {
  first_ = BodyRun{{}, offset, length};
  more_.clear();
  begin(std::move(response), std::move(file));
}

void FileBody::start(std::shared_ptr<const http::HttpMessage> response,
                     std::unique_ptr<files::File> file, std::vector<BodyRun> runs) {
  if (runs.empty()) runs.emplace_back();
  first_ = std::move(runs.front());
  runs.erase(runs.begin());
  more_ = std::move(runs);
  begin(std::move(response), std::move(file));
}

void FileBody::startEncoded(std::shared_ptr<const http::HttpMessage> response,
                            std::unique_ptr<files::File> file, std::uint64_t length,
                            std::unique_ptr<BodyEncoder> encoder) {
  start(std::move(response), std::move(file), 0, length);
  fromFile_ = false;
  encoder_ = std::move(encoder);
}

void FileBody::produce() {
  if (!file_) return;
  waiting_ = false;
  produceWindow();
}

void FileBody::drop() {
  file_.reset();
  sent_.reset();
  encoder_.reset();
  first_ = BodyRun{};
  more_.clear();
  nextRun_ = 0;
  produced_ = 0;
  remaining_ = 0;
  waiting_ = false;
}

// Moves on to the next run and sends its lead; false when every run has been made.
bool FileBody::nextRun() {
  if (nextRun_ >= runCount()) return false;
  BodyRun& next = run(nextRun_++);
  offset_ = next.offset;
  produced_ = 0;
  remaining_ = next.length;
  if (!next.lead.empty()) sent_->sendBodyChunk(std::move(next.lead));
  return true;
}

void FileBody::produceWindow() {
  if (encoder_) {
    produceEncoded();
    return;
  }
  // Sent from the file: its size is taken again first, so a file that has shrunk ends its body
  // where the file now ends, as a read would have found.
  std::uint64_t size = 0;
  std::optional<int> fd;
  if (fromFile_) {
    size = file_->size();
    fd = file_->descriptor();
    if (!fd) {
      endBody();
      return;
    }
  }
  // A window at a time keeps what this connection holds in memory bounded however large the
  // file: the next window is made only after the session has taken its queued messages.
  std::size_t pieces = 0;
  while (pieces < windowPieces) {
    if (remaining_ == 0) {
      bool lead = nextRun_ < runCount() && !run(nextRun_).lead.empty();
      if (!nextRun()) break;
      pieces += lead ? 1 : 0;
      continue;
    }
    std::uint64_t at = offset_ + produced_;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, remaining_));
    if (fromFile_) {
      std::uint64_t available = size > at ? size - at : 0;
      if (available == 0) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, available));
      sent_->sendBodyChunk(ByteSequence::inFile(file_, *fd, at, want));
    } else {
      // Let go of once sent, on this worker: from its pool.
      auto storage =
          std::allocate_shared_for_overwrite<char[]>(runtime::PoolAllocator<char>(), want);
      char* bytes = storage.get();
      want = file_->readAt(at, {bytes, want});
      if (want == 0) break;  // the file ended early (it shrank) or the read failed
      // The piece is handed on as read: the connection sends from this very buffer.
      sent_->sendBodyChunk(ByteSequence::shared(std::move(storage), bytes, want));
    }
    produced_ += want;
    remaining_ -= want;
    ++pieces;
  }
  // Never more than the declared length, even if the file has grown since; a body cut short
  // still ends, and the session, counting the bytes, closes the connection after it.
  bool done = remaining_ == 0 && nextRun_ >= runCount();
  if (done || pieces < windowPieces || file_->state() != files::FileState::Ok) {
    endBody();
    return;
  }
  afterWindow();
}

// Each piece read is coded at once; the coder keeps what it has not yet given out. A file that
// ends before the length found when it was opened cannot be coded to its end, and the body is
// abandoned, not ended as if whole.
void FileBody::produceEncoded() {
  if (remaining_ == 0 && !nextRun()) {
    endBody();
    return;
  }
  if (!input_) input_ = std::make_unique_for_overwrite<char[]>(pieceSize);
  const BodyEncoder::Sink out = [this](ByteSequence piece) {
    sent_->sendBodyChunk(std::move(piece));
  };
  for (std::size_t n = 0; n < encodedWindowPieces; ++n) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, remaining_));
    std::size_t got = want == 0 ? 0 : file_->readAt(offset_ + produced_, {input_.get(), want});
    if (got == 0 && want != 0) {
      abandonBody();
      return;
    }
    produced_ += got;
    remaining_ -= got;
    bool last = remaining_ == 0;
    if (!encoder_->encode({input_.get(), got}, last, out)) {
      abandonBody();
      return;
    }
    if (last) {
      endBody();
      return;
    }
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

void FileBody::abandonBody() {
  auto sent = std::move(sent_);
  drop();
  sent->abandonBody();
}

void FileBody::unthrottled() {
  throttled_ = false;
  if (!waiting_ || !file_) return;
  waiting_ = false;
  produceWindow();
}

}  // namespace troupe::app
