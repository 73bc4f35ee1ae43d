/*
 * Settles the worker count: a number read from --threads wins, and without one the CPU affinity
 * mask decides.
 */
#include "runtime/options.hpp"

#include <sched.h>

#include <thread>

namespace troupe::runtime {

std::size_t Options::workerCount() const {
  return threads != 0 ? threads : defaultThreads();
}

std::vector<OptionEntry> optionEntries(Options& into) {
  return {
      {"--threads", "", "N", "a whole number from 1 to 1024",
       "worker threads (default: the CPUs this process may run on)",
       [&into](std::span<const std::string> v) {
         auto n = readWholeNumber(v[0], 1, 1024);
         // A refused value leaves the earlier count in place.
         if (n) into.threads = static_cast<std::size_t>(*n);
         return n.has_value();
       }},
  };
}

std::size_t defaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's CPU mask is larger than cpu_set_t; the hardware count below then
  // stands in.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  // Zero means the library cannot tell, so one worker still starts.
  return n == 0 ? 1 : n;
}

}  // namespace troupe::runtime
