#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/command_line.hpp"
#include "runtime/options.hpp"

namespace troupe::app {

/// The application's own command-line options. An option is a field here and one entry in
/// optionSpecs (app_options.cpp); --help and the error lines take everything else from there.
struct AppOptions {
  std::uint64_t timeoutSeconds = 60;  // connection deadlines; 0 turns them off
  std::string tlsCertificate;         // --tls CERT KEY: PEM files; empty for plain HTTP
  std::string tlsKey;
  bool help = false;
  bool version = false;
};

/// The application's options, storing what they read into `into`, which must outlive them.
std::vector<runtime::OptionSpec> optionSpecs(AppOptions& into);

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
