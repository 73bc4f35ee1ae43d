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
#include <functional>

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
  }
  // The file was opened before the banner; SIGHUP opens its path again once it has been moved.
  std::function<void()> reopenLog;
  if (env->logFd >= 0) {
    auto fileLogger = AccessLogger::onFile(runtime.nextExecutor(), env->logFd, env->logPath);
    reopenLog = [fileLogger, err = env->err] {
      if (auto fault = fileLogger->reopen(); fault && err) err->print("troupe: " + *fault);
    };
    logger = std::move(fileLogger);
  }
  std::shared_ptr<const http::HandlerFactory> factory;
  if (env->web) {
    // Each worker keeps files open for its sessions, in the room the connections leave.
    std::size_t kept = web::OpenFileCache::entriesPerWorkerHere(limit, runtime.workerCount());
    factory = std::make_shared<web::WebHandlerFactory>(handlerEnv, kept);
  } else {
    factory = std::make_shared<FileHandlerFactory>(handlerEnv);
  }
  // Neither logger here asks for host names, so no client address goes to the resolver.
  auto server = std::make_shared<http::HttpServer>(runtime, runtime.nextExecutor());
  server->create(std::move(notifier), std::move(factory), logger, env->bindAddress, port, limit,
                 /*nameLookup=*/logger->wantsHostNames(),
                 std::chrono::seconds(env->timeoutSeconds), env->tlsContext, env->http2);
  auto signals =
      std::make_shared<ShutdownSignals>(server->executor(), server, std::move(reopenLog));
  signals->watch();
}

}  // namespace troupe::app
