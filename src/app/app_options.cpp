#include "app/app_options.hpp"

namespace troupe::app {

namespace {

using runtime::OptionSpec;

// Every option the program takes, in the order --help lists them.
std::vector<OptionSpec> allSpecs(runtime::Options& runtimeOptions, AppOptions& appOptions) {
  std::vector<OptionSpec> specs = runtime::optionSpecs(runtimeOptions);
  auto app = optionSpecs(appOptions);
  specs.insert(specs.end(), app.begin(), app.end());
  return specs;
}

bool flag(bool& into) {
  into = true;
  return true;
}

}  // namespace

std::vector<OptionSpec> optionSpecs(AppOptions& into) {
  return {
      {"--timeout", "", "S", "a whole number of seconds from 0 to 1000000000",
       "seconds a connection may stay idle, take to send a request head,\n"
       "or make no progress on a response (default 60, 0 for none)",
       [&into](std::span<const std::string> v) {
         auto n = runtime::readWholeNumber(v[0], 0, 1'000'000'000);
         if (n) into.timeoutSeconds = *n;
         return n.has_value();
       }},
      {"--tls", "", "CERT KEY", "two file names",
       "serve HTTPS only (TLS 1.2 and 1.3), with the PEM certificate chain\n"
       "CERT and its private key KEY",
       [&into](std::span<const std::string> v) {
         if (v[0].empty() || v[1].empty()) return false;
         into.tlsCertificate = v[0];
         into.tlsKey = v[1];
         return true;
       }},
      // Further options go here, above help and version.
      {"--help", "-h", "", "", "print this text and exit",
       [&into](std::span<const std::string>) { return flag(into.help); }},
      {"--version", "-V", "", "", "print the version and exit",
       [&into](std::span<const std::string>) { return flag(into.version); }},
  };
}

CommandLine readCommandLine(std::vector<std::string> args) {
  CommandLine line;
  auto specs = allSpecs(line.runtime, line.app);
  line.problems = runtime::takeOptions(args, specs);
  // What is left keeps the positions the program has always read, so an unknown option is
  // still taken as the port or the limit; the note says what became of it.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty() || args[i][0] != '-') continue;
    const char* fate = i == 1   ? "so it is read as the port"
                       : i == 2 ? "so it is read as the limit"
                                : "and is ignored";
    line.notes.push_back(args[i] + " is not a known option, " + fate + "; see --help");
  }
  line.args = std::move(args);
  return line;
}

std::string usage(const std::string& program) {
  runtime::Options runtimeOptions;
  AppOptions appOptions;
  return "Usage: " + program +
         " [options] [port] [limit]\n"
         "Serves the current directory over HTTP/1.1 on every IPv4 interface.\n"
         "\n"
         "  port                port to listen on (default 3000)\n"
         "  limit               most connections open at once (default 1000, 0 for no limit)\n"
         "\n"
         "Options:\n" +
         runtime::describeOptions(allSpecs(runtimeOptions, appOptions));
}

std::string versionText() {
  return std::string("troupe ") + TROUPE_VERSION + "\n";
}

}  // namespace troupe::app
