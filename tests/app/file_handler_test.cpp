#include "app/file_handler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/console_stream.hpp"
#include "app/environment.hpp"
#include "app/file_handler_factory.hpp"
#include "files/path_ops.hpp"
#include "http/http_message.hpp"
#include "http/url.hpp"
#include "runtime/test_runtime.hpp"
#include "support/temp_dir.hpp"

namespace troupe::app {
namespace {

using http::HttpMessage;
using net::ByteSequence;

// The tree every test serves. The working directory is remembered once per process, so it is
// made and entered once, before any request, and removed when the program ends. Its parent
// holds a file named "secret" that no request may reach.
struct ServedTree {
  troupe::testing::TempDir top{"troupe-handler"};
  std::string root = top.at("served");

  ServedTree() {
    top.write("secret", "top secret");
    ::mkdir(root.c_str(), 0755);
    write("a.txt", "hello");
    mkdir("docs");
    write("docs/x", "xyz");
    mkdir("docs/sub");
    mkdir("hollow");
    mkdir("order");
    for (const char* name : {"a.txt", "B.txt", "a", "\xC3\xA9"})
      write(std::string("order/") + name, "");
    mkdir("sizes");
    write("sizes/f100", pattern(100));
    write("sizes/f32768", pattern(32768));
    write("sizes/f32769", pattern(32769));
    write("sizes/empty", "");
    mkdir("types");
    for (const char* name : {"index.HTML", "index.html", "data.json", "app.js", "style.css",
                             "page.htm", "notes.TXT", "APP.JS", "html", ".js"}) {
      write(std::string("types/") + name, "t");
    }
    mkdir("broken");
    write("broken/ok.txt", "ok");
    ::symlink("nowhere", (root + "/broken/zz").c_str());
    mkdir("odd");
    for (const auto& [name, content] : oddFiles()) write("odd/" + name, content);
    mkdir("odd/sp ace");
    write("odd/sp ace/in", "inside");
    mkdir("work");
    ::mkfifo((root + "/pipe").c_str(), 0644);
    bool entered = ::chdir(root.c_str()) == 0;
    EXPECT_TRUE(entered);
  }

  static std::map<std::string, std::string> oddFiles() {
    return {{"a b.txt", "space"},
            {"x<y>&\"z'.txt", "markup"},
            {"100%.txt", "percent"},
            {"q?#.txt", "query"},
            {"\xC3\xA9t\xC3\xA9.txt", "utf8"},
            {"semi;colon", "semicolon"},
            {"a+b=c", "plus"},
            {"%2e%2e", "literal"},
            {"&x<", "edges"}};
  }

  static std::string pattern(std::size_t n, std::size_t seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) * 131 + (i >> 9));
    return s;
  }

  void write(const std::string& rel, std::string_view bytes) const {
    ASSERT_TRUE(top.write("served/" + rel, bytes)) << rel;
  }
  void mkdir(const std::string& rel) const { ASSERT_TRUE(top.mkdir("served/" + rel)) << rel; }

  std::string sizeOf(const std::string& rel) const {
    struct stat st {};
    ::stat((root + "/" + rel).c_str(), &st);
    return std::to_string(st.st_size);
  }
};

const ServedTree& tree() {
  static const ServedTree t;
  return t;
}

// The session side of the seam: every call kept in order.
class SessionDouble : public http::SessionRef {
 public:
  enum class Kind { Respond, Write, Finish, Continue, Abandon };
  struct Event {
    Kind kind;
    std::size_t bytes = 0;
  };

  void respond(std::shared_ptr<const HttpMessage> response) override {
    responses.push_back(std::move(response));
    events.push_back({Kind::Respond});
  }
  void write(ByteSequence data) override {
    events.push_back({Kind::Write, data.size()});
    if (!keepBytes) return;
    if (const net::FileRegion* region = data.fileRegion()) {
      // A run left in the file: what a connection would send is what the file holds there now.
      std::string bytes(data.size(), '\0');
      ssize_t got =
          ::pread(region->fd, bytes.data(), bytes.size(), static_cast<off_t>(region->offset));
      bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      body.append(bytes);
      ++runs;
      return;
    }
    body.append(data.view());
  }
  void finish() override { events.push_back({Kind::Finish}); }
  void continueBody() override { events.push_back({Kind::Continue}); }
  void abandon() override { events.push_back({Kind::Abandon}); }

