#include "app/process_entry.hpp"

#include "app/app_options.hpp"
#include "app/environment.hpp"
#include "app/server_app.hpp"
#include "net/name_lookup.hpp"
#include "runtime/worker_pool.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace troupe::app {

namespace {

// One mutex per lock index the TLS library reports, made once and kept for the process.
std::vector<std::mutex>& tlsLocks() {
  static std::vector<std::mutex> locks(static_cast<std::size_t>(CRYPTO_num_locks()));
  return locks;
}

[[maybe_unused]] void tlsLock(int mode, int index, const char*, int) {
  auto& locks = tlsLocks();
  if (index < 0 || static_cast<std::size_t>(index) >= locks.size()) return;
  if (mode & CRYPTO_LOCK) {
    locks[static_cast<std::size_t>(index)].lock();
  } else {
    locks[static_cast<std::size_t>(index)].unlock();
  }
}

void startTls() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ERR_load_crypto_strings();
  // The library locks itself: it reports a single lock index and ignores the callback, so this
  // step costs one mutex and adds nothing to any later call.
  tlsLocks();
  CRYPTO_set_locking_callback(tlsLock);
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

  startTls();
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
