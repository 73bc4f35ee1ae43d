/*
 * Runs argument lists and texts through takeOptions, describeOptions and readWholeNumber and
 * compares the results with tables. The option entries write into a fresh Recorded through their
 * callbacks, while takeOptions edits the argument list in place and returns one line for each
 * option it could not use. A case can therefore check what was stored, what was left and what was
 * complained of. The last test sends the runtime's own entries through the same parser.
 */
#include "runtime/command_line.hpp"
#include "runtime/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace troupe::runtime {
namespace {

// A flag, a one-value and a two-value option, recording what they were given.
struct Recorded {
  bool flag = false;
  std::vector<std::string> one;
  std::vector<std::string> pair;
};

// The callbacks hold `r` by reference, so it must outlive the entries. Each returns whether its
// values are usable; a false from `--one` is what ends up as a "not a digit" line.
std::vector<OptionEntry> specsFor(Recorded& r) {
  return {
      {"--flag", "-f", "", "", "a flag",
       [&r](std::span<const std::string>) {
         r.flag = true;
         return true;
       }},
      {"--one", "", "N", "a digit", "one value\nsecond line",
       [&r](std::span<const std::string> v) {
         // Stored before it is judged, so a refused value is recorded too. The size test comes
         // first in the check below, which keeps an empty value from being indexed.
         r.one.push_back(v[0]);
         return v[0].size() == 1 && v[0][0] >= '0' && v[0][0] <= '9';
       }},
      {"--pair", "", "A B", "two words", "two values",
       [&r](std::span<const std::string> v) {
         r.pair.assign(v.begin(), v.end());
         return true;
       }},
  };
}

TEST(CommandLineTest, OptionsAreTakenOutWhereverTheyStand) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool flag;
    std::vector<std::string> one;
    std::vector<std::string> pair;
  };
  // In the third case `-f` takes one element and `--one 3` takes two, so "p", "80" and "9" remain
  // in their old order.
  const Case cases[] = {
      {{"p"}, {"p"}, false, {}, {}},
      {{"p", "80", "9"}, {"p", "80", "9"}, false, {}, {}},
      {{"p", "-f", "80", "--one", "3", "9"}, {"p", "80", "9"}, true, {"3"}, {}},
      {{"p", "80", "--one=4", "--flag"}, {"p", "80"}, true, {"4"}, {}},
      {{"p", "--pair", "x", "y", "80"}, {"p", "80"}, false, {}, {"x", "y"}},
      // A value is taken as given, even when it looks like an option.
      {{"p", "--pair", "-f", "--one", "80"}, {"p", "80"}, false, {}, {"-f", "--one"}},
      // Only one-value options take the "=" form; other spellings are left for the program.
      {{"p", "--pair=x", "--flag=1", "--onex", "-one"},
       {"p", "--pair=x", "--flag=1", "--onex", "-one"},
       false,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Recorded r;
    auto args = c.args;
    EXPECT_TRUE(takeOptions(args, specsFor(r)).empty());
    EXPECT_EQ(args, c.rest);
    EXPECT_EQ(r.flag, c.flag);
    EXPECT_EQ(r.one, c.one);
    EXPECT_EQ(r.pair, c.pair);
  }
}

TEST(CommandLineTest, EachUnusableOptionGetsALineNamingItsValueAndWhatItTakes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    std::vector<std::string> problems;
  };
  // An unusable option is removed along with whatever values it had: `--pair x` lacks its second
  // word, yet "x" goes too. Parsing then carries on, so of 12, 3 and y the first and last each get
  // a line, in the order given, and 3 passes.
  const Case cases[] = {
      {{"p", "--one", "x", "80"}, {"p", "80"}, {"--one \"x\": not a digit"}},
      {{"p", "--one="}, {"p"}, {"--one \"\": not a digit"}},
      {{"p", "80", "--one"}, {"p", "80"}, {"--one needs N, a digit"}},
      {{"p", "--pair", "x"}, {"p"}, {"--pair needs A B, two words"}},
      {{"p", "--one", "12", "--one", "3", "--one", "y"},
       {"p"},
       {"--one \"12\": not a digit", "--one \"y\": not a digit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Recorded r;
    auto args = c.args;
    EXPECT_EQ(takeOptions(args, specsFor(r)), c.problems);
    EXPECT_EQ(args, c.rest);
  }
}

TEST(CommandLineTest, ReadWholeNumberTakesOnlyPlainDecimalsInRange) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // Both bounds are inclusive and leading zeros are allowed. Signs, spaces and a hex prefix are
  // refused even where the number itself would be in range, as with "+1".
  const Case cases[] = {
      {"1", 1},
      {"1024", 1024},
      {"007", 7},
      {"0", std::nullopt},
      {"1025", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readWholeNumber(c.text, 1, 1024), c.value) << '"' << c.text << '"';
  }
  // The largest 64-bit value must still be read: an overflow check that stops one step early would
  // refuse it.
  EXPECT_EQ(readWholeNumber("18446744073709551615", 0, UINT64_MAX), UINT64_MAX);
}

TEST(CommandLineTest, DescriptionsLineUpAfterEverySpelling) {
  Recorded r;
  // Each description starts after 22 characters, and the line after the newline in `--one`'s text
  // is indented to that same place. The value descriptions, such as "a digit", are not printed
  // here.
  EXPECT_EQ(describeOptions(specsFor(r)),
            "  -f, --flag          a flag\n"
            "  --one N             one value\n"
            "                      second line\n"
            "  --pair A B          two values\n");
}

TEST(RuntimeOptionsTest, ThreadsTakesOneToTheLimitAndDefaultsToTheCpus) {
  struct Case {
    std::vector<std::string> args;
    std::size_t workers;  // 0: the CPUs available
    bool usable;
  };
  const Case cases[] = {
      {{"p"}, 0, true},
      {{"p", "--threads", "3"}, 3, true},
      {{"p", "--threads=1024"}, 1024, true},
      {{"p", "--threads", "0"}, 0, false},
      {{"p", "--threads", "1025"}, 0, false},
      {{"p", "--threads", "many"}, 0, false},
      {{"p", "--threads"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    auto args = c.args;
    auto problems = takeOptions(args, optionEntries(o));
    // Holds for the unusable cases as well: a refused or missing value never stays behind as a
    // program argument.
    EXPECT_EQ(args, std::vector<std::string>{"p"});
    EXPECT_EQ(problems.empty(), c.usable);
    if (!c.usable) {
      ASSERT_EQ(problems.size(), 1u);
      // The range must be named whether the value is too small, too large, not a number or
      // missing.
      EXPECT_NE(problems[0].find("1 to 1024"), std::string::npos) << problems[0];
      continue;
    }
    // The default depends on the machine, so it is asked for here instead of being written in the
    // table.
    EXPECT_EQ(o.workerCount(), c.workers == 0 ? defaultThreads() : c.workers);
  }
}

}  // namespace
}  // namespace troupe::runtime
