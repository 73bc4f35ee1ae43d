#pragma once

#include "app/console_stream.hpp"
#include "app/web/web_options.hpp"
#include "net/tls_context.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace troupe::app {

/// The token whose possession permits listening, name lookup and file access.
class RootAuthority {
 public:
  /// The one instance.
  static const RootAuthority& instance() {
    static const RootAuthority root;
    return root;
  }

  RootAuthority(const RootAuthority&) = delete;
  RootAuthority& operator=(const RootAuthority&) = delete;

 private:
  RootAuthority() = default;
};

/// What the process entry hands the application: authority, console streams, arguments.
/// Immutable once built.
struct Environment {
  const RootAuthority* root = nullptr;  // the RootAuthority, or null when not granted
  std::shared_ptr<ConsoleStream> out;
  std::shared_ptr<ConsoleStream> err;
  std::vector<std::string> args;  // element 0 is the program name
  std::vector<std::string> vars;
  std::function<void(std::int32_t)> setExitCode;  // the code the process returns; 0 unless set
  std::uint64_t timeoutSeconds = 60;  // connection deadlines from the command line; 0 for none
  bool web = false;                   // serve with the WebHandler in place of the FileHandler
  web::WebOptions webOptions;         // what the WebHandler does beyond its defaults
  std::string bindAddress = "0.0.0.0";  // the host the listener binds
  std::string logPath;                // access log file, absolute; "-" for out; empty for none
  int logFd = -1;                     // the log file, opened before the banner
  std::shared_ptr<const net::TlsContext> tlsContext;  // --tls: every connection speaks TLS
  bool http2 = false;  // --http2: connections may speak HTTP/2 (ALPN over TLS, preface if plain)

  /// True when `root` is the RootAuthority singleton.
  bool hasRoot() const { return root == &RootAuthority::instance(); }
};

}  // namespace troupe::app
