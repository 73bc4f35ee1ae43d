#pragma once

#include <memory>
#include <string_view>

#include "app/environment.hpp"
#include "app/file_body.hpp"
#include "app/resolved_target.hpp"
#include "http/byte_sequence.hpp"
#include "http/http_message.hpp"
#include "http/request_handler.hpp"
#include "http/session_ref.hpp"

namespace troupe::app {

/// Answers one session's requests from the working directory as browsers and download tools
/// expect: status codes, content types with charsets, index pages, validators with 304, and
/// single byte ranges. Chosen at start-up in place of the FileHandler; owned by its session and
/// called only in the session's turns.
class WebHandler final : public http::RequestHandler {
 public:
  /// A handler answering for `session` with the authority and console of `env`.
  WebHandler(std::shared_ptr<const Environment> env, std::shared_ptr<http::SessionRef> session);

  void unthrottled() override { body_.unthrottled(); }
  void requestEnd() override {}
  void cancelled() override { body_.drop(); }
  void throttled() override { body_.throttled(); }
  void needBody() override { body_.produce(); }
  void requestChunk(http::ByteSequence) override {}
  void handleRequest(std::shared_ptr<const http::HttpMessage> request) override;

 private:
  std::shared_ptr<http::HttpMessage> answer(const http::HttpMessage& request);
  std::shared_ptr<http::HttpMessage> serveDirectory(const http::HttpMessage& request,
                                                    ResolvedTarget& target);
  std::shared_ptr<http::HttpMessage> serveFile(const http::HttpMessage& request,
                                               std::unique_ptr<files::File> file,
                                               std::string_view name);

  std::shared_ptr<const Environment> env_;
  std::shared_ptr<http::SessionRef> session_;
  std::unique_ptr<files::File> file_;  // the file the response being built will send, if any
  std::uint64_t bodyOffset_ = 0;       // where in file_ that response's body begins
  FileBody body_;                      // the body of the last response handed over
};

}  // namespace troupe::app
