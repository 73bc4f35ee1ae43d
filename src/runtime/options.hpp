#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace troupe::runtime {

/// Options the program takes out of its command line before the application sees it.
struct Options {
  std::size_t threads = 0;             // worker threads; 0 until parsed (the CPUs available)
  std::uint64_t timeoutSeconds = 60;   // connection deadlines; 0 turns them off
  std::string tlsCertificate;          // --tls CERT KEY: PEM files; empty for plain HTTP
  std::string tlsKey;
  bool help = false;
  bool version = false;
  bool valid = true;                   // false when an option's value is unusable
};

/// Removes the options from `args` (element 0, the program name, stays) and returns them.
Options takeOptions(std::vector<std::string>& args);

/// The worker count to use when none is given: the CPUs this process may run on.
std::size_t defaultThreads();

/// The text printed for --help.
std::string usage(const std::string& program);

}  // namespace troupe::runtime
