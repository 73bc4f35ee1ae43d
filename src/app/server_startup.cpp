#include "app/server_startup.hpp"

#include "app/discard_logger.hpp"
#include "app/file_handler_factory.hpp"
#include "app/shutdown_signals.hpp"
#include "app/status_notifier.hpp"
#include "http/http_server.hpp"

#include <chrono>

namespace troupe::app {

void startServer(runtime::Runtime& runtime, std::shared_ptr<const Environment> env,
                 const std::string& port, std::uint64_t limit) {
  auto notifier = std::make_unique<StatusNotifier>(env);
  auto factory = std::make_shared<FileHandlerFactory>(env);
  static const auto logger = std::make_shared<DiscardLogger>();
  auto server = std::make_shared<http::HttpServer>(runtime, runtime.nextExecutor());
  server->create(std::move(notifier), std::move(factory), logger, "0.0.0.0", port, limit,
                 /*nameLookup=*/true, std::chrono::seconds(env->timeoutSeconds), env->tlsContext);
  auto signals = std::make_shared<ShutdownSignals>(server->executor(), server);
  signals->watch();
}

}  // namespace troupe::app