  std::size_t count(Kind kind) const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                  [&](const Event& e) { return e.kind == kind; }));
  }
  bool lastIs(Kind kind) const { return !events.empty() && events.back().kind == kind; }
  std::vector<std::size_t> pieces() const {
    std::vector<std::size_t> out;
    for (const auto& e : events) {
      if (e.kind == Kind::Write) out.push_back(e.bytes);
    }
    return out;
  }

  std::vector<std::shared_ptr<const HttpMessage>> responses;
  std::vector<Event> events;
  std::string body;
  std::size_t runs = 0;  // pieces that were runs of the file rather than bytes read
  bool keepBytes = true;
};

using Kind = SessionDouble::Kind;

// Captures the console's lines through a pipe.
class Console {
 public:
  Console() { EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Console() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  std::string take() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fds_[2];
};

struct Answer {
  std::shared_ptr<const HttpMessage> response;
  std::string body;  // the Buffered chunks, or the pieces written after needBody
  std::vector<std::size_t> pieces;
  std::size_t finishes = 0;
};

class FileHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& served = tree().root;  // entered before the directory is first asked
    ASSERT_EQ(files::workingDirectory(), served);
    makeHandler(true);
  }

  // Responses refer to the session double through their session field; let both go.
  void TearDown() override { session_->responses.clear(); }

  void makeHandler(bool withRoot) {
    if (session_) session_->responses.clear();
    // A handler goes before its factory and what the factory holds.
    handler_.reset();
    env_ = std::make_shared<Environment>();
    env_->root = withRoot ? &RootAuthority::instance() : nullptr;
    env_->out = std::make_shared<ConsoleStream>(rt_.nextExecutor(), console_.writeEnd());
    session_ = std::make_shared<SessionDouble>();
    factory_ = std::make_unique<FileHandlerFactory>(env_);
    handler_ = factory_->makeHandler(session_);
  }

  // Hands a fresh handler (one per exchange, as the sessions make them) one request, checks
  // that it printed the path once and responded once, then plays the session: needBody after
  // the head, again on every continueBody.
  Answer serve(std::string_view target, std::string method = "GET") {
    handler_ = factory_->makeHandler(session_);
    auto url = http::Url::parse(target);
    EXPECT_TRUE(url) << target;
    std::size_t eventsBefore = session_->events.size();
    handler_->handleRequest(HttpMessage::request(std::move(method), url.value_or(http::Url{})));
    rt_.runAll();
    EXPECT_EQ(console_.take(), url.value_or(http::Url{}).path + "\n") << target;
    EXPECT_EQ(session_->events.size(), eventsBefore + 1) << target;
    EXPECT_TRUE(session_->lastIs(Kind::Respond)) << target;

    Answer a;
    a.response = session_->responses.back();
    EXPECT_EQ(a.response->status, 200);
    EXPECT_EQ(a.response->method, "200 OK");
    if (a.response->transferMode == http::TransferMode::Buffered) {
      for (const auto& chunk : a.response->bodyChunks) {
        a.body.append(chunk.view());
        a.pieces.push_back(chunk.size());
      }
      return a;
    }
    EXPECT_EQ(a.response->session, session_);
    session_->events.clear();
    session_->body.clear();
    handler_->needBody();
    for (int turns = 0; session_->lastIs(Kind::Continue) && turns < 100000; ++turns) {
      handler_->needBody();
    }
    a.body = session_->body;
    a.pieces = session_->pieces();
    a.finishes = session_->count(Kind::Finish);
    EXPECT_TRUE(session_->lastIs(Kind::Finish)) << target;
    return a;
  }

  runtime::TestRuntime rt_;
  Console console_;
  std::shared_ptr<Environment> env_;
  std::shared_ptr<SessionDouble> session_;
  std::unique_ptr<FileHandlerFactory> factory_;
  std::unique_ptr<http::RequestHandler> handler_;
};

std::string row(std::string_view href, std::string_view text, const std::string& size) {
  return "<tr><td><a href=\"" + std::string(href) + "\">" + std::string(text) + "</a> </td><td>" +
         size + "</td></tr>\n";
}

