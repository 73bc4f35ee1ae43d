// The open files --web keeps across requests: never an answer older than a change that was
// complete when the request was sent, descriptors within the room the connections leave, and
// the default mode still opening every file for every request.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/server_fixture.hpp"
#include "support/descriptors.hpp"
#include "support/temp_dir.hpp"

namespace troupe::testing {
namespace {

struct Answer {
  int status = 0;  // 0: no whole answer came
  std::string body;
};

// A keep-alive connection that sends requests and reads each answer by its Content-Length.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port) : raw_(port) {}

  bool connected() const { return raw_.connected(); }

  Answer get(const std::string& path) {
    if (!send(path)) return {};
    return next();
  }

  bool send(const std::string& path) {
    return raw_.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }

  // The next answer on the connection.
  Answer next() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return {};
    }
    Answer answer;
    std::string head = pending_.substr(0, end + 2);
    if (head.size() < 12) return {};
    std::from_chars(head.data() + 9, head.data() + 12, answer.status);
    std::size_t length = 0;
    if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      std::from_chars(head.data() + at + 18, head.data() + head.size(), length);
    }
    while (pending_.size() < end + 4 + length) {
      if (!readMore()) return {};
    }
    answer.body = pending_.substr(end + 4, length);
    pending_.erase(0, end + 4 + length);
    return answer;
  }

 private:
  bool readMore() {
    char buffer[65536];
    ssize_t n = ::recv(raw_.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  RawClient raw_;
  std::string pending_;
};

// The bytes of version `n` of a file: its number first, then a length of its own.
std::string version(int n) {
  std::string bytes = "v" + std::to_string(n) + ":";
  bytes.append(static_cast<std::size_t>(1 + (n * 37) % 3000), static_cast<char>('a' + n % 26));
  return bytes;
}

// Whether `body` is exactly one of the versions, whole.
bool isAVersion(const std::string& body) {
  int n = -1;
  if (body.size() < 3 || body[0] != 'v') return false;
  std::from_chars(body.data() + 1, body.data() + body.size(), n);
  return n >= 0 && body == version(n);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class WebKeptFilesTest : public ServerFixture {
 protected:
  // Clients on connections of their own, which the server spreads over its two workers: each
  // worker keeps files of its own, and each must see every change.
  std::vector<std::unique_ptr<KeepAliveClient>> clients(int count) {
    std::vector<std::unique_ptr<KeepAliveClient>> made;
    for (int i = 0; i < count; ++i) {
      made.push_back(std::make_unique<KeepAliveClient>(port));
      EXPECT_TRUE(made.back()->connected());
    }
    return made;
  }

  std::string at(const std::string& rel) const { return tree.path() + "/" + rel; }

  struct ChangeCase {
    std::string name, path;
    std::function<void()> change;
    int status;
    std::string body = {};    // when 200, unless `listed` is set
    std::string listed = {};  // when set: a name the listing answered must show
  };

  // Each case's path is answered `before` twice on every connection (the second answer comes
  // from what the first kept), then changed, and then answered as the case says on every one.
  void expectEachChangeSeen(const std::vector<ChangeCase>& cases, int before) {
    auto checkers = clients(4);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (int round = 0; round < 2; ++round) {
        for (auto& client : checkers) ASSERT_EQ(client->get(c.path).status, before);
      }
      c.change();
      for (auto& client : checkers) {
        Answer answer = client->get(c.path);
        EXPECT_EQ(answer.status, c.status);
        if (c.status != 200) continue;
        if (c.listed.empty()) {
          EXPECT_EQ(answer.body, c.body);
        } else {
          EXPECT_NE(answer.body.find(c.listed), std::string::npos) << answer.body;
        }
      }
    }
  }
};

// A file replaced by rename over and over while clients read it: every answer is one whole
// version, and the answer to a request sent once a replacement is complete is that version.
TEST_F(WebKeptFilesTest, RenamedOverWhileReadTheNextRequestSeesTheNewBytes) {
  tree.file("v.txt", version(0));
  startServer({"--web"});
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      KeepAliveClient client(port);
      while (!done.load()) {
        Answer answer = client.get("/v.txt");
        if (answer.status != 200 || !isAVersion(answer.body)) {
          wrong.fetch_add(1);
          return;
        }
        answered.fetch_add(1);
      }
    });
  }
  auto checkers = clients(4);
  for (int n = 1; n <= 200; ++n) {
    writeFile(at("v.tmp"), version(n));
    ASSERT_EQ(std::rename(at("v.tmp").c_str(), at("v.txt").c_str()), 0);
    for (auto& client : checkers) {
      Answer answer = client->get("/v.txt");
      ASSERT_EQ(answer.status, 200);
      ASSERT_EQ(answer.body, version(n)) << "after version " << n << " was in place";
    }
  }
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
}

