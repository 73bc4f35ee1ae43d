#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/body_encoder.hpp"
#include "files/file.hpp"
#include "http/http_message.hpp"
#include "http/session_ref.hpp"
#include "net/byte_sequence.hpp"

namespace troupe::app {

/// One stretch of a body made from a file: `lead` bytes held in memory (a part's head, say),
/// then `length` bytes of the file from `offset`.
struct BodyRun {
  net::ByteSequence lead;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

/// Produces the body of one response from runs of an open file, a window of pieces at a time
/// and paced by the connection's throttling, so a connection holds a bounded amount however long
/// the runs. Owned by a handler and called only in its session's turns.
class FileBody {
 public:
  /// Bytes per body piece, each one write toward the connection.
  static constexpr std::size_t pieceSize = 32768;
  /// Pieces produced per window before yielding to the connection.
  static constexpr std::size_t windowPieces = 8;
  /// Pieces coded per window when the body passes through an encoder: coding costs far more per
  /// byte than sending, so such a window holds the worker about as long as a plain one.
  static constexpr std::size_t encodedWindowPieces = 2;
  /// Bodies longer than this are not read: each piece is a run of the file, which the connection
  /// sends straight from it. Shorter ones are read, so their few bytes share the head's send.
  static constexpr std::uint64_t sentFromFileAbove = windowPieces * pieceSize;

  /// A producer whose windows go on through `session`.
  explicit FileBody(std::shared_ptr<http::SessionRef> session) : session_(std::move(session)) {}

  /// Makes `length` bytes of `file` from `offset` on the body of `response`, which declares that
  /// length; nothing is produced before the first produce.
  void start(std::shared_ptr<const http::HttpMessage> response, std::unique_ptr<files::File> file,
             std::uint64_t offset, std::uint64_t length);
  /// The same for a body made of `runs` in order, whose leads and lengths add up to the length
  /// `response` declares.
  void start(std::shared_ptr<const http::HttpMessage> response, std::unique_ptr<files::File> file,
             std::vector<BodyRun> runs);
  /// Makes the first `length` bytes of `file`, passed through `encoder`, the body of
  /// `response`, whose length is not known ahead. A file that ends early abandons the body.
  void startEncoded(std::shared_ptr<const http::HttpMessage> response,
                    std::unique_ptr<files::File> file, std::uint64_t length,
                    std::unique_ptr<BodyEncoder> encoder);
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
  void begin(std::shared_ptr<const http::HttpMessage> response,
             std::unique_ptr<files::File> file);
  std::size_t runCount() const { return 1 + more_.size(); }
  BodyRun& run(std::size_t n) { return n == 0 ? first_ : more_[n - 1]; }
  bool nextRun();
  void produceWindow();
  void produceEncoded();
  void afterWindow();
  void endBody();
  void abandonBody();

  std::shared_ptr<http::SessionRef> session_;
  std::shared_ptr<const http::HttpMessage> sent_;  // the response whose body this is
  std::shared_ptr<files::File> file_;              // the file being sent from, if any
  BodyRun first_;                // the body's first run, here so a one-run body allocates none
  std::vector<BodyRun> more_;    // the runs after it
  std::size_t nextRun_ = 0;      // the run that follows the current one, first_ being 0
  bool fromFile_ = false;        // pieces are runs of the file, sent from it, not read here
  std::uint64_t offset_ = 0;     // where in the file the current run begins
  std::uint64_t produced_ = 0;   // bytes of the current run produced so far
  std::uint64_t remaining_ = 0;  // bytes of the current run still to produce
  std::unique_ptr<BodyEncoder> encoder_;  // what the body passes through, if anything
  std::unique_ptr<char[]> input_;         // a piece read for the encoder; kept to be reused
  bool throttled_ = false;       // the connection said throttled and not yet unthrottled
  bool waiting_ = false;         // a window ended while throttled; unthrottled resumes
};

}  // namespace troupe::app
