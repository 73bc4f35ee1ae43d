#include "runtime/options.hpp"

#include <sched.h>

#include <charconv>
#include <thread>

namespace troupe::runtime {

namespace {

bool readCount(const std::string& text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Matches "--name value" and "--name=value"; on a match advances i past what it used.
bool takeValued(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
                std::string& value, bool& missing) {
  const std::string& a = args[i];
  if (a == name) {
    if (i + 1 >= args.size()) {
      missing = true;
      i += 1;
      return true;
    }
    value = args[i + 1];
    i += 2;
    return true;
  }
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    value = a.substr(name.size() + 1);
    i += 1;
    return true;
  }
  return false;
}

}  // namespace

Options takeOptions(std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> rest;
  if (!args.empty()) rest.push_back(args[0]);
  std::size_t i = 1;
  while (i < args.size()) {
    std::string value;
    bool missing = false;
    if (takeValued(args, i, "--threads", value, missing)) {
      std::uint64_t n = 0;
      if (missing || !readCount(value, n) || n == 0 || n > 1024) options.valid = false;
      options.threads = static_cast<std::size_t>(n);
      continue;
    }
    if (takeValued(args, i, "--timeout", value, missing)) {
      std::uint64_t n = 0;
      if (missing || !readCount(value, n) || n > 1'000'000'000) options.valid = false;
      options.timeoutSeconds = n;
      continue;
    }
    if (args[i] == "--tls") {
      if (i + 2 >= args.size() || args[i + 1].empty() || args[i + 2].empty()) {
        options.valid = false;
        i = args.size();
        continue;
      }
      options.tlsCertificate = args[i + 1];
      options.tlsKey = args[i + 2];
      i += 3;
      continue;
    }
    if (args[i] == "--help" || args[i] == "-h") {
      options.help = true;
    } else if (args[i] == "--version") {
      options.version = true;
    } else {
      rest.push_back(args[i]);
    }
    ++i;
  }
  if (options.valid && options.threads == 0) options.threads = defaultThreads();
  args = std::move(rest);
  return options;
}

std::size_t defaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::string usage(const std::string& program) {
  return "Usage: " + program +
         " [options] [port] [limit]\n"
         "Serves the current directory over HTTP/1.1 on every IPv4 interface.\n"
         "\n"
         "  port              port to listen on (default 3000)\n"
         "  limit             most connections open at once (default 1000, 0 for no limit)\n"
         "\n"
         "Options:\n"
         "  --threads N       worker threads (default: the CPUs available)\n"
         "  --timeout S       seconds a connection may stay idle, take to send a request head,\n"
         "                    or make no progress on a response (default 60, 0 for none)\n"
         "  --tls CERT KEY    serve HTTPS only, with the PEM certificate chain CERT and its\n"
         "                    private key KEY (TLS 1.2 and 1.3)\n"
         "  --help            print this text and exit\n"
         "  --version         print the version and exit\n";
}

}  // namespace troupe::runtime
