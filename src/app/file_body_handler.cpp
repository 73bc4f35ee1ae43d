#include "app/file_body_handler.hpp"

#include <utility>

namespace troupe::app {

FileBodyHandler::FileBodyHandler(const Environment& env, std::shared_ptr<http::SessionRef> session)
    : env_(&env), session_(std::move(session)), body_(session_) {}

void FileBodyHandler::handleRequest(std::shared_ptr<const http::HttpMessage> request) {
  // The path goes out as received, whatever becomes of the request; a request refused as
  // malformed was never taken, and may have no path.
  if (env_->out && !request->refusal) env_->out->print(request->url.path);
  // The response is made when a request comes and lives in this call until it is handed over: an
  // idle connection holds no record.
  auto response = answer(*request);
  // Only a body still to be read needs the record here; otherwise the session alone holds it.
  if (!file_) {
    session_->respond(std::move(response));
    return;
  }
  if (bodyEncoder_) {
    std::uint64_t length = file_->statSize();
    body_.startEncoded(response, std::move(file_), length, std::move(bodyEncoder_));
  } else if (!bodyRuns_.empty()) {
    body_.start(response, std::move(file_), std::move(bodyRuns_));
    bodyRuns_.clear();
  } else {
    body_.start(response, std::move(file_), bodyOffset_, response->bodySize);
  }
  session_->respond(std::move(response));
}

}  // namespace troupe::app