// A file of one piece or less goes with its head, as the body the head declares; a longer one
// follows it through the session. The wire carries the same bytes either way.
TEST_F(FileHandlerTest, FilesAreSentInPiecesOfTheDeclaredLength) {
  using Mode = http::TransferMode;
  struct Case {
    const char* target;
    std::size_t size;
    Mode mode;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {"/sizes/f100", 100, Mode::Buffered, {100}},
      {"/sizes/f32768", 32768, Mode::Buffered, {32768}},
      {"/sizes/f32769", 32769, Mode::Streamed, {32768, 1}},
      {"/sizes/empty", 0, Mode::Buffered, {}},
  };
  for (const auto& c : cases) {
    Answer a = serve(c.target);
    ASSERT_EQ(a.response->transferMode, c.mode) << c.target;
    EXPECT_EQ(a.response->header("Content-Length"), std::to_string(c.size)) << c.target;
    EXPECT_EQ(a.response->header("Content-type"), "application/octet-stream") << c.target;
    EXPECT_EQ(a.response->bodySize, c.size) << c.target;
    EXPECT_EQ(a.pieces, c.pieces) << c.target;
    EXPECT_EQ(a.body, ServedTree::pattern(c.size)) << c.target;
    EXPECT_EQ(a.finishes, c.mode == Mode::Streamed ? 1u : 0u) << c.target;
  }
}

// A HEAD answer declares the file's length and holds no body: the session, which sends none
// for HEAD, never has the file read.
TEST_F(FileHandlerTest, HeadAnswerLeavesTheFileUnread) {
  Answer a = serve("/sizes/f100", "HEAD");
  EXPECT_EQ(a.response->transferMode, http::TransferMode::Streamed);
  EXPECT_EQ(a.response->header("Content-Length"), "100");
  EXPECT_TRUE(a.response->bodyChunks.empty());
}

TEST_F(FileHandlerTest, AnyMethodAndAQueryAreAnsweredAlike) {
  for (auto [target, method] : {std::pair{"/a.txt", "GET"},
                                {"/a.txt", "HEAD"},
                                {"/a.txt", "POST"},
                                {"/a.txt?x=1", "GET"},
                                {"/a.txt#frag", "GET"}}) {
    Answer a = serve(target, method);
    EXPECT_EQ(a.response->header("Content-type"), "text/plain") << target << " " << method;
    EXPECT_EQ(a.response->header("Content-Length"), "5") << target << " " << method;
    EXPECT_EQ(a.body, "hello") << target << " " << method;
  }
}

TEST_F(FileHandlerTest, ContentTypeFollowsTheEndingInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/types/index.HTML", "text/html"},
      {"/types/index.html", "text/html"},
      {"/types/index%2EHTML", "text/html"},
      {"/types/data.json", "text/plain"},
      {"/types/notes.TXT", "text/plain"},
      {"/types/app.js", "application/javascript"},
      {"/types/APP.JS", "application/javascript"},
      {"/types/.js", "application/javascript"},
      {"/types/style.css", "application/octet-stream"},
      {"/types/page.htm", "application/octet-stream"},
      {"/types/html", "application/octet-stream"},
  };
  for (const auto& [target, type] : cases) {
    Answer a = serve(target);
    EXPECT_EQ(a.response->header("Content-type"), type) << target;
    EXPECT_EQ(a.body, "t") << target;
  }
}

TEST_F(FileHandlerTest, ListingsLinkEveryEntryUnderTheRequestedPath) {
  const std::string sub = tree().sizeOf("docs/sub");
  const std::pair<const char*, std::string> cases[] = {
      {"/docs", row("/docs/sub", "sub/", sub) + row("/docs/x", "x", "3")},
      {"/docs/", row("/docs//sub", "sub/", sub) + row("/docs//x", "x", "3")},
      {"/%64ocs", row("/docs/sub", "sub/", sub) + row("/docs/x", "x", "3")},
      {"/order", row("/order/B.txt", "B.txt", "0") + row("/order/a", "a", "0") +
                     row("/order/a.txt", "a.txt", "0") + row("/order/%C3%A9", "\xC3\xA9", "0")},
      {"/hollow", ""},
  };
  for (const auto& [target, rows] : cases) {
    Answer a = serve(target);
    EXPECT_EQ(a.response->transferMode, http::TransferMode::Buffered) << target;
    EXPECT_EQ(a.response->header("Content-type"), "text/html") << target;
    EXPECT_EQ(a.body, "<table border=\"0\">" + rows + "</table>") << target;
  }
}

