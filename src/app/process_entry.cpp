#include "app/process_entry.hpp"

#include "app/app_options.hpp"
#include "app/environment.hpp"
#include "app/server_app.hpp"
#include "net/name_lookup.hpp"
#include "runtime/worker_pool.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace troupe::app {

namespace {

// The library has locked itself since 1.1 and sets itself up on first use; starting it here
// makes that happen once, before any worker exists, with its error texts loaded for the start-up
// messages.
void startTls() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// What is wrong with the command line goes to standard error, so standard output keeps only
// the lines a script may read.
void complain(const std::string& line) {
  std::string text = "troupe: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int processEntry(int argc, char** argv, char** envp) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  CommandLine line = readCommandLine(std::move(args));
  std::string program = line.args.empty() ? "troupe" : line.args[0];
  if (line.app.help) {
    say(usage(program));
    return 0;
  }
  if (line.app.version) {
    say(versionText());
    return 0;
  }
  for (const auto& problem : line.problems) complain(problem);
  for (const auto& note : line.notes) complain(note);
  if (!line.problems.empty()) {
    say("Error: couldn't start runtime!\n");
    return -1;
  }
  startTls();
  std::shared_ptr<const net::TlsContext> tls;
  if (!line.app.tlsCertificate.empty()) {
    auto loaded =
        net::TlsContext::load(line.app.tlsCertificate, line.app.tlsKey, line.app.http2);
    if (auto* fault = std::get_if<std::string>(&loaded)) {
      // Before the banner and before any thread: a server that cannot prove who it is does not
      // start at all.
      complain(*fault);
      return 1;
    }
    tls = std::get<std::shared_ptr<const net::TlsContext>>(loaded);
  }
  // A peer that goes away mid-send must cost a failed send, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  runtime::WorkerPool pool(line.runtime.workerCount());
  auto app = std::make_shared<ServerApp>(pool, pool.nextExecutor());

  auto env = std::make_shared<Environment>();
  env->root = &RootAuthority::instance();
  env->out = std::make_shared<ConsoleStream>(pool.nextExecutor(), 1);
  env->err = std::make_shared<ConsoleStream>(pool.nextExecutor(), 2);
  env->args = std::move(line.args);
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) env->vars.emplace_back(*e);
  // Set from a worker's turn and read once the workers have been joined.
  std::atomic<std::int32_t> exitCode{0};
  env->setExitCode = [&exitCode](std::int32_t code) { exitCode.store(code); };
  env->timeoutSeconds = line.app.timeoutSeconds;
  env->web = line.app.web;
  env->bindAddress = line.app.bind;
  env->logPath = line.app.logPath;
  env->tlsContext = std::move(tls);
  env->http2 = line.app.http2;

  app->create(env);
  bool ran = pool.run();
  // Lookups still under way would answer into contexts that are about to go.
  net::NameLookup::instance().stop();
  if (!ran) {
    say("Error: couldn't start runtime!\n");
    return -1;
  }
  return exitCode.load();
}

}  // namespace troupe::app
