// HTTP/2 with --http2, against the built binary: real clients (curl, nghttp, h2load, Node's
// http2 client, a headless browser) fetch exact bytes over TLS (ALPN) and plain (prior
// knowledge), and a raw-frame peer drives the known attacks, each of which must end with the
// connection cut off (or the one stream refused) while the server goes on serving.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/server_fixture.hpp"
#include "support/tls_material.hpp"

namespace troupe::testing {
namespace {

const std::string peerScript = std::string(TROUPE_TEST_SOURCES) + "/e2e/h2/h2_peer.mjs";

// A file of `size` bytes whose every 8-byte word says where it is, so a byte out of place shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    std::uint64_t word = at * 0x9E3779B97F4A7C15ull;
    std::memcpy(bytes.data() + at, &word, 8);
  }
  return bytes;
}

class Http2Test : public ServerFixture {
 protected:
  void serve(bool tls, std::vector<std::string> extra = {}) {
    tls_ = tls;
    tree.file("a.txt", "hello over two\n");
    tree.file("sub/x.bin", patterned(1000));
    tree.file("sub/y.txt", "y");
    if (tls) extra.insert(extra.begin(), {"--tls", material.certificate(), material.key()});
    startServer(extra);
  }

  std::string base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }

  // curl over HTTP/2 (ALPN over TLS, prior knowledge when plain), or over HTTP/1.1.
  std::string curl(const std::string& args, bool http2 = true) const {
    std::string how = http2 ? (tls_ ? "--http2" : "--http2-prior-knowledge") : "--http1.1";
    return run("curl -s -k --max-time 60 " + how + " " + args + " 2>/dev/null");
  }

  TlsMaterial material;
  bool tls_ = false;
};

class Http2Clients : public Http2Test, public ::testing::WithParamInterface<bool> {};

TEST_P(Http2Clients, CurlFetchesTheSameBytesAsOverHttp1) {
  serve(GetParam(), {"--http2"});
  std::string big = patterned(100 << 20);
  tree.file("big.bin", big);
  EXPECT_EQ(curl("-w '%{http_version}' -o /dev/null " + base() + "/a.txt"), "2");
  EXPECT_EQ(curl(base() + "/a.txt"), "hello over two\n");
  // The listing is the page HTTP/1.1 gets, byte for byte.
  std::string listing = curl(base() + "/sub/");
  EXPECT_NE(listing.find("x.bin"), std::string::npos) << listing;
  EXPECT_EQ(listing, curl(base() + "/sub/", false));
  std::string out = tree.path() + "/fetched";
  curl("-o " + out + " " + base() + "/big.bin");
  std::ifstream fetched(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(fetched)), {});
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  // HTTP/1.1 on the same port is served as it always was.
  EXPECT_EQ(curl("-w '%{http_version}' " + base() + "/a.txt", false), "hello over two\n1.1");
  // Each stream's path is printed as a request's is.
  EXPECT_TRUE(server->waitForOutput("/big.bin\n")) << server->output();
  EXPECT_NE(server->output().find("\n/a.txt\n/a.txt\n/sub/\n/sub/\n"), std::string::npos)
      << server->output();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Http2Clients, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_F(Http2Test, WithoutTheOptionNothingSpeaksHttp2) {
  serve(true);
  EXPECT_EQ(curl("-w '%{http_version}' -o /dev/null " + base() + "/a.txt"), "1.1");
}

