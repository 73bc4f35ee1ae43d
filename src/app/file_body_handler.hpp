#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/environment.hpp"
#include "app/file_body.hpp"
#include "files/file.hpp"
#include "http/http_message.hpp"
#include "http/request_handler.hpp"
#include "http/session_ref.hpp"
#include "net/byte_sequence.hpp"

namespace troupe::app {

/// What every handler that serves the working directory does the same way: it prints each
/// request's path, builds the answer (the derived handler's part), hands it to the session and
/// produces its body from the file the answer chose, paced by the connection through FileBody.
/// One per exchange, owned by the session that conducts it and called only in its turns.
class FileBodyHandler : public http::RequestHandler {
 public:
  void unthrottled() override { body_.unthrottled(); }
  void requestEnd() override {}
  void cancelled() override { body_.drop(); }
  void throttled() override { body_.throttled(); }
  void needBody() override { body_.produce(); }
  void requestChunk(net::ByteSequence) override {}
  void handleRequest(std::shared_ptr<const http::HttpMessage> request) final;

 protected:
  /// A handler answering for `session` with the authority and console of `env`, which its
  /// factory holds for as long as its handlers live.
  FileBodyHandler(const Environment& env, std::shared_ptr<http::SessionRef> session);

  /// The response to `request`. When its body comes from a file, the answer leaves that file in
  /// file_ and where the body begins in bodyOffset_; the body is the response's bodySize bytes.
  /// An answer whose body is several runs of the file leaves them in bodyRuns_ instead; one
  /// whose body is the file coded leaves the coder in bodyEncoder_.
  virtual std::shared_ptr<http::HttpMessage> answer(const http::HttpMessage& request) = 0;

  // Not shared: a handler is made for every request on every worker, and a count the workers
  // all changed would pass between their caches each time.
  const Environment* env_;
  std::shared_ptr<http::SessionRef> session_;
  std::unique_ptr<files::File> file_;  // the file the response being built will send, if any
  std::uint64_t bodyOffset_ = 0;       // where in file_ that response's body begins
  std::vector<BodyRun> bodyRuns_;      // or the runs of file_ that make that body
  std::unique_ptr<BodyEncoder> bodyEncoder_;  // or what all of file_ passes through for it

 private:
  FileBody body_;  // the body of the response handed over
};

}  // namespace troupe::app
