#include <gtest/gtest.h>

#include <string>

#include "support/child_process.hpp"

namespace troupe::testing {
namespace {

TEST(StartupTest, HelpAndVersionPrintAndExitZero) {
  ChildProcess help({TROUPE_BINARY, "--help"}, "");
  EXPECT_EQ(help.waitExit(), 0);
  EXPECT_NE(help.output().find("Usage: "), std::string::npos);
  EXPECT_NE(help.output().find("--threads"), std::string::npos);
  EXPECT_NE(help.output().find("--timeout"), std::string::npos);

  ChildProcess version({TROUPE_BINARY, "--version"}, "");
  EXPECT_EQ(version.waitExit(), 0);
  EXPECT_EQ(version.output().rfind("troupe ", 0), 0u);
}

TEST(StartupTest, RuntimeThatCannotStartSaysSoAndExitsMinusOne) {
  for (const char* bad : {"0", "many"}) {
    ChildProcess p({TROUPE_BINARY, "--threads", bad, "8080"}, "", ChildProcess::Streams::Separate);
    EXPECT_EQ(p.waitExit(), 255);
    EXPECT_EQ(p.output(), "Error: couldn't start runtime!\n");
    EXPECT_EQ(p.errorOutput(), "troupe: --threads \"" + std::string(bad) +
                                   "\": not a whole number from 1 to 1024\n");
  }
}

}  // namespace
}  // namespace troupe::testing
