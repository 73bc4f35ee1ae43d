#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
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

  /// Opens the file at `path` for appending, made if missing: its descriptor, or -1 with errno
  /// set.
  static int openForAppend(const std::string& path);
  /// A logger appending to `fd`, opened by openForAppend from `path`, its stream on `executor`.
  static std::shared_ptr<AccessLogger> onFile(runtime::Executor executor, int fd,
                                              std::string path);

  /// Opens the file's path again, for a log that was moved aside, and sends the lines that
  /// follow there. The reason, when it cannot be opened; the old file then stays in use.
  std::optional<std::string> reopen();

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
  std::string path_;  // absolute; empty for a stream that is no file of its own
};

}  // namespace troupe::app
