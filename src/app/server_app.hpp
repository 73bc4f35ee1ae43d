#pragma once

#include "app/environment.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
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
  ServerApp(runtime::Runtime& runtime, runtime::Executor executor)
      : Actor(std::move(executor)), runtime_(runtime) {}

  /// The one operation, sent once by the process entry.
  void create(std::shared_ptr<const Environment> env) { post(&ServerApp::onCreate, std::move(env)); }

 private:
  void onCreate(std::shared_ptr<const Environment> env);

  runtime::Runtime& runtime_;
};

}  // namespace troupe::app
