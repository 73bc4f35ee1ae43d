/*
 * Checks the takeOptions overload that fills an Options: it strips the runtime's options from the
 * argument list in place and tells through `valid` whether their values could be used.
 */
#include "runtime/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace troupe::runtime {
namespace {

struct OptionCase {
  std::vector<std::string> args;
  std::vector<std::string> rest;  // what the application sees
  std::size_t threads;            // 0: the default
  std::uint64_t timeout;
  bool valid;
};

TEST(OptionsTest, RuntimeOptionsAreRemovedWhereverTheyStand) {
  // Zero is refused for threads but accepted for the timeout, which is 60 when not given. In the
  // last case "-1" is taken as the timeout's value and refused, so it does not stay in the list.
  const OptionCase cases[] = {
      {{"troupe"}, {"troupe"}, 0, 60, true},
      {{"troupe", "8080", "10"}, {"troupe", "8080", "10"}, 0, 60, true},
      {{"troupe", "--threads", "3", "8080", "10"}, {"troupe", "8080", "10"}, 3, 60, true},
      {{"troupe", "8080", "--threads=2", "10"}, {"troupe", "8080", "10"}, 2, 60, true},
      {{"troupe", "8080", "10", "--timeout", "5"}, {"troupe", "8080", "10"}, 0, 5, true},
      {{"troupe", "--timeout=0", "9"}, {"troupe", "9"}, 0, 0, true},
      {{"troupe", "--threads", "0"}, {"troupe"}, 0, 60, false},
      {{"troupe", "--threads", "x"}, {"troupe"}, 0, 60, false},
      {{"troupe", "--threads"}, {"troupe"}, 0, 60, false},
      {{"troupe", "--timeout", "-1"}, {"troupe"}, 0, 60, false},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    Options o = takeOptions(args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(args, c.rest);
    EXPECT_EQ(o.valid, c.valid);
    // After a bad value only the remaining arguments and `valid` are checked; the numbers in such
    // rows are not compared.
    if (!c.valid) continue;
    EXPECT_EQ(o.threads, c.threads == 0 ? defaultThreads() : c.threads);
    EXPECT_EQ(o.timeoutSeconds, c.timeout);
  }
}

TEST(OptionsTest, HelpAndVersionAreFlags) {
  // "80" follows `--help` directly and must survive, which shows that the flag takes no value.
  std::vector<std::string> args{"troupe", "--help", "80", "--version"};
  Options o = takeOptions(args);
  EXPECT_TRUE(o.help);
  EXPECT_TRUE(o.version);
  EXPECT_EQ(args, (std::vector<std::string>{"troupe", "80"}));
}

}  // namespace
}  // namespace troupe::runtime