// Every other kind of change to a file that has been answered (and so is kept by both workers)
// shows in the very next answer.
TEST_F(WebKeptFilesTest, EachChangeShowsInTheNextAnswer) {
  // The server drops the privilege to read what its mode forbids, which root otherwise keeps.
  if (::geteuid() == 0) {
    launcher = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                "--bounding-set=-dac_override,-dac_read_search"};
  }
  tree.file("inplace.txt", "first");
  tree.file("locked.txt", "open to all");
  tree.file("gone.txt", "here for now");
  tree.file("moved/inner.txt", "inside");
  tree.file("swapped/inner.txt", "old directory");
  tree.file("linked.txt", "through a link");
  tree.file("site/index.html", "first index");
  tree.file("site/other.html", "other");
  tree.file("away/index.html", "an index");
  startServer({"--web"});
  TempDir outside;
  ASSERT_EQ(::link(at("linked.txt").c_str(), outside.at("other-name").c_str()), 0);

  expectEachChangeSeen(
      {
          {"written in place, longer", "/inplace.txt",
           [&] { writeFile(at("inplace.txt"), "second, and longer"); }, 200, "second, and longer"},
          {"written in place, shorter", "/inplace.txt",
           [&] { writeFile(at("inplace.txt"), "3rd"); }, 200, "3rd"},
          {"written through a hard link outside the tree", "/linked.txt",
           [&] { writeFile(outside.at("other-name"), "changed elsewhere"); }, 200,
           "changed elsewhere"},
          {"made unreadable", "/locked.txt", [&] { ::chmod(at("locked.txt").c_str(), 0); }, 403,
           ""},
          {"deleted", "/gone.txt", [&] { ::unlink(at("gone.txt").c_str()); }, 404, ""},
          {"its directory renamed away", "/moved/inner.txt",
           [&] { std::filesystem::rename(at("moved"), at("elsewhere")); }, 404, ""},
          {"the renamed directory under its new name", "/elsewhere/inner.txt", [] {}, 200,
           "inside"},
          {"an index page written in place", "/site/",
           [&] { writeFile(at("site/index.html"), "second index"); }, 200, "second index"},
          {"an index page replaced by a directory", "/site/",
           [&] {
             ::unlink(at("site/index.html").c_str());
             ::mkdir(at("site/index.html").c_str(), 0755);
           },
           200, "", "other.html"},
          {"a directory with an index page renamed away", "/away/",
           [&] { std::filesystem::rename(at("away"), at("moved-away")); }, 404, ""},
          {"its directory replaced by another", "/swapped/inner.txt",
           [&] {
             tree.file("new/inner.txt", "new directory");
             std::filesystem::rename(at("swapped"), at("old"));
             std::filesystem::rename(at("new"), at("swapped"));
           },
           200, "new directory"},
      },
      200);
}

