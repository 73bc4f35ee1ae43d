#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/byte_sequence.hpp"
#include "runtime/fifo.hpp"

namespace troupe::net {

/// The writes a connection has queued and the system has not yet wholly taken, oldest first,
/// and what the next send is to carry: a gather of the writes in memory at the front, or a run
/// still in a file with the adjacent runs of the same file behind it. Owned by one TcpStream and
/// used only in its turns; it makes no system call of its own.
class SendQueue {
 public:
  /// Bytes at the front that are still in a file: `size` of them at `offset` of `fd`.
  struct FileRun {
    int fd = -1;
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };

  /// No write waits.
  bool empty() const { return pending_.empty(); }
  /// Writes queued and not yet wholly confirmed.
  std::size_t size() const { return pending_.size(); }
  /// Their bytes not yet confirmed.
  std::uint64_t bytes() const { return bytes_; }

  /// Queues `data`, which must not be empty: a send of no bytes completes reporting no bytes,
  /// which is how a failed send reads.
  void push(ByteSequence data) {
    bytes_ += data.size();
    pending_.push_back({std::move(data), 0});
  }

  /// The front write is still in a file, so the next send goes from there (see fileRun).
  bool frontInFile() const { return !pending_.empty() && pending_.front().data.fileRegion(); }

  /// Fills `out` with the unconfirmed bytes of the writes in memory at the front, at most `most`
  /// of them, and returns how many: a write still in a file ends the gather, to go by itself once
  /// these have gone. The pieces point into the queued writes, which stay untouched until the
  /// send completes.
  std::size_t gather(iovec* out, std::size_t most) const;

  /// The unconfirmed bytes of the file run at the front (frontInFile must hold), joined with the
  /// runs right behind it that continue it in the same file, at most `most` writes in all.
  FileRun fileRun(std::size_t most) const;

  /// The system has taken `n` more bytes, which confirm the oldest writes first.
  void confirm(std::size_t n);

  /// Drops every write. With a send outstanding (`sendReading`) they are kept aside, unseen,
  /// until releaseRetired: the system may still be reading them.
  void dropAll(bool sendReading);
  /// The outstanding send has completed: what dropAll kept aside goes.
  void releaseRetired() { retired_.reset(); }

 private:
  struct PendingWrite {
    ByteSequence data;
    std::size_t sent = 0;  // bytes of data already confirmed
  };

  runtime::Fifo<PendingWrite> pending_;
  std::unique_ptr<runtime::Fifo<PendingWrite>> retired_;
  std::uint64_t bytes_ = 0;
};

}  // namespace troupe::net
