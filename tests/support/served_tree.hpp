#pragma once

// A temporary directory tree for tests that serve files, removed again when the test ends.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace troupe::testing {

/// A fresh directory under /tmp with helpers to fill it.
class ServedTree {
 public:
  ServedTree() {
    char name[] = "/tmp/troupe-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~ServedTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ServedTree(const ServedTree&) = delete;
  ServedTree& operator=(const ServedTree&) = delete;

  const std::string& path() const { return path_; }

  /// Writes `bytes` to the file `name` (relative to the tree), making directories on the way.
  void file(const std::string& name, const std::string& bytes) const {
    auto full = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(full.parent_path());
    FILE* f = std::fopen(full.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  void dir(const std::string& name) const {
    std::filesystem::create_directories(std::filesystem::path(path_) / name);
  }

 private:
  std::string path_;
};

}  // namespace troupe::testing
