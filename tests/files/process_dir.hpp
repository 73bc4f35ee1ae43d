#pragma once

// The files tests that depend on the working directory share one: a temporary directory made
// and entered before any test runs, so before anything asks for the working directory, which the
// process then remembers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "files/path_ops.hpp"
#include "support/temp_dir.hpp"

namespace troupe::files::test {

/// The process's working directory for these tests: /tmp/troupe-files-XXXXXX, entered on first
/// use and removed when the program ends.
inline const std::string& processDir() {
  static testing::TempDir dir("troupe-files");
  static const bool entered = ::chdir(dir.path().c_str()) == 0;
  EXPECT_TRUE(entered);
  // Fails if something asked for the working directory before this helper ran.
  EXPECT_EQ(workingDirectory(), dir.path());
  return dir.path();
}

// Enters the directory before the first test of the program, whichever runs first: any test that
// asks for the working directory, directly or through a path it makes absolute, then sees it.
class ProcessDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { processDir(); }
};

inline ::testing::Environment* const processDirEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProcessDirEnvironment);

}  // namespace troupe::files::test