// The log line of a stream is the line of a request, but for its protocol; Basic credentials
// name its user as they do over HTTP/1.1.
TEST_F(Http2Test, LogLineNamesHttp2) {
  std::string log = tree.path() + "/../" + std::filesystem::path(tree.path()).filename().string() +
                    ".log";
  serve(false, {"--http2", "--log", log});
  EXPECT_EQ(curl(base() + "/a.txt?q=1"), "hello over two\n");
  EXPECT_EQ(curl("-u alice:secret " + base() + "/a.txt"), "hello over two\n");
  EXPECT_EQ(curl("-u alice:secret " + base() + "/a.txt", false), "hello over two\n");
  std::vector<std::string> lines;
  for (int i = 0; i < 100 && lines.size() < 3; ++i) {
    lines.clear();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::filesystem::remove(log);
  ASSERT_EQ(lines.size(), 3u);
  // Exchanges on different connections may finish on different workers, in either order.
  auto lineOf = [&](const std::string& request) {
    for (const std::string& line : lines) {
      if (line.find("\"" + request + "\"") != std::string::npos) return line;
    }
    return "no line for " + request;
  };
  auto who = [](const std::string& line) { return line.substr(0, line.find('[')); };
  std::string plain = lineOf("GET /a.txt?q=1 HTTP/2.0");
  EXPECT_NE(plain.find("HTTP/2.0\" 200 15 \"-\" \"curl/"), std::string::npos) << plain;
  EXPECT_EQ(who(plain), "127.0.0.1 - - ") << plain;
  EXPECT_EQ(who(lineOf("GET /a.txt HTTP/2.0")), "127.0.0.1 - alice ");
  EXPECT_EQ(who(lineOf("GET /a.txt HTTP/1.1")), "127.0.0.1 - alice ");
}

// A value no request may carry (Basic with no credentials) gets no answer over HTTP/1.1 and a
// reset stream over HTTP/2; other schemes are left to the handler.
TEST_F(Http2Test, AnAuthorizationNoRequestMayCarryResetsItsStream) {
  serve(false, {"--http2"});
  std::string status = "-o /dev/null -w '%{http_code}' ";
  EXPECT_EQ(curl(status + "-H 'Authorization: Basic' " + base() + "/a.txt"), "000");
  EXPECT_EQ(curl(status + "-H 'Authorization: Basic' " + base() + "/a.txt", false), "000");
  EXPECT_EQ(curl(status + "-H 'Authorization: Bearer x' " + base() + "/a.txt"), "200");
}

// The head of a response lists every field of its HTTP/1.1 head, in the same order and with the
// same values, names in lower case, less those that belong to one HTTP/1.1 connection (the
// on-the-fly coded body is chunked only there). Date is left out: two requests may straddle a
// second.
TEST_F(Http2Test, ResponseHeadsCarryTheFieldsOfHttp1) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + " of a text to code\n";
  tree.file("big.txt", text);
  serve(true, {"--http2", "--web", "--cors", "--cache", "60", "--compress", "--auth",
               "alice:secret"});
  auto fields = [&](const std::string& args, bool http2) {
    std::string head = curl("-D - -o /dev/null " + args, http2);
    std::vector<std::string> kept;
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::size_t colon = line.find(':');
      if (line.empty() || colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "date" || name == "connection" || name == "keep-alive" ||
          name == "transfer-encoding") {
        continue;
      }
      kept.push_back(name + line.substr(colon));
    }
    return kept;
  };
  std::string who = "-u alice:secret ";
  for (const std::string& args :
       {who + base() + "/a.txt", who + base() + "/missing", who + "-r 1-3 " + base() + "/a.txt",
        who + base() + "/sub", who + "-H 'Accept-Encoding: gzip' " + base() + "/big.txt",
        who + "-X OPTIONS -H 'Origin: http://x' -H 'Access-Control-Request-Method: GET' " +
            base() + "/a.txt",
        base() + "/a.txt"}) {
    std::vector<std::string> overHttp2 = fields(args, true);
    EXPECT_GE(overHttp2.size(), 2u) << args;
    EXPECT_EQ(overHttp2, fields(args, false)) << args;
  }
  // The body coded as it goes is whole over HTTP/2 as well.
  EXPECT_EQ(curl(who + "--compressed " + base() + "/big.txt"), text);
  // What was left out over HTTP/1.1 is there.
  std::string coded = curl("-D - -o /dev/null " + who + "-H 'Accept-Encoding: gzip' " + base() +
                           "/big.txt", false);
  EXPECT_NE(coded.find("Transfer-Encoding: chunked"), std::string::npos) << coded;
}

TEST_F(Http2Test, NghttpShowsTheFrames) {
  serve(false, {"--http2"});
  std::string frames = run("timeout 30 nghttp -nv " + base() + "/a.txt 2>&1");
  for (const char* seen : {"recv SETTINGS frame", "[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]",
                           "recv (stream_id=13) :status: 200", "content-length: 15",
                           "recv DATA frame <length=15, flags=0x01, stream_id=13>"}) {
    EXPECT_NE(frames.find(seen), std::string::npos) << seen << "\n" << frames;
  }
}

