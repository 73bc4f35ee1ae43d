#include "app/server_startup.hpp"

#include "app/access_logger.hpp"
#include "app/discard_logger.hpp"
#include "app/file_handler_factory.hpp"
#include "app/shutdown_signals.hpp"
#include "app/status_notifier.hpp"
#include "app/web/open_file_cache.hpp"
#include "app/web/web_handler_factory.hpp"
#include "http/http_server.hpp"

#include <chrono>

namespace troupe::app {

// No line the server prints can overtake the banner printed just before this: the console's
// batch of this worker is handed over before anything is sent to another worker.
void startServer(runtime::Runtime& runtime, std::shared_ptr<const Environment> env,
                 const std::string& port, std::uint64_t limit) {
  auto notifier = std::make_unique<StatusNotifier>(env, port);
  static const auto discard = std::make_shared<DiscardLogger>();
  std::shared_ptr<http::RequestLogger> logger = discard;
  // The handlers see an Environment of their own: with the log on standard output, it has no
  // out stream, so the log's lines take the place of the path lines.
  auto handlerEnv = env;
  if (env->logPath == "-") {
    auto quiet = std::make_shared<Environment>(*env);
    quiet->out = nullptr;
    handlerEnv = std::move(quiet);
    logger = std::make_shared<AccessLogger>(env->out);
  } else if (!env->logPath.empty()) {
    logger = AccessLogger::openFile(runtime.nextExecutor(), env->logPath);
    if (!logger) {
      env->err->print("Couldn't open log file " + env->logPath + ".");
      if (env->setExitCode) env->setExitCode(1);
      return;
    }
  }
  std::shared_ptr<const http::HandlerFactory> factory;
  if (env->web) {
    // Each worker keeps files open for its sessions, in the room the connections leave.
    std::size_t kept = web::OpenFileCache::entriesPerWorkerHere(limit, runtime.workerCount());
    factory = std::make_shared<web::WebHandlerFactory>(handlerEnv, kept);
  } else {
    factory = std::make_shared<FileHandlerFactory>(handlerEnv);
  }
  auto server = std::make_shared<http::HttpServer>(runtime, runtime.nextExecutor());
  server->create(std::move(notifier), std::move(factory), logger, env->bindAddress, port, limit,
                 /*nameLookup=*/true, std::chrono::seconds(env->timeoutSeconds), env->tlsContext);
  auto signals = std::make_shared<ShutdownSignals>(server->executor(), server);
  signals->watch();
}

}  // namespace troupe::app
