/*
 * Turns the queued writes into what one send can take and retires them as bytes go out. gather
 * covers pieces in memory and fileRun covers file regions; neither changes the queue. Only confirm
 * moves it forward, so a partial send resumes at the right byte.
 */
#include "net/send_queue.hpp"

#include <algorithm>

namespace troupe::net {

std::size_t SendQueue::gather(iovec* out, std::size_t most) const {
  std::size_t count = 0;
  for (const PendingWrite& item : pending_) {
    // Stopping at a file region keeps the bytes in order; zero means one is in front.
    if (count == most || item.data.fileRegion()) break;
    // The system only reads through the pointer.
    out[count].iov_base = const_cast<char*>(item.data.data() + item.sent);
    out[count].iov_len = item.data.size() - item.sent;
    ++count;
  }
  return count;
}

// The queue must not be empty and its front must be a file region.
SendQueue::FileRun SendQueue::fileRun(std::size_t most) const {
  const PendingWrite& first = pending_.front();
  const FileRegion& region = *first.data.fileRegion();
  FileRun run{region.fd, region.offset + first.sent, first.data.size() - first.sent};
  std::uint64_t next = region.offset + first.data.size();
  for (std::size_t i = 1; i < pending_.size() && i < most; ++i) {
    const FileRegion* more = pending_[i].data.fileRegion();
    if (more == nullptr || more->fd != region.fd || more->offset != next) break;
    run.size += pending_[i].data.size();
    next += pending_[i].data.size();
  }
  return run;
}

void SendQueue::confirm(std::size_t n) {
  while (n > 0 && !pending_.empty()) {
    PendingWrite& front = pending_.front();
    std::size_t left = front.data.size() - front.sent;
    // With pieces of 10 and 20 bytes, confirming 15 removes the first and leaves the second with
    // sent at 5.
    if (n < left) {
      front.sent += n;
      bytes_ -= n;
      return;
    }
    bytes_ -= left;
    n -= left;
    pending_.pop_front();
  }
}

void SendQueue::dropAll(bool sendReading) {
  // A send still reading needs its bytes alive, so the pieces move to retired_.
  if (sendReading) retired_ = std::make_unique<runtime::Fifo<PendingWrite>>(std::move(pending_));
  pending_.clear();
  bytes_ = 0;
}

}  // namespace troupe::net
