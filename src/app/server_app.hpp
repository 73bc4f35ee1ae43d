#pragma once

#include "app/environment.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <string_view>

namespace troupe::app {

/// Reads a connection limit: decimal, or binary and hexadecimal after 0b and 0x, "_" skipped;
/// nothing when the text is not wholly such a number.
std::optional<std::uint64_t> parseLimit(std::string_view text);

/// The entry actor: reads the port and the limit, prints the banner and starts the server.
class ServerApp : public runtime::Actor<ServerApp> {
 public:
  /// What starts the server once the banner is out: given the Environment, port text and limit.
  using Starter = std::function<void(std::shared_ptr<const Environment>, const std::string&,
                                     std::uint64_t)>;

  /// An app that starts the HTTP server on `runtime`.
  ServerApp(runtime::Runtime& runtime, runtime::Executor executor);
  /// An app that hands the start to `starter` instead (tests).
  ServerApp(runtime::Executor executor, Starter starter)
      : Actor(std::move(executor)), starter_(std::move(starter)) {}

  /// The one operation, sent once by the process entry.
  void create(std::shared_ptr<const Environment> env) { post(&ServerApp::onCreate, std::move(env)); }

 private:
  void onCreate(std::shared_ptr<const Environment> env);

  Starter starter_;
};

}  // namespace troupe::app