// One worker's cache answers a whole GET of a kept file with the record of the last one: every
// other request for the same file (another coding, another name for the bytes, a HEAD, a range,
// a condition) must still get its own answer, before and after, and a new second a new Date.
TEST_F(WebKeptFilesTest, AKeptAnswerGoesOnlyToTheRequestsItFits) {
  tree.file("a.txt", "hello\n");
  tree.file("a.txt.gz", "stands in for gzip");
  startServer({"--web", "--threads", "1"});
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto fetch = [&](const std::string& args) {
    return run("curl -s -i --max-time 10 " + args + " 2>/dev/null");
  };
  std::string first = fetch(url + "/a.txt");
  std::size_t tagAt = first.find("ETag: ");
  ASSERT_NE(tagAt, std::string::npos) << first;
  std::string tag = first.substr(tagAt + 6, first.find('\r', tagAt) - tagAt - 6);
  struct Case {
    std::string args;
    std::vector<std::string> has;     // in the answer
    std::vector<std::string> hasNot;  // nowhere in it
  };
  const std::vector<Case> cases = {
      {url + "/a.txt", {"200 OK", "Content-Length: 6\r\n", "\r\n\r\nhello\n"}, {"Content-Encoding"}},
      {"-H 'Accept-Encoding: gzip' " + url + "/a.txt",
       {"200 OK", "Content-Encoding: gzip", "\r\n\r\nstands in for gzip"}, {"hello"}},
      {url + "/a.txt.gz", {"200 OK", "Content-Type: application/gzip", "stands in for gzip"},
       {"Content-Encoding", "hello"}},
      {"--head " + url + "/a.txt", {"200 OK", "Content-Length: 6\r\n"}, {"hello"}},
      {"-r 1-2 " + url + "/a.txt", {"206 Partial Content", "\r\n\r\nel"}, {"hello"}},
      {"-H 'If-None-Match: " + tag + "' " + url + "/a.txt", {"304 Not Modified"}, {"hello"}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      // Each after a plain GET, which leaves its answer kept for the next request.
      EXPECT_NE(fetch(url + "/a.txt").find("\r\n\r\nhello\n"), std::string::npos);
      std::string answer = fetch(c.args);
      for (const auto& part : c.has) EXPECT_NE(answer.find(part), std::string::npos) << c.args << "\n" << answer;
      for (const auto& part : c.hasNot) EXPECT_EQ(answer.find(part), std::string::npos) << c.args << "\n" << answer;
    }
  }
  // The form a file's answer takes changes with its siblings, which the kept answer is not of.
  EXPECT_NE(fetch(url + "/a.txt").find("Vary: Accept-Encoding"), std::string::npos);
  ::unlink((tree.path() + "/a.txt.gz").c_str());
  EXPECT_EQ(fetch(url + "/a.txt").find("Vary"), std::string::npos);
  tree.file("a.txt.gz", "back again");
  EXPECT_NE(fetch(url + "/a.txt").find("Vary: Accept-Encoding"), std::string::npos);
  auto dateOf = [](const std::string& answer) {
    std::size_t at = answer.find("Date: ");
    return at == std::string::npos ? std::string() : answer.substr(at + 6, 29);
  };
  std::string before = dateOf(fetch(url + "/a.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::string after = dateOf(fetch(url + "/a.txt"));
  EXPECT_EQ(before.size(), 29u);
  EXPECT_NE(before, after);
}

// A name answered 404 (and so known missing to both workers) is answered the moment something
// appears under it, however it comes.
TEST_F(WebKeptFilesTest, AMissingNameIsServedTheMomentItAppears) {
  tree.file("other.txt", "other");
  startServer({"--web"});
  expectEachChangeSeen(
      {
          {"written", "/written.txt", [&] { writeFile(at("written.txt"), "now here"); }, 200,
           "now here"},
          {"renamed in", "/renamed.txt",
           [&] {
             writeFile(at("new.tmp"), "moved in");
             std::filesystem::rename(at("new.tmp"), at("renamed.txt"));
           },
           200, "moved in"},
          {"linked", "/linked.txt",
           [&] { ::link(at("other.txt").c_str(), at("linked.txt").c_str()); }, 200, "other"},
          {"in a directory made for it", "/made/inner.txt",
           [&] { tree.file("made/inner.txt", "inner"); }, 200, "inner"},
      },
      404);
}

// Where SIGIO is not the server's to take (here ignored by whoever started it), each request
// reads the change queue itself, and still sees every change.
TEST_F(WebKeptFilesTest, ChangesShowWithoutTheSignalToo) {
  tree.file("inplace.txt", "first");
  tree.file("replaced.txt", "first");
  tree.file("gone.txt", "here for now");
  launcher = {"/bin/sh", "-c", "trap '' IO; exec \"$@\"", "sh"};
  startServer({"--web"});
  expectEachChangeSeen(
      {
          {"written in place", "/inplace.txt", [&] { writeFile(at("inplace.txt"), "second"); }, 200,
           "second"},
          {"renamed over", "/replaced.txt",
           [&] {
             writeFile(at("new.tmp"), "replacement");
             std::filesystem::rename(at("new.tmp"), at("replaced.txt"));
           },
           200, "replacement"},
          {"deleted", "/gone.txt", [&] { ::unlink(at("gone.txt").c_str()); }, 404, ""},
      },
      200);
}

// 100,000 distinct files requested: the kept descriptors stay within the room the connection
// limit leaves (two descriptors per connection: its socket and a file being sent), yet files
// are kept.
TEST_F(WebKeptFilesTest, DescriptorsStayBoundedOverAHundredThousandFiles) {
  constexpr int directories = 100, perDirectory = 1000, descriptorLimit = 512, connectionLimit = 50;
  for (int d = 0; d < directories; ++d) {
    std::string dir = at("d" + std::to_string(d));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (int f = 0; f < perDirectory; ++f) {
      std::string name = dir + "/" + std::to_string(f);
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
      ::close(fd);
    }
  }
  std::string limit = std::to_string(descriptorLimit);
  launcher = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"};
  startServer({"--web"}, {std::to_string(connectionLimit)});
  int before = openDescriptors(server->pid());
  ASSERT_GT(before, 0);

  std::atomic<int> most{before};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      int now = openDescriptors(server->pid());
      if (now > most.load()) most.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Four connections, each asking for its share of the files in pipelined batches.
  constexpr int connections = 4, batch = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> loaders;
  for (int c = 0; c < connections; ++c) {
    loaders.emplace_back([&, c] {
      KeepAliveClient client(port);
      for (int d = c; d < directories; d += connections) {
        for (int first = 0; first < perDirectory; first += batch) {
          for (int f = first; f < first + batch; ++f) {
            client.send("/d" + std::to_string(d) + "/" + std::to_string(f));
          }
          for (int f = first; f < first + batch; ++f) {
            Answer answer = client.next();
            std::string want = at("d" + std::to_string(d) + "/" + std::to_string(f));
            if (answer.status != 200 || answer.body != want) {
              wrong.fetch_add(1);
              return;
            }
          }
        }
      }
    });
  }
  for (auto& loader : loaders) loader.join();
  done.store(true);
  watcher.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(most.load(), descriptorLimit - 2 * connectionLimit);
  EXPECT_GT(most.load(), before + 100) << "files were kept";
}

// How many times the server opened `name`, from the system calls strace recorded.
int opensOf(const std::string& trace, const std::string& name) {
  std::ifstream in(trace);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.find("open") != std::string::npos &&
        line.find("\"" + name + "\"") != std::string::npos &&
        line.find("= -1") == std::string::npos) {
      ++count;
    }
  }
  return count;
}

