#include "app/server_startup.hpp"

#include "app/access_logger.hpp"
#include "app/discard_logger.hpp"
#include "app/file_handler_factory.hpp"
#include "app/shutdown_signals.hpp"
#include "app/status_notifier.hpp"
#include "app/web_handler_factory.hpp"
#include "http/http_server.hpp"

#include <chrono>

namespace troupe::app {

namespace {

void build(runtime::Runtime& runtime, std::shared_ptr<const Environment> env,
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
    factory = std::make_shared<WebHandlerFactory>(handlerEnv);
  } else {
    factory = std::make_shared<FileHandlerFactory>(handlerEnv);
  }
  auto server = std::make_shared<http::HttpServer>(runtime, runtime.nextExecutor());
  server->create(std::move(notifier), std::move(factory), logger, env->bindAddress, port, limit,
                 /*nameLookup=*/true, std::chrono::seconds(env->timeoutSeconds), env->tlsContext);
  auto signals = std::make_shared<ShutdownSignals>(server->executor(), server);
  signals->watch();
}

}  // namespace

void startServer(runtime::Runtime& runtime, std::shared_ptr<const Environment> env,
                 const std::string& port, std::uint64_t limit) {
  // The banner printed just before this waits in this worker's batch of lines, which goes to
  // the console behind what is already queued on the worker. The server is built behind that
  // in turn, so no line it prints (such as "Failed to listen." from another worker) can reach
  // the console ahead of the banner.
  const runtime::Executor* here = runtime::currentExecutor();
  if (here == nullptr) {
    build(runtime, std::move(env), port, limit);
    return;
  }
  runtime::post(
      *here, [&runtime, env = std::move(env), port, limit] { build(runtime, env, port, limit); });
}

}  // namespace troupe::app
