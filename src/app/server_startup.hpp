#pragma once

#include "app/environment.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace troupe::app {

/// Builds the application's pieces and starts the HTTP server on `port` with `limit`.
void startServer(runtime::Runtime& runtime, std::shared_ptr<const Environment> env,
                 const std::string& port, std::uint64_t limit);

}  // namespace troupe::app
