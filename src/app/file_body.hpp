#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "files/file.hpp"
#include "http/http_message.hpp"
#include "http/session_ref.hpp"

namespace troupe::app {

/// Produces the body of one response from a run of an open file, a window of pieces at a time
/// and paced by the connection's throttling, so a connection holds a bounded amount however long
/// the run. Owned by a handler and called only in its session's turns.
class FileBody {
 public:
  /// Bytes per body piece, each one write toward the connection.
  static constexpr std::size_t pieceSize = 32768;
  /// Pieces produced per window before yielding to the connection.
  static constexpr std::size_t windowPieces = 8;
  /// Bodies longer than this are not read: each piece is a run of the file, which the connection
  /// sends straight from it. Shorter ones are read, so their few bytes share the head's send.
  static constexpr std::uint64_t sentFromFileAbove = windowPieces * pieceSize;

  /// A producer whose windows go on through `session`.
  explicit FileBody(std::shared_ptr<http::SessionRef> session) : session_(std::move(session)) {}

  /// Makes `length` bytes of `file` from `offset` on the body of `response`, which declares that
  /// length; nothing is produced before the first produce.
  void start(std::shared_ptr<const http::HttpMessage> response, std::unique_ptr<files::File> file,
             std::uint64_t offset, std::uint64_t length);
  /// The session asks for body: the next window, unless the body is done or none was started.
  void produce();
  /// True while a started body has not ended.
  bool active() const { return file_ != nullptr; }
  /// Lets go of the body and the file without ending it (the connection is gone, or a new
  /// exchange begins).
  void drop();

  void throttled() { throttled_ = true; }
  void unthrottled();

 private:
  void produceWindow();
  void produceRuns();
  void afterWindow();
  void endBody();

  std::shared_ptr<http::SessionRef> session_;
  std::shared_ptr<const http::HttpMessage> sent_;  // the response whose body this is
  std::shared_ptr<files::File> file_;              // the file being sent from, if any
  std::uint64_t offset_ = 0;                       // where in the file the body begins
  std::uint64_t produced_ = 0;                     // body bytes produced so far
  std::uint64_t remaining_ = 0;  // body bytes still owed to sent_'s declared length
  bool throttled_ = false;       // the connection said throttled and not yet unthrottled
  bool waiting_ = false;         // a window ended while throttled; unthrottled resumes
};

}  // namespace troupe::app
