/*
 * Checks how readCommandLine sorts the words of a command line: known options and their values end
 * up in the settings, the remaining words stay in order in args, unusable values become problems
 * and unknown options become notes. The last test reads no command line: it takes the option table
 * from commandLineEntries and looks up each spelling in the source of the manual.
 */
#include "app/app_options.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <string>
#include <vector>

namespace troupe::app {
namespace {

TEST(AppOptionsTest, ReadsEveryOptionAndLeavesThePositions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    std::size_t threads;
    std::uint64_t timeout;
  };
  // A value may be the next word or follow "=", and options may stand before, between or after the
  // positions. Left out, they give 0 threads and a timeout of 60. The last row is the largest
  // timeout accepted; one more is refused in the next test.
  const Case cases[] = {
      {{"troupe"}, {"troupe"}, 0, 60},
      {{"troupe", "8080", "10"}, {"troupe", "8080", "10"}, 0, 60},
      {{"troupe", "--threads", "3", "8080", "10"}, {"troupe", "8080", "10"}, 3, 60},
      {{"troupe", "8080", "--threads=2", "10", "--timeout", "5"}, {"troupe", "8080", "10"}, 2, 5},
      {{"troupe", "--timeout=0", "9"}, {"troupe", "9"}, 0, 0},
      {{"troupe", "--timeout", "1000000000"}, {"troupe"}, 0, 1'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine line = readCommandLine(c.args);
    EXPECT_EQ(line.args, c.rest);
    EXPECT_TRUE(line.problems.empty());
    EXPECT_TRUE(line.notes.empty());
    EXPECT_EQ(line.runtime.threads, c.threads);
    EXPECT_EQ(line.app.timeoutSeconds, c.timeout);
  }
}

TEST(AppOptionsTest, UnusableValuesAreNamedWithTheirRange) {
  // One below the range, one too large even for 64 bits (which must not wrap round to an accepted
  // number), one just past the upper end, and an option with no value after it.
  const std::vector<std::string> bad[] = {
      {"troupe", "--timeout", "-1"},
      {"troupe", "--timeout", "99999999999999999999"},
      {"troupe", "--timeout", "1000000001"},
      {"troupe", "8080", "--timeout"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    CommandLine line = readCommandLine(args);
    ASSERT_EQ(line.problems.size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the message begins with the option's name.
    EXPECT_EQ(line.problems[0].rfind("--timeout ", 0), 0u) << line.problems[0];
    EXPECT_NE(line.problems[0].find("from 0 to 1000000000"), std::string::npos);
    // In the other rows args[2] is the refused value, which the message must quote; the last row
    // has none to quote.
    if (args.back() != "--timeout") {
      EXPECT_NE(line.problems[0].find("\"" + args[2] + "\""), std::string::npos);
    }
  }
}

TEST(AppOptionsTest, UnknownOptionsAreNotedButKeepTheirPlace) {
  // Only "--threads 2" is taken out. "-p" stays first after the program name and so counts as the
  // port, which pushes 8080 into the place of the limit and leaves "--bogus" in a place that means
  // nothing.
  CommandLine line = readCommandLine({"troupe", "-p", "8080", "--bogus", "--threads", "2"});
  EXPECT_EQ(line.args, (std::vector<std::string>{"troupe", "-p", "8080", "--bogus"}));
  EXPECT_TRUE(line.problems.empty());
  EXPECT_EQ(line.notes, (std::vector<std::string>{
                            "-p is not a known option, so it is read as the port; see --help",
                            "--bogus is not a known option, and is ignored; see --help"}));
  // One word can earn two notes: "-5" is unknown as an option, and then unusable as the limit it
  // is read as.
  line = readCommandLine({"troupe", "80", "-5"});
  EXPECT_EQ(line.notes,
            (std::vector<std::string>{
                "-5 is not a known option, so it is read as the limit; see --help",
                "limit \"-5\" is not a number of connections, so the limit is 1000; see --help"}));
}

TEST(AppOptionsTest, HelpAndVersionInBothSpellings) {
  for (const char* help : {"--help", "-h"}) {
    CommandLine line = readCommandLine({"troupe", "80", help});
    EXPECT_TRUE(line.app.help);
    EXPECT_FALSE(line.app.version);
    EXPECT_EQ(line.args, (std::vector<std::string>{"troupe", "80"}));
  }
  for (const char* version : {"--version", "-V"}) {
    CommandLine line = readCommandLine({"troupe", version});
    EXPECT_TRUE(line.app.version);
    EXPECT_FALSE(line.app.help);
  }
}

TEST(AppOptionsTest, WebOptionsAreReadAndNeedWeb) {
  CommandLine line = readCommandLine({"troupe", "--web", "--cache", "600", "--cors", "--spa",
                                      "/app.html", "--dotfiles", "--follow-symlinks", "--auth",
                                      "ann:pw", "8080"});
  EXPECT_TRUE(line.problems.empty()) << ::testing::PrintToString(line.problems);
  EXPECT_EQ(line.args, (std::vector<std::string>{"troupe", "8080"}));
  const web::WebOptions& web = line.app.webOptions;
  EXPECT_EQ(web.cacheSeconds, 600u);
  EXPECT_TRUE(web.cors && web.dotfiles && web.followSymlinks);
  EXPECT_EQ(web.spa, "app.html") << "relative to the served directory";
  ASSERT_TRUE(web.auth);
  EXPECT_TRUE(web.auth->admits("Basic YW5uOnB3"));  // ann:pw
  // Differs from the accepted header only in the password's last letter, so matching the user name
  // alone would not pass.
  EXPECT_FALSE(web.auth->admits("Basic YW5uOnB4"));  // ann:px
  // "--web" by itself does not count as a web option being set.
  EXPECT_FALSE(readCommandLine({"troupe", "--web"}).app.webOptions.any());

  // The first four rows give a web option without "--web"; the others have it but carry a bad
  // value, or two sources of users at once. The second string need only occur somewhere in the
  // message.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"troupe", "--cors"}, "need --web"},
      {{"troupe", "--auth-file", "f"}, "need --web"},
      {{"troupe", "--compress"}, "need --web"},
      {{"troupe", "--type", "md=text/markdown"}, "need --web"},
      {{"troupe", "--web", "--type", "md"}, "--type \"md\": not an ending and a content type"},
      {{"troupe", "--web", "--cache", "soon"}, "--cache \"soon\": not a whole number"},
      {{"troupe", "--web", "--spa", "/"}, "--spa \"/\": not a file name"},
      {{"troupe", "--web", "--auth", "pw-without-name"},
       "--auth: not a user name, a colon and a password"},
      {{"troupe", "--web", "--auth", ":pw"}, "--auth: not a user name"},
      {{"troupe", "--web", "--auth", "a:b", "--auth-file", "f"}, "give one of them"},
  };
  for (const auto& [args, says] : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    CommandLine refused = readCommandLine(args);
    // Exactly one problem is expected, so a single mistake must not be reported twice.
    ASSERT_EQ(refused.problems.size(), 1u) << ::testing::PrintToString(refused.problems);
    EXPECT_NE(refused.problems[0].find(says), std::string::npos) << refused.problems[0];
    EXPECT_EQ(refused.problems[0].find("pw"), std::string::npos) << "a password is not repeated";
  }
}

// The manual is written by hand: every spelling of every option must head an entry there.
TEST(AppOptionsTest, TheManualHasAnEntryForEveryOption) {
  std::ifstream in(TROUPE_MANUAL);
  ASSERT_TRUE(in) << TROUPE_MANUAL;
  std::set<std::string> headed;  // the words of each line after ".TP"
  std::string line;
  bool heading = false;
  while (std::getline(in, line)) {
    if (heading) {
      std::istringstream words(line);
      for (std::string word; words >> word;) headed.insert(word);
    }
    // Set after the line has been used, so the flag speaks of the line before: only what directly
    // follows ".TP" is collected, with all its words, as a name and its alias may share a heading.
    heading = line == ".TP";
  }
  runtime::Options runtimeOptions;
  AppOptions appOptions;
  for (const auto& entry : commandLineEntries(runtimeOptions, appOptions)) {
    for (std::string_view spelling : {entry.name, entry.alias}) {
      if (spelling.empty()) continue;
      std::string roff;  // hyphens are escaped in the manual's source
      // "--help" is looked up as "\-\-help". Whole words are compared, so a comma or markup
      // attached to a spelling in the heading would make it count as missing.
      for (char c : spelling) roff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_TRUE(headed.count(roff)) << spelling << " has no entry in the manual";
    }
  }
}

}  // namespace
}  // namespace troupe::app
