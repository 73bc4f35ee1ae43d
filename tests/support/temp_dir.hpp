#pragma once

// A temporary directory tree for tests that touch the file system: made with mkdtemp under
// /tmp, removed with everything in it when the object goes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace troupe::testing {

/// A fresh directory under /tmp, removed recursively on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "troupe") {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The directory's absolute path; empty if it could not be made.
  const std::string& path() const { return path_; }

  /// The absolute path of `rel` inside the directory.
  std::string at(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  /// Writes `bytes` to the file `rel` (parents must exist); true on success.
  bool write(std::string_view rel, std::string_view bytes) const {
    std::ofstream f(at(rel), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
  }

  /// Makes the directory `rel`; true on success.
  bool mkdir(std::string_view rel) const { return ::mkdir(at(rel).c_str(), 0755) == 0; }

  /// Makes a FIFO at `rel`; true on success.
  bool mkfifo(std::string_view rel) const { return ::mkfifo(at(rel).c_str(), 0644) == 0; }

  /// Makes a symbolic link at `rel` pointing to `target`; true on success.
  bool symlink(std::string_view target, std::string_view rel) const {
    return ::symlink(std::string(target).c_str(), at(rel).c_str()) == 0;
  }

 private:
  std::string path_;
};

}  // namespace troupe::testing
