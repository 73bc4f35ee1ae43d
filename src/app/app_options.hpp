#pragma once

#include "app/web/web_options.hpp"
#include "runtime/command_line.hpp"
#include "runtime/options.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace troupe::app {

/// The application's own command-line options. An option is a field here, one entry in
/// optionEntries (app_options.cpp), from which --help and the error lines are made, and one entry
/// in the manual page (doc/troupe.1.in).
struct AppOptions {
  std::uint64_t timeoutSeconds = 60;  // connection deadlines; 0 turns them off
  bool web = false;                   // answer as a web server: statuses, validators, ranges
  std::string bind = "0.0.0.0";       // the address to listen on
  std::string logPath;                // access log file, "-" for standard output; "" for none
  std::string tlsCertificate;         // --tls CERT KEY: PEM files; empty for plain HTTP
  std::string tlsKey;
  web::WebOptions webOptions;         // --follow-symlinks, --cache, --cors, --spa, --dotfiles
  std::string authFile;               // --auth-file FILE: read at start-up into webOptions.auth
  bool authMalformed = false;         // --auth was given a value without a name and a colon
  std::string root;                   // --root DIR: the directory to serve; "" for the current
  bool http2 = false;                 // offer HTTP/2 beside HTTP/1.1
  bool help = false;
  bool version = false;
};

/// The application's options, storing what they read into `into`, which must outlive them.
std::vector<runtime::OptionEntry> optionEntries(AppOptions& into);

/// Every option the program takes, the runtime's and the application's, in the order --help
/// lists them; each stores into the record given.
std::vector<runtime::OptionEntry> commandLineEntries(runtime::Options& runtimeOptions,
                                                  AppOptions& appOptions);

/// The command line once every option has been taken out of it.
struct CommandLine {
  runtime::Options runtime;
  AppOptions app;
  std::vector<std::string> args;      // the rest, program name first: [port] [limit]
  std::vector<std::string> problems;  // one line per missing or unusable option value
  std::vector<std::string> notes;     // one line per argument that looks like an unknown option
};

/// Takes the runtime's and the application's options out of `args`, wherever they stand.
CommandLine readCommandLine(std::vector<std::string> args);

/// The text printed for --help.
std::string usage(const std::string& program);

/// The line printed for --version.
std::string versionText();

}  // namespace troupe::app
