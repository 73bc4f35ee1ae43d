#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

namespace troupe::testing {

/// Descriptors process `pid` holds open, this process's own when `pid` is 0; -1 when they
/// cannot be listed.
inline int openDescriptors(pid_t pid = 0) {
  std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // Listing this process's own descriptors takes one more: the listing's.
  return pid == 0 ? count - 1 : count;
}

/// Waits (bounded by `limit`) until `pid` holds `count` descriptors; true when it does.
inline bool settlesAt(pid_t pid, int count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (openDescriptors(pid) == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return openDescriptors(pid) == count;
}

/// The descriptor count of `pid` once it has held still for half a second (at most 5 s).
inline int steadyCount(pid_t pid) {
  using Clock = std::chrono::steady_clock;
  int last = openDescriptors(pid);
  auto start = Clock::now();
  auto stableSince = start;
  while (Clock::now() - start < std::chrono::seconds(5) &&
         Clock::now() - stableSince < std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = openDescriptors(pid);
    if (now != last) stableSince = Clock::now();
    last = now;
  }
  return last;
}

}  // namespace troupe::testing
