#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <utility>

#include "app/environment.hpp"
#include "app/file_body.hpp"
#include "app/file_body_handler.hpp"
#include "files/directory.hpp"
#include "http/http_message.hpp"
#include "http/session_ref.hpp"

namespace troupe::app {

/// Answers one exchange's request from the working directory: a file's bytes, a directory's
/// listing or a short refusal, always "200 OK". Owned by its session and called only in the
/// session's turns.
class FileHandler final : public FileBodyHandler {
 public:
  /// Bytes per body piece, each one write toward the connection.
  static constexpr std::size_t pieceSize = FileBody::pieceSize;
  /// Pieces produced per needBody before the handler yields to the connection.
  static constexpr std::size_t windowPieces = FileBody::windowPieces;
  /// Files longer than this are sent straight from the file rather than read (see FileBody).
  static constexpr std::uint64_t sentFromFileAbove = FileBody::sentFromFileAbove;

  /// A handler answering for `session` with the authority and console of `env`, which its
  /// factory holds for as long as its handlers live.
  FileHandler(const Environment& env, std::shared_ptr<http::SessionRef> session)
      : FileBodyHandler(env, std::move(session)) {}

 private:
  std::shared_ptr<http::HttpMessage> answer(const http::HttpMessage& request) override;
  // These fill in `response`, the answer being built for the request in hand.
  void answerPath(http::HttpMessage& response, std::string_view rel, bool headOnly);
  // Makes the whole of `file`, `size` bytes, the Buffered body of `response`; false when the file
  // gives fewer.
  static bool readWhole(http::HttpMessage& response, files::File& file, std::uint64_t size);
  void listDirectory(http::HttpMessage& response, const std::optional<files::ScopedPath>& path,
                     std::string_view dirText, std::string_view linkPrefix);
};

}  // namespace troupe::app