TEST_F(FileHandlerTest, RootAndStarListTheServedDirectory) {
  Answer root = serve("/");
  EXPECT_EQ(root.response->header("Content-type"), "text/html");
  EXPECT_TRUE(root.body.starts_with("<table border=\"0\">")) << root.body;
  EXPECT_TRUE(root.body.ends_with("</table>")) << root.body;
  for (const std::string& r :
       {row("/a.txt", "a.txt", "5"), row("/docs", "docs/", tree().sizeOf("docs")),
        row("/pipe", "pipe", "0"), row("/odd", "odd/", tree().sizeOf("odd"))}) {
    EXPECT_NE(root.body.find(r), std::string::npos) << r;
  }
  EXPECT_LT(root.body.find("href=\"/a.txt\""), root.body.find("href=\"/docs\""));
  Answer star = serve("*");
  EXPECT_EQ(star.body, root.body);
}

TEST_F(FileHandlerTest, RefusalsAnswerWithTheirText) {
  const std::pair<const char*, const char*> cases[] = {
      {"/missing", "Error opening file"},
      {"/docs/missing", "Error opening file"},
      {"/../secret", "Error opening file"},
      {"/docs/../../secret", "Error opening file"},
      {"/%2e%2e/secret", "Error opening file"},
      {"/%2E%2E/secret", "Error opening file"},
      {"/.%2e/secret", "Error opening file"},
      {"/%2e%2e%2fsecret", "Error opening file"},
      {"/docs/%2e%2e/%2e%2e/secret", "Error opening file"},
      {"//etc/passwd", "Error opening file"},
      {"/%2fetc%2fpasswd", "Error opening file"},
      {"/a.txt%00", "Error opening file"},
      {"/%00", "Error opening file"},
      {"/a.txt%00.html", "Error opening file"},
      {"/a%zz", "Error opening file"},
      {"/a.txt%2", "Error opening file"},
      {"/a.txt%", "Error opening file"},
      {"/%%41", "Error opening file"},
      {"/pipe", "File not found"},
      {"/broken/zz", "Error opening file"},
  };
  for (const auto& [target, text] : cases) {
    Answer a = serve(target);
    EXPECT_EQ(a.response->transferMode, http::TransferMode::Buffered) << target;
    EXPECT_TRUE(a.response->headers.empty()) << target;
    EXPECT_EQ(a.body, text) << target;
  }
  // Climbing out and back in by name lands inside again, and an escaped name is just a name.
  EXPECT_EQ(serve("/%2e%2e/served/a.txt").body, "hello");
  EXPECT_EQ(serve("/odd/%252e%252e").body, "literal");
  EXPECT_EQ(serve("/%61.txt").body, "hello");
}

TEST_F(FileHandlerTest, AnEntryThatCannotBeExaminedEndsTheListing) {
  const std::pair<const char*, const char*> cases[] = {
      {"/broken", "Hello, this is broken"},
      // The directory text comes from the request: it is escaped like any text of the page,
      // and its links still lead to the entry once a browser has taken out the dot segment.
      {"/broken/%3Cb%3E/..", "Hello, this is broken/&lt;b&gt;/.."},
  };
  for (const auto& [target, tail] : cases) {
    Answer a = serve(target);
    std::string prefix = std::string_view(target) == "/broken" ? "/broken" : "/broken/%3Cb%3E/..";
    EXPECT_EQ(a.response->header("Content-type"), "text/html");
    EXPECT_EQ(a.body, "<table border=\"0\">" + row(prefix + "/ok.txt", "ok.txt", "2") + tail)
        << target;
  }
}

TEST_F(FileHandlerTest, WithoutTheRootAuthorityNothingIsReached) {
  makeHandler(false);
  Answer root = serve("/");
  EXPECT_EQ(root.response->header("Content-type"), "text/html");
  EXPECT_EQ(root.body, "Hello, this is .");
  EXPECT_EQ(serve("/a.txt").body, "Error opening file");
  EXPECT_EQ(serve("/docs").body, "Error opening file");
}