TEST_F(Http2Test, H2loadWithManyStreamsPerConnection) {
  serve(true, {"--http2"});
  std::string report =
      run("timeout 120 h2load -n 4000 -c 4 -m 50 " + base() + "/a.txt 2>&1");
  EXPECT_NE(report.find("4000 total, 4000 started, 4000 done, 4000 succeeded, 0 failed"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Application protocol: h2"), std::string::npos) << report;
}

TEST_F(Http2Test, ChromiumLoadsFiftyAssetsOverH2) {
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>";
  for (int i = 0; i < 50; ++i) {
    std::string name = "img" + std::to_string(i) + ".svg";
    tree.file(name, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2\" height=\"2\"/>\n");
    page += "<img src=\"" + name + "\">";
  }
  page +=
      "<p id=\"out\">not run</p><script>window.addEventListener('load', () => {"
      "const e = performance.getEntries().filter(x => x.nextHopProtocol !== undefined);"
      "document.getElementById('out').textContent = e.length + ' ' + "
      "e.filter(x => x.nextHopProtocol === 'h2').length; });</script></body></html>\n";
  tree.file("index.html", page);
  serve(true, {"--http2", "--web"});
  std::string dom = renderedDom(base() + "/", true);
  // The page itself and its 50 images, every one over h2.
  EXPECT_NE(dom.find("<p id=\"out\">51 51</p>"), std::string::npos) << dom;
}

// One attack by the raw-frame peer against a plain --http2 server with a short timeout; what
// the peer saw must match, and the server must answer a plain request afterwards.
struct Attack {
  const char* name;
  const char* arg;
  std::vector<std::string> seen;  // each must be in the peer's line
  int maxSeconds = 0;             // when not 0: the server cut the peer off within this long
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name << " " << a.arg; }

class Http2Attacks : public Http2Test, public ::testing::WithParamInterface<Attack> {};

TEST_P(Http2Attacks, IsCutOffAndTheServerGoesOn) {
  tree.file("big.bin", patterned(20 << 20));
  serve(false, {"--http2", "--timeout", "3"});
  const Attack& a = GetParam();
  std::string line = run("timeout 60 node " + peerScript + " " + a.name + " " +
                         std::to_string(port) + " " + a.arg + " 2>&1");
  for (const auto& part : a.seen) EXPECT_NE(line.find(part), std::string::npos) << line;
  if (a.maxSeconds != 0) {
    auto at = line.find("seconds=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_LE(std::atoi(line.c_str() + at + 8), a.maxSeconds) << line;
  }
  EXPECT_EQ(curl(base() + "/a.txt"), "hello over two\n");
}

INSTANTIATE_TEST_SUITE_P(
    Known, Http2Attacks,
    ::testing::Values(
        // Streams reset as they open cost no handler, and their rate is bounded.
        // A flooder is sent a GOAWAY, but its input still unread when the connection closes
        // resets it, which may cost the GOAWAY on its way: the close is what counts.
        Attack{"rapid-reset", "5000", {"closed=true responses=0"}},
        Attack{"continuation-flood", "", {"closed=true"}},
        // Answers already handed over when their streams are reset are dropped whole: the
        // server goes on (a response head read after its record was let go would bring it down
        // under the sanitizers).
        Attack{"late-reset", "/big.bin", {"goaway=none", "answered=true"}},
        // One bomb costs its stream (431); a run of them costs the connection.
        Attack{"hpack-bomb", "1", {"goaway=none", "ok=1 refused=1"}},
        Attack{"hpack-bomb", "200", {"closed=true"}},
        Attack{"big-head", "", {"goaway=none", "first=refused second=200"}},
        Attack{"ping-flood", "", {"closed=true"}},
        Attack{"settings-flood", "", {"closed=true"}},
        Attack{"empty-data-flood", "", {"closed=true"}},
        Attack{"many-streams", "/big.bin", {"answered=100 refused=50"}},
        // Held at a closed window, the stream makes no progress: the timeout ends it.
        Attack{"zero-window", "/big.bin", {"closed=true"}, 10}),
    [](const auto& info) {
      std::string name = std::string(info.param.name) + info.param.arg;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST_F(Http2Test, StopSendsGoawayAndFinishesTheOpenStream) {
  std::string big = patterned(30 << 20);
  tree.file("big.bin", big);
  serve(false, {"--http2"});
  std::string line = run("TROUPE_PID=" + std::to_string(server->pid()) + " timeout 60 node " +
                         peerScript + " goaway-on-stop " + std::to_string(port) +
                         " /big.bin 2>&1");
  EXPECT_EQ(line, "goaway=0 bytes=" + std::to_string(big.size()) + " closed=true\n");
  EXPECT_EQ(server->waitExit(), 0) << server->output();
}

}  // namespace
}  // namespace troupe::testing
