#include "app/process_entry.hpp"

#include "app/access_logger.hpp"
#include "app/app_options.hpp"
#include "app/environment.hpp"
#include "app/server_app.hpp"
#include "app/shutdown_signals.hpp"
#include "net/name_lookup.hpp"
#include "runtime/worker_pool.hpp"

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace troupe::app {

namespace {

// The library has locked itself since 1.1 and sets itself up on first use; starting it here
// makes that happen once, before any worker exists, with its error texts loaded for the start-up
// messages. Only a server that uses it (TLS, or the hashes of basic authentication) starts it:
// its set-up alone maps about 2 MiB, which a plain server would carry for nothing.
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

// A port argument that names something here is likely a folder or page meant to be served.
// Digits are a port whatever lies around; the note does not change how the text is used.
std::optional<std::string> pathAsPortNote(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1].empty()) return std::nullopt;
  const std::string& port = args[1];
  if (port.find_first_not_of("0123456789") == std::string::npos) return std::nullopt;
  struct stat info {};
  if (::stat(port.c_str(), &info) != 0) return std::nullopt;
  if (S_ISDIR(info.st_mode)) {
    return port + " is a directory, not a port; to serve it, use --root " + port;
  }
  return port + " is a file, not a port; troupe serves a directory, the current one or the one"
                " given with --root DIR";
}

// Why `dir` cannot be served, or nothing when it can.
std::optional<std::string> rootProblem(const std::string& dir) {
  struct stat info {};
  int failed = ::stat(dir.c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  if (failed == 0) return std::nullopt;
  return "cannot serve " + dir + ": " + std::strerror(failed);
}

// `path` from the directory the program was started in, so that --root does not move it.
std::string fromStartDirectory(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::vector<char> buffer(4096);
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return path;
  return std::string(buffer.data()) + "/" + path;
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
  if (auto note = pathAsPortNote(line.args)) complain(*note);
  // What can be checked before the banner is: a server that is told to start on something it
  // cannot use does not start at all, and says why.
  if (!line.app.root.empty()) {
    if (auto problem = rootProblem(line.app.root)) {
      complain(*problem);
      return 1;
    }
  }
  if (!line.app.tlsCertificate.empty() || !line.app.authFile.empty()) startTls();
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
  if (!line.app.authFile.empty()) {
    auto read = web::BasicAuth::fromFile(line.app.authFile);
    if (auto* fault = std::get_if<std::string>(&read)) {
      // Like a certificate that cannot be used: a server that was to ask for a password does
      // not start without one.
      complain(*fault);
      return 1;
    }
    line.app.webOptions.auth =
        std::make_shared<const web::BasicAuth>(std::move(std::get<web::BasicAuth>(read)));
  }
  if (line.app.webOptions.auth && !tls) {
    complain("warning: --auth without --tls sends every password readable on the network");
  }
  std::string logPath = line.app.logPath;
  int logFd = -1;
  if (!logPath.empty() && logPath != "-") {
    logFd = AccessLogger::openForAppend(logPath);
    if (logFd < 0) {
      complain("cannot open log file " + logPath + ": " + std::strerror(errno));
      return 1;
    }
    logPath = fromStartDirectory(logPath);
  }
  // From here on the program is where it would have been started to serve that directory: the
  // file handlers read the working directory the first time they need it. A file that an option
  // names on the command line is opened, or made absolute, above this line, so that it is found
  // from where the program was started.
  if (!line.app.root.empty() && ::chdir(line.app.root.c_str()) != 0) {
    complain("cannot serve " + line.app.root + ": " + std::strerror(errno));
    return 1;
  }
  // A peer that goes away mid-send must cost a failed send, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any worker exists, so that every thread leaves them to the watch on its descriptor.
  ShutdownSignals::blockSignals(/*hangup=*/logFd >= 0);

  runtime::WorkerPool pool(line.runtime.workerCount());
  auto app = std::make_shared<ServerApp>(pool, pool.nextExecutor());

  auto env = std::make_shared<Environment>();
  env->root = &RootAuthority::instance();
  env->out = std::make_shared<ConsoleStream>(pool.nextExecutor(), 1, ConsoleStream::serverWindow);
  env->err = std::make_shared<ConsoleStream>(pool.nextExecutor(), 2);
  env->args = std::move(line.args);
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) env->vars.emplace_back(*e);
  // Set from a worker's turn and read once the workers have been joined.
  std::atomic<std::int32_t> exitCode{0};
  env->setExitCode = [&exitCode](std::int32_t code) { exitCode.store(code); };
  env->timeoutSeconds = line.app.timeoutSeconds;
  env->web = line.app.web;
  env->webOptions = std::move(line.app.webOptions);
  env->bindAddress = line.app.bind;
  env->logPath = std::move(logPath);
  env->logFd = logFd;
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
