#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/environment.hpp"
#include "files/directory.hpp"
#include "files/file.hpp"
#include "http/byte_sequence.hpp"
#include "http/http_message.hpp"
#include "http/request_handler.hpp"
#include "http/session_ref.hpp"

namespace troupe::app {

/// Answers one session's requests from the working directory: a file's bytes, a directory's
/// listing or a short refusal, always "200 OK". Owned by its session and called only in the
/// session's turns.
class FileHandler final : public http::RequestHandler {
 public:
  /// Bytes per body piece, each one write toward the connection.
  static constexpr std::size_t pieceSize = 32768;
  /// Pieces produced per needBody before the handler yields to the connection.
  static constexpr std::size_t windowPieces = 8;
  /// Files longer than this are not read: each piece is a run of the file, which the connection
  /// sends straight from it. Shorter ones are read, so their few bytes share the head's send.
  static constexpr std::uint64_t sentFromFileAbove = windowPieces * pieceSize;

  /// A handler answering for `session` with the authority and console of `env`.
  FileHandler(std::shared_ptr<const Environment> env, std::shared_ptr<http::SessionRef> session);

  void unthrottled() override;
  void requestEnd() override {}
  void cancelled() override;
  void throttled() override { throttled_ = true; }
  void needBody() override;
  void requestChunk(http::ByteSequence) override {}
  void handleRequest(std::shared_ptr<const http::HttpMessage> request) override;

 private:
  // These fill in `response`, the answer being built for the request in hand.
  void answer(http::HttpMessage& response, std::string_view rel);
  void serveFile(http::HttpMessage& response, std::shared_ptr<files::File> file,
                 std::string_view rel);
  void listDirectory(http::HttpMessage& response, const std::optional<files::ScopedPath>& path,
                     std::string_view dirText, std::string_view linkPrefix);
  void handOver(std::shared_ptr<http::HttpMessage> response);
  void produceWindow();
  void produceRuns();
  void afterWindow();
  void endBody();

  std::shared_ptr<const Environment> env_;
  std::shared_ptr<http::SessionRef> session_;
  std::shared_ptr<const http::HttpMessage> sent_;  // the last response handed to the session
  std::shared_ptr<files::File> file_;              // the file whose body is being produced, if any
  std::uint64_t produced_ = 0;                     // body bytes of sent_ produced so far
  std::uint64_t remaining_ = 0;  // body bytes still owed to sent_'s declared length
  bool throttled_ = false;       // the connection said throttled and not yet unthrottled
  bool waiting_ = false;         // a window ended while throttled; unthrottled resumes
};

}  // namespace troupe::app