// Every href in a listing, sent back as a browser sends it, reaches the entry it names.
TEST_F(FileHandlerTest, ListingLinksResolveBackToTheirEntries) {
  Answer listing = serve("/odd");
  EXPECT_NE(
      listing.body.find(row("/odd/x%3Cy%3E%26%22z%27.txt", "x&lt;y&gt;&amp;&quot;z&#39;.txt", "6")),
      std::string::npos)
      << listing.body;
  EXPECT_NE(listing.body.find(row("/odd/a%20b.txt", "a b.txt", "5")), std::string::npos);
  // Escapes at both ends of a name, with no plain run after the last one.
  EXPECT_NE(listing.body.find(row("/odd/%26x%3C", "&amp;x&lt;", "5")), std::string::npos)
      << listing.body;
  EXPECT_NE(listing.body.find(row("/odd/sp%20ace", "sp ace/", tree().sizeOf("odd/sp ace"))),
            std::string::npos);

  std::vector<std::string> hrefs;
  for (std::size_t at = 0; (at = listing.body.find("href=\"", at)) != std::string::npos;) {
    at += 6;
    hrefs.push_back(listing.body.substr(at, listing.body.find('"', at) - at));
  }
  auto files = ServedTree::oddFiles();
  ASSERT_EQ(hrefs.size(), files.size() + 1);
  std::size_t served = 0;
  for (const auto& href : hrefs) {
    ASSERT_TRUE(http::Url::validated(href)) << "a request line would refuse " << href;
    Answer a = serve(href);
    if (href == "/odd/sp%20ace") {
      EXPECT_EQ(a.body, "<table border=\"0\">" + row("/odd/sp%20ace/in", "in", "6") + "</table>");
      EXPECT_EQ(serve("/odd/sp%20ace/in").body, "inside");
      continue;
    }
    bool known = false;
    for (const auto& [name, content] : files) {
      if (a.body == content) known = true;
    }
    EXPECT_TRUE(known) << href << " gave " << a.body;
    served += known;
  }
  EXPECT_EQ(served, files.size());
}

class LargeFileTest : public FileHandlerTest {
 protected:
  static constexpr std::size_t largeSize = 20 * 1024 * 1024 + 123;

  void SetUp() override {
    FileHandlerTest::SetUp();
    tree().write("work/large", ServedTree::pattern(largeSize, 7));
  }
  void TearDown() override {
    FileHandlerTest::TearDown();
    ::unlink((tree().root + "/work/large").c_str());
  }

  // Pieces written in the last window: those before the closing continueBody or finish, or
  // since the last of them when the window is still open.
  std::size_t lastWindow() const {
    auto e = session_->events.rbegin();
    if (e != session_->events.rend() && e->kind != Kind::Write) ++e;
    std::size_t n = 0;
    for (; e != session_->events.rend() && e->kind == Kind::Write; ++e) ++n;
    return n;
  }
};

TEST_F(LargeFileTest, PiecesComeInBoundedWindows) {
  session_->keepBytes = false;
  handler_->handleRequest(HttpMessage::request("GET", *http::Url::parse("/work/large")));
  ASSERT_EQ(session_->responses.back()->header("Content-Length"), std::to_string(largeSize));
  session_->events.clear();

  const std::string content = ServedTree::pattern(largeSize, 7);
  std::size_t windows = 0;
  std::uint64_t bytes = 0;
  session_->keepBytes = true;
  handler_->needBody();
  while (true) {
    std::size_t n = lastWindow();
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, FileHandler::windowPieces);
    ++windows;
    if (!session_->lastIs(Kind::Continue)) break;
    ASSERT_LT(windows, 10000u);
    // Drop what was sent, as the connection would; only the window counts.
    bytes += session_->body.size();
    ASSERT_EQ(session_->body, content.substr(bytes - session_->body.size(), session_->body.size()));
    session_->body.clear();
    handler_->needBody();
  }
  EXPECT_EQ(session_->body, content.substr(bytes));
  bytes += session_->body.size();
  EXPECT_TRUE(session_->lastIs(Kind::Finish));
  EXPECT_EQ(bytes, largeSize);
  EXPECT_EQ(session_->count(Kind::Finish), 1u);
  for (std::size_t p : session_->pieces()) EXPECT_LE(p, FileHandler::pieceSize);
  EXPECT_EQ(windows, (largeSize / FileHandler::pieceSize + 1 + FileHandler::windowPieces - 1) /
                         FileHandler::windowPieces);
  // A file this large is never read: every piece is a run of it.
  EXPECT_EQ(session_->runs, session_->pieces().size());
}

