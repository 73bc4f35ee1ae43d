#pragma once

#include "runtime/command_line.hpp"

#include <cstddef>
#include <vector>

namespace troupe::runtime {

/// The runtime's own command-line options.
struct Options {
  std::size_t threads = 0;  // worker threads; 0 when not given (then the CPUs available)

  /// The worker count to start: `threads`, or the CPUs available when none was given.
  std::size_t workerCount() const;
};

/// The runtime's options, storing what they read into `into`, which must outlive the entries.
std::vector<OptionEntry> optionEntries(Options& into);

/// The worker count to use when none is given: the CPUs this process may run on.
std::size_t defaultThreads();

}  // namespace troupe::runtime
