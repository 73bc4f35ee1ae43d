/*
 * Runs two copies of the built server side by side on one temporary tree, one started inside the
 * served folder and one started above it and pointed there, and compares their raw replies to the
 * same requests. The first server's reply is the expected value, so the test holds no status lines
 * or headers of its own. Each mode gets a fresh pair of processes on new ports, while the tree is
 * shared by both rounds.
 */
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/raw_client.hpp"
#include "support/served_tree.hpp"

#include <gtest/gtest.h>

namespace troupe::testing {
namespace {

// A started server that accepts; its port.
int startAndWait(ChildProcess& server, int port) {
  // The banner is printed before the listen is known to have worked, so it alone proves nothing;
  // the probes that follow do. 0 means failure.
  if (!server.waitForOutput("Listening at port " + std::to_string(port) + "\n")) return 0;
  for (int i = 0; i < 200; ++i) {
    RawClient probe(port);
    if (probe.connected()) return port;
    usleep(10000);
  }
  return 0;
}

std::string get(int port, const std::string& target) {
  RawClient client(port);
  client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return client.readAll();
}

std::string everyByte() {
  std::string bytes;
  for (int i = 0; i < 3 * 256; ++i) bytes.push_back(static_cast<char>(i % 256));
  return bytes;
}

// --root DIR answers every request as a server started in DIR does, byte for byte, for both
// modes; files named on the command line are still found from where the program was started.
TEST(ServeRootTest, AnswersExactlyAsAServerStartedThere) {
  ServedTree tree;
  // Same name as the file inside site but other content, so a reply from the wrong directory, or a
  // /../ that climbs out, shows in the bytes.
  tree.file("a.txt", "from the start directory\n");
  tree.file("site/a.txt", everyByte());
  tree.file("site/sub/b.html", "<p>b</p>\n");
  tree.file("site/.hidden", "h");
  const std::vector<std::string> targets = {"/",           "/a.txt",    "/sub",          "/sub/",
                                            "/sub/b.html", "/../a.txt", "/%2e%2e/a.txt", "/missing",
                                            "/.hidden"};
  for (bool web : {false, true}) {
    SCOPED_TRACE(web ? "--web" : "default mode");
    std::vector<std::string> mode;
    if (web) mode.push_back("--web");
    int there = freePort();
    std::vector<std::string> thereArgs{TROUPE_BINARY, "--threads", "2"};
    thereArgs.insert(thereArgs.end(), mode.begin(), mode.end());
    thereArgs.push_back(std::to_string(there));
    ChildProcess startedThere(thereArgs, tree.path() + "/site");

    int rooted = freePort();
    std::vector<std::string> rootedArgs{TROUPE_BINARY, "--threads", "2",         "-d",
                                        "site",        "--log",     "access.log"};
    rootedArgs.insert(rootedArgs.end(), mode.begin(), mode.end());
    rootedArgs.push_back(std::to_string(rooted));
    ChildProcess startedWithRoot(rootedArgs, tree.path());
    ASSERT_EQ(startAndWait(startedThere, there), there) << startedThere.output();
    ASSERT_EQ(startAndWait(startedWithRoot, rooted), rooted) << startedWithRoot.output();

    for (const auto& target : targets) {
      SCOPED_TRACE(target);
      std::string expected = get(there, target);
      // Two empty replies would compare equal and hide a failure.
      ASSERT_FALSE(expected.empty());
      // The web mode's Date header may tick between the two.
      if (web && expected.find("\r\nDate: ") != std::string::npos) {
        std::string got = get(rooted, target);
        auto withoutDate = [](std::string reply) {
          auto at = reply.find("\r\nDate: ");
          // Searching from at + 2 skips the line break that starts the match: in "A\r\nDate:
          // x\r\nB", at is 1, the next break is at 10, and 9 characters go, leaving "A\r\nB".
          if (at != std::string::npos) reply.erase(at, reply.find("\r\n", at + 2) - at);
          return reply;
        };
        EXPECT_EQ(withoutDate(got), withoutDate(expected));
      } else {
        EXPECT_EQ(get(rooted, target), expected);
      }
    }
    std::string file = get(rooted, "/a.txt");
    // The blank line before the body pins its start, so extra or missing bytes fail too.
    EXPECT_TRUE(file.ends_with("\r\n\r\n" + everyByte())) << file.substr(0, 200);

    startedWithRoot.signal(SIGTERM);
    EXPECT_EQ(startedWithRoot.waitExit(), 0);
    EXPECT_TRUE(std::filesystem::exists(tree.path() + "/access.log"));
    EXPECT_FALSE(std::filesystem::exists(tree.path() + "/site/access.log"));
    // Otherwise the next round would find this log and pass without writing one.
    std::filesystem::remove(tree.path() + "/access.log");
  }
}

}  // namespace
}  // namespace troupe::testing