TEST_F(LargeFileTest, ThrottledConnectionGetsNothingUntilUnthrottled) {
  session_->keepBytes = false;
  handler_->handleRequest(HttpMessage::request("GET", *http::Url::parse("/work/large")));
  session_->events.clear();

  handler_->throttled();
  handler_->needBody();
  EXPECT_EQ(lastWindow(), FileHandler::windowPieces);
  EXPECT_EQ(session_->count(Kind::Continue), 0u);
  std::size_t writes = session_->count(Kind::Write);
  // Neither a second throttled nor time passing produces more.
  handler_->throttled();
  rt_.runAll();
  EXPECT_EQ(session_->count(Kind::Write), writes);

  handler_->unthrottled();
  EXPECT_EQ(session_->count(Kind::Write), writes + FileHandler::windowPieces);
  EXPECT_TRUE(session_->lastIs(Kind::Continue));

  // Throttled and unthrottled again between windows: the pending continueBody carries on and
  // unthrottled adds nothing of its own.
  handler_->throttled();
  handler_->unthrottled();
  EXPECT_EQ(session_->count(Kind::Write), writes + FileHandler::windowPieces);
  std::size_t guard = 0;
  while (session_->lastIs(Kind::Continue) && ++guard < 10000) handler_->needBody();
  EXPECT_TRUE(session_->lastIs(Kind::Finish));
  std::uint64_t total = 0;
  for (std::size_t p : session_->pieces()) total += p;
  EXPECT_EQ(total, largeSize);
}

TEST_F(LargeFileTest, CancelledStopsProductionAndReleasesTheFile) {
  handler_->handleRequest(HttpMessage::request("GET", *http::Url::parse("/work/large")));
  session_->events.clear();
  handler_->needBody();
  ASSERT_TRUE(session_->lastIs(Kind::Continue));
  handler_->cancelled();
  // The session's queued continuation still arrives; nothing more is read or finished.
  handler_->needBody();
  handler_->unthrottled();
  EXPECT_EQ(session_->count(Kind::Write), FileHandler::windowPieces);
  EXPECT_EQ(session_->count(Kind::Finish), 0u);
  // The descriptor went with the cancellation: no open descriptor refers to the file.
  struct stat st {};
  ASSERT_EQ(::stat((tree().root + "/work/large").c_str(), &st), 0);
  bool stillOpen = false;
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat fst {};
    if (::fstat(fd, &fst) == 0 && fst.st_ino == st.st_ino && fst.st_dev == st.st_dev) {
      stillOpen = true;
    }
  }
  EXPECT_FALSE(stillOpen);
}

// The file changes between the head and the last piece: the body keeps to the declared length.
TEST_F(FileHandlerTest, BodyKeepsToTheDeclaredLength) {
  tree().write("work/grow", ServedTree::pattern(40000));
  handler_->handleRequest(HttpMessage::request("GET", *http::Url::parse("/work/grow")));
  EXPECT_EQ(session_->responses.back()->header("Content-Length"), "40000");
  tree().write("work/grow", ServedTree::pattern(300000));
  session_->events.clear();
  handler_->needBody();
  EXPECT_EQ(session_->body, ServedTree::pattern(40000));
  EXPECT_TRUE(session_->lastIs(Kind::Finish));
  EXPECT_EQ(session_->runs, 0u);  // a small file is read

  const std::size_t big = 3 * FileHandler::windowPieces * FileHandler::pieceSize;
  const std::size_t cut = FileHandler::windowPieces * FileHandler::pieceSize + 5000;
  tree().write("work/shrink", ServedTree::pattern(big));
  handler_->handleRequest(HttpMessage::request("GET", *http::Url::parse("/work/shrink")));
  EXPECT_EQ(session_->responses.back()->header("Content-Length"), std::to_string(big));
  session_->events.clear();
  session_->body.clear();
  handler_->needBody();
  ASSERT_TRUE(session_->lastIs(Kind::Continue));
  ASSERT_EQ(::truncate((tree().root + "/work/shrink").c_str(), cut), 0);
  for (int guard = 0; session_->lastIs(Kind::Continue) && guard < 100; ++guard) {
    handler_->needBody();
  }
  EXPECT_EQ(session_->body, ServedTree::pattern(cut));
  EXPECT_EQ(session_->count(Kind::Finish), 1u);
  EXPECT_TRUE(session_->lastIs(Kind::Finish));
  // Sent as runs of the file, whose size is taken again before each window: no run reaches past
  // where the file now ends.
  EXPECT_GT(session_->runs, 0u);
  std::size_t announced = 0;
  for (std::size_t p : session_->pieces()) announced += p;
  EXPECT_EQ(announced, cut);
}

}  // namespace
}  // namespace troupe::app
