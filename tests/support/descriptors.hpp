#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <string>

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

}  // namespace troupe::testing
