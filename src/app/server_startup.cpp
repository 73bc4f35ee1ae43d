#include "app/server_startup.hpp"

namespace troupe::app {

void startServer(runtime::Runtime&, std::shared_ptr<const Environment>, const std::string&,
                 std::uint64_t) {
  // The HTTP server is wired in here once the engine exists.
}

}  // namespace troupe::app
