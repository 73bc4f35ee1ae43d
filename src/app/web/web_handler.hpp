#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "app/environment.hpp"
#include "app/file_body_handler.hpp"
#include "app/resolved_target.hpp"
#include "app/web/open_file_cache.hpp"
#include "app/web/web_types.hpp"
#include "files/file.hpp"
#include "http/http_message.hpp"
#include "http/session_ref.hpp"

namespace troupe::app::web {

/// Answers one session's requests from the working directory as browsers and download tools
/// expect: status codes, content types with charsets, index pages, validators with 304, and
/// single byte ranges. Chosen at start-up in place of the FileHandler; owned by its session and
/// called only in the session's turns.
class WebHandler final : public FileBodyHandler {
 public:
  /// A handler answering for `session` with the authority, console and options of `env`, and
  /// the content types of `types` (both held by its factory for as long as its handlers live),
  /// keeping up to `keptFiles` files open in its worker's cache (0: opening each file for each
  /// request).
  WebHandler(const Environment& env, std::shared_ptr<http::SessionRef> session,
             const WebTypes& types, std::size_t keptFiles = 0)
      : FileBodyHandler(env, std::move(session)), types_(&types), keptFiles_(keptFiles) {}

 private:
  std::shared_ptr<http::HttpMessage> answer(const http::HttpMessage& request) override;
  std::shared_ptr<http::HttpMessage> answerAllowed(const http::HttpMessage& request);
  std::shared_ptr<http::HttpMessage> answerPath(const http::HttpMessage& request);
  std::shared_ptr<http::HttpMessage> serveSpa(const http::HttpMessage& request);
  std::shared_ptr<http::HttpMessage> serveDirectory(const http::HttpMessage& request,
                                                    ResolvedTarget& target);
  std::shared_ptr<http::HttpMessage> serveFile(const http::HttpMessage& request,
                                               std::unique_ptr<files::File> file,
                                               std::string_view name);
  OpenFileCache* cache() const;
  FileOpener* opener() const;

  const WebTypes* types_;  // not shared, as the environment is not
  std::size_t keptFiles_;
  // Set by serveFile for answer: the answer is a kept one, whole already; or it is one to keep.
  bool answerReused_ = false;
  OpenFileCache::Kept* keepAnswerIn_ = nullptr;
};

}  // namespace troupe::app::web