// The default mode opens a file for each request for it; --web opens it once per worker.
TEST_F(WebKeptFilesTest, OnlyTheWebModeKeepsFilesOpen) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  constexpr int requests = 20;
  struct Case {
    std::vector<std::string> options;
    int fewest, most;
  };
  const Case cases[] = {{{}, requests, requests}, {{"--web"}, 1, 2}};
  tree.file("a.txt", "hello");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : "--web");
    TempDir work;
    std::string trace = work.at("trace");
    launcher = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace};
    startServer(c.options);
    {
      KeepAliveClient client(port);
      for (int i = 0; i < requests; ++i) {
        Answer answer = client.get("/a.txt");
        ASSERT_EQ(answer.status, 200);
        ASSERT_EQ(answer.body, "hello");
      }
    }
    // The server ends on its own terms, so strace writes out the whole trace as it exits.
    std::ifstream children("/proc/" + std::to_string(server->pid()) + "/task/" +
                           std::to_string(server->pid()) + "/children");
    pid_t traced = 0;
    ASSERT_TRUE(children >> traced);
    ::kill(traced, SIGTERM);
    ASSERT_TRUE(server->waitExit());
    int opens = opensOf(trace, "a.txt");
    EXPECT_GE(opens, c.fewest);
    EXPECT_LE(opens, c.most);
  }
}

}  // namespace
}  // namespace troupe::testing
