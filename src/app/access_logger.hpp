#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "app/console_stream.hpp"
#include "http/http_message.hpp"
#include "http/request_handler.hpp"
#include "runtime/runtime.hpp"

namespace troupe::app {

/// The request logger of --log: one line per finished exchange in the Combined Log Format. A
/// line is made in the session's turn and handed to a stream actor of its own, which gathers
/// lines from every worker and writes them in batches: a session's turn never writes to the file.
/// A line names its client by numeric address, as every log tool reads that field, so it asks for
/// no host names.
class AccessLogger final : public http::RequestLogger {
 public:
  /// A logger writing its lines to `stream`.
  explicit AccessLogger(std::shared_ptr<ConsoleStream> stream) : stream_(std::move(stream)) {}

  /// A logger appending to the file at `path` (made if missing), its stream on `executor`;
  /// nothing when the file cannot be opened for appending.
  static std::shared_ptr<AccessLogger> openFile(runtime::Executor executor,
                                                const std::string& path);

  void log(const std::string& clientName, std::uint64_t bodyBytes,
           const std::shared_ptr<const http::HttpMessage>& request,
           const std::shared_ptr<const http::HttpMessage>& response) override;

  /// The line for one exchange finished at `when`, without its "\n". The body bytes are the
  /// response's: a Buffered body's size, else what the session counted; none for HEAD.
  static std::string line(const std::string& clientName, std::uint64_t bodyBytes,
                          const http::HttpMessage& request, const http::HttpMessage& response,
                          std::time_t when);

 private:
  std::shared_ptr<ConsoleStream> stream_;
};

}  // namespace troupe::app
