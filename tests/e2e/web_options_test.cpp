// The web mode's options and its rules for the served tree, end to end against the built
// binary: symbolic links out of the tree, dotfiles, a file named as a directory, dates a
// condition cannot rest on, --cache, --cors, --spa and Basic authentication with real clients.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/server_fixture.hpp"
#include "e2e/web_reply.hpp"
#include "support/combined_log.hpp"
#include "support/temp_dir.hpp"

namespace troupe::testing {
namespace {

// SetUp only writes the files and leaves the server unstarted, because each test picks its own
// options. A test that compares two sets of options resets server and starts again on the same
// tree.
class WebOptionsTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree.file("a.txt", "hello");
    tree.file("index.html", "<p>app</p>");
    tree.file("dir/inner.txt", "inner");
    tree.file(".env", "SECRET=1");
    tree.file(".git/config", "[core]");
    tree.file("dir/.hidden", "hidden");
    // .well-known at the root is the one dot name expected to be served without --dotfiles;
    // .private beneath it checks that the exception does not extend to dot names inside.
    tree.file(".well-known/security.txt", "Contact: x");
    tree.file(".well-known/.private", "no");
    tree.file("assets/app.js", "js");
  }

  // The extra text must be complete header lines ending in \r\n, since Connection: close follows
  // it directly.
  WebReply get(const std::string& target, const std::string& extra = "",
               const std::string& method = "GET") {
    return WebReply::parse(exchange(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra +
                                    "Connection: close\r\n\r\n"));
  }

  std::string status(const std::string& target, const std::string& extra = "") {
    return get(target, extra).statusLine;
  }
};

// Links are made inside the tree pointing to a directory beside it.
class WebSymlinkTest : public WebOptionsTest {
 protected:
  // The base class's files must exist first, since some links point at them. A failed ASSERT here
  // keeps the test body from running on a half-built tree.
  void SetUp() override {
    WebOptionsTest::SetUp();
    ASSERT_TRUE(outside.write("secret.txt", "outside"));
    ASSERT_TRUE(outside.write("index.html", "<p>outside index</p>"));
    // Links a whole directory, so that files below it are reached through a link in the middle of
    // the path.
    ASSERT_EQ(::symlink(outside.path().c_str(), (tree.path() + "/out").c_str()), 0);
    ASSERT_EQ(::symlink(outside.at("secret.txt").c_str(), (tree.path() + "/secret.txt").c_str()),
              0);
    // A relative target is resolved from the directory holding the link, so this one and the next
    // stay inside the tree.
    ASSERT_EQ(::symlink("dir/inner.txt", (tree.path() + "/in.txt").c_str()), 0);
    ASSERT_EQ(::symlink("dir", (tree.path() + "/dirlink").c_str()), 0);
    // A precompressed sibling that is a link out of the tree.
    tree.file("page.css", "p { }");
    ASSERT_EQ(::symlink(outside.at("secret.txt").c_str(), (tree.path() + "/page.css.gz").c_str()),
              0);
    tree.dir("site");
    // The request for /site/ names no link itself; the link is met only when the directory's index
    // is opened.
    ASSERT_EQ(::symlink(outside.at("index.html").c_str(), (tree.path() + "/site/index.html").c_str()),
              0);
  }
  // A separate directory, so that its files can be reached over HTTP only through the links made
  // in SetUp.
  TempDir outside{"troupe-outside"};
};

TEST_F(WebSymlinkTest, LinksOutOfTheTreeAreRefusedUnlessFollowed) {
  struct Case {
    std::string target, refused, followed;  // status lines without and with --follow-symlinks
  };
  // The same requests run against both servers, so each row shows what --follow-symlinks changes
  // and what it leaves alone.
  const Case cases[] = {
      {"/secret.txt", "HTTP/1.1 403 Forbidden", "HTTP/1.1 200 OK"},
      {"/out/secret.txt", "HTTP/1.1 403 Forbidden", "HTTP/1.1 200 OK"},
      {"/out/", "HTTP/1.1 403 Forbidden", "HTTP/1.1 200 OK"},
      {"/site/", "HTTP/1.1 403 Forbidden", "HTTP/1.1 200 OK"},
      // Links that stay inside are served either way.
      {"/in.txt", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
      {"/dirlink/inner.txt", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
      {"/dirlink/", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
  };
  const std::string gzip = "Accept-Encoding: gzip\r\n";
  startServer({"--web"});
  for (const auto& c : cases) EXPECT_EQ(status(c.target), c.refused) << c.target;
  // Accepting gzip selects page.css.gz, whose link leaves the tree. The answer is a refusal and
  // not a quiet return to page.css, which the next line shows is served when gzip is not asked
  // for.
  EXPECT_EQ(status("/page.css", gzip), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(get("/page.css").body, "p { }");
  WebReply refused = get("/secret.txt");
  EXPECT_EQ(refused.body.find("outside"), std::string::npos);

  // The first server is released before another is started with different options on the same
  // tree.
  server.reset();
  startServer({"--web", "--follow-symlinks"});
  for (const auto& c : cases) EXPECT_EQ(status(c.target), c.followed) << c.target;
  EXPECT_EQ(get("/secret.txt").body, "outside");
  // The linked file holds plain text, so this shows that the sibling is chosen by its name and
  // that its content is not checked.
  EXPECT_EQ(get("/page.css", gzip).header("Content-Encoding"), "gzip");
  EXPECT_EQ(get("/out/").body, "<p>outside index</p>");
}

TEST_F(WebOptionsTest, DotfilesAreNotFoundUnlessAskedForAndFileNamesTakeNoSlash) {
  struct Case {
    std::string target, plain, dotfiles;  // status lines without and with --dotfiles
  };
  // The rule applies to the path after decoding and after resolving dots. So /%2Eenv and
  // /dir/../.env are hidden like /.env, while /.git/../a.txt is served because .git is gone from
  // the result. /dir/.well-known does not exist, hence 404 on both servers, and climbing above the
  // root is 403 whatever the option.
  const Case cases[] = {
      {"/.env", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"},
      {"/.git/config", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"},
      {"/.git/", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"},
      {"/%2Eenv", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"},
      {"/dir/.hidden", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"},
      {"/dir/../.env", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"},
      {"/.git/../a.txt", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
      {"/./a.txt", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
      {"/.well-known/security.txt", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
      {"/.well-known/.private", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"},
      {"/dir/.well-known", "HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found"},
      {"/../a.txt", "HTTP/1.1 403 Forbidden", "HTTP/1.1 403 Forbidden"},
      // A file is no directory: a trailing slash, sent or encoded, finds nothing.
      {"/a.txt/", "HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found"},
      {"/a.txt%2F", "HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found"},
      {"/dir/inner.txt/", "HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found"},
      {"/a.txt", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
      {"/dir/", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
  };
  startServer({"--web"});
  for (const auto& c : cases) EXPECT_EQ(status(c.target), c.plain) << c.target;
  // The status alone would not show whether the file's content leaked into the error page.
  EXPECT_EQ(get("/.env").body.find("SECRET"), std::string::npos);
  EXPECT_EQ(get("/dir/").body.find(".hidden"), std::string::npos) << "nor listed";
  server.reset();
  startServer({"--web", "--dotfiles"});
  for (const auto& c : cases) EXPECT_EQ(status(c.target), c.dotfiles) << c.target;
  EXPECT_EQ(get("/.env").body, "SECRET=1");
  EXPECT_NE(get("/dir/").body.find("href=\".hidden\""), std::string::npos) << "and listed";
}

// Sets the modification time of `path` to `seconds` since the epoch.
void setModified(const std::string& path, std::time_t seconds) {
  // The first entry is the access time and the second the modification time; both get the same
  // value, in whole seconds.
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST_F(WebOptionsTest, DatesTheCalendarLacksAreIgnoredAndOnlyStrongDatesMatchIfRange) {
  // 951782400 is Tue, 29 Feb 2000 00:00:00 GMT, a day that exists.
  tree.file("old.txt", "0123456789");
  setModified(tree.path() + "/old.txt", 951782400);
  startServer({"--web"});
  struct Case {
    std::string date;
    bool valid;  // a date that exists, on the weekday named
  };
  // The three valid rows are one moment in the three forms HTTP accepts: the usual one, the older
  // one with a two-digit year, and that of asctime. They equal the file's own time, so they
  // satisfy both conditions. The invalid rows name a day that is not in the calendar, a wrong
  // weekday or an hour of 24.
  const Case cases[] = {
      {"Tue, 29 Feb 2000 00:00:00 GMT", true},
      {"Tuesday, 29-Feb-00 00:00:00 GMT", true},
      {"Tue Feb 29 00:00:00 2000", true},
      {"Thu, 29 Feb 2001 00:00:00 GMT", false},  // 2001 is a common year
      {"Thu, 29 Feb 1900 00:00:00 GMT", false},  // so is 1900
      {"Wed, 31 Apr 2024 00:00:00 GMT", false},
      {"Mon, 29 Feb 2000 00:00:00 GMT", false},  // a Tuesday
      {"Monday, 29-Feb-00 00:00:00 GMT", false},
      {"Mon Feb 29 00:00:00 2000", false},
      {"Tue, 29 Feb 2000 24:00:00 GMT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    // A date that is no date is ignored: the file is sent whole.
    EXPECT_EQ(status("/old.txt", "If-Modified-Since: " + c.date + "\r\n"),
              c.valid ? "HTTP/1.1 304 Not Modified" : "HTTP/1.1 200 OK");
    // Bytes 2 to 4 of "0123456789" are "234". When the date is invalid the condition fails, and
    // the range is dropped in favour of the whole file.
    WebReply ranged = get("/old.txt", "Range: bytes=2-4\r\nIf-Range: " + c.date + "\r\n");
    EXPECT_EQ(ranged.statusLine, c.valid ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK");
    EXPECT_EQ(ranged.body, c.valid ? "234" : "0123456789");
  }

  // A date no older than the answer's own is weak: the same second could hold another change,
  // so If-Range with it sends the whole file, where its strong tag still selects the range.
  tree.file("fresh.txt", "0123456789");
  // Set well ahead of the clock, so the time stays newer than the answer's Date even if the test
  // runs slowly.
  setModified(tree.path() + "/fresh.txt", std::time(nullptr) + 100);
  WebReply fresh = get("/fresh.txt");
  std::string modified = fresh.header("Last-Modified").value_or("?");
  std::string tag = fresh.header("ETag").value_or("?");
  EXPECT_EQ(get("/fresh.txt", "Range: bytes=2-4\r\nIf-Range: " + modified + "\r\n").statusLine,
            "HTTP/1.1 200 OK");
  EXPECT_EQ(get("/fresh.txt", "Range: bytes=2-4\r\nIf-Range: " + tag + "\r\n").statusLine,
            "HTTP/1.1 206 Partial Content");
  // Once the file is a few seconds old, its date is strong enough for the same request to get the
  // range.
  setModified(tree.path() + "/fresh.txt", std::time(nullptr) - 5);
  fresh = get("/fresh.txt");
  // The date has to be read again, because the change of time above made the earlier one stale.
  modified = fresh.header("Last-Modified").value_or("?");
  EXPECT_EQ(get("/fresh.txt", "Range: bytes=2-4\r\nIf-Range: " + modified + "\r\n").statusLine,
            "HTTP/1.1 206 Partial Content");
}

TEST_F(WebOptionsTest, CacheControlOnlyWithTheOption) {
  startServer({"--web"});
  for (const std::string target : {"/a.txt", "/dir/", "/missing"}) {
    EXPECT_FALSE(get(target).header("Cache-Control")) << target;
  }
  server.reset();
  startServer({"--web", "--cache", "3600"});
  // Taken from the restarted server so that the If-None-Match row can expect a 304.
  std::string tag = get("/a.txt").header("ETag").value_or("?");
  struct Case {
    std::string target, fields, statusLine, cacheControl;
  };
  // Answers that carry or confirm a file get max-age, including the 206, the 304 and the index
  // served for "/". A listing, a redirect and the errors get no-cache, so that a later change in
  // the tree shows at once.
  const Case cases[] = {
      {"/a.txt", "", "HTTP/1.1 200 OK", "max-age=3600"},
      {"/a.txt", "Range: bytes=1-2\r\n", "HTTP/1.1 206 Partial Content", "max-age=3600"},
      {"/a.txt", "If-None-Match: " + tag + "\r\n", "HTTP/1.1 304 Not Modified", "max-age=3600"},
      {"/", "", "HTTP/1.1 200 OK", "max-age=3600"},  // its index.html
      {"/dir/", "", "HTTP/1.1 200 OK", "no-cache"},  // a listing
      {"/dir", "", "HTTP/1.1 301 Moved Permanently", "no-cache"},
      {"/missing", "", "HTTP/1.1 404 Not Found", "no-cache"},
      {"/a.txt", "Range: bytes=99-\r\n", "HTTP/1.1 416 Range Not Satisfiable", "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.fields);
    WebReply reply = get(c.target, c.fields);
    EXPECT_EQ(reply.statusLine, c.statusLine);
    EXPECT_EQ(reply.header("Cache-Control"), c.cacheControl);
  }
}

TEST_F(WebOptionsTest, CorsOnEveryAnswerAndPreflightsAnswered) {
  startServer({"--web"});
  EXPECT_FALSE(get("/a.txt").header("Access-Control-Allow-Origin"));
  // Without --cors, OPTIONS is just another method that is not allowed, even when it looks like a
  // preflight.
  EXPECT_EQ(get("/a.txt", "Origin: http://o\r\nAccess-Control-Request-Method: GET\r\n", "OPTIONS")
                .statusLine,
            "HTTP/1.1 405 Method Not Allowed");
  server.reset();
  startServer({"--web", "--cors"});
  // Covers a file, a 404, a HEAD on a listing and a 405, because a page can read an error only if
  // that answer carries the field too.
  for (const auto& [target, method] : std::vector<std::pair<std::string, std::string>>{
           {"/a.txt", "GET"}, {"/missing", "GET"}, {"/dir/", "HEAD"}, {"/a.txt", "POST"}}) {
    SCOPED_TRACE(method + " " + target);
    EXPECT_EQ(get(target, "Origin: http://o\r\n", method).header("Access-Control-Allow-Origin"),
              "*");
  }
  bool closed = false;
  // The second request is sent along with the preflight, so that any stray byte after the 204
  // would show up ahead of the second status line.
  std::string wire = exchange(
      "OPTIONS /a.txt HTTP/1.1\r\nHost: x\r\nOrigin: http://o\r\n"
      "Access-Control-Request-Method: GET\r\n"
      "Access-Control-Request-Headers: x-requested-with, content-type\r\n\r\n"
      "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      &closed);
  // Parsing splits off the first head only, so the whole second answer ends up in preflight.body.
  WebReply preflight = WebReply::parse(wire);
  EXPECT_EQ(preflight.statusLine, "HTTP/1.1 204 No Content");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, HEAD");
  // The list is the one the request asked for, returned as it was sent.
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "x-requested-with, content-type");
  EXPECT_FALSE(preflight.header("Content-Length")) << "a 204 states no length";
  // Nothing follows its head: the next answer on the connection starts right after it.
  EXPECT_EQ(preflight.body.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
  EXPECT_TRUE(preflight.body.ends_with("\r\n\r\nhello"));

  // Behind a password, a preflight still gets its answer; everything else is refused, and
  // the refusal too may be read by the page that asked.
  server.reset();
  startServer({"--web", "--cors", "--auth", "ann:pw"});
  // Browsers send preflights without credentials, so demanding a password here would block
  // cross-origin requests before they could supply one.
  EXPECT_EQ(get("/a.txt", "Access-Control-Request-Method: GET\r\n", "OPTIONS").statusLine,
            "HTTP/1.1 204 No Content");
  WebReply refused = get("/a.txt");
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "*");
}

TEST_F(WebOptionsTest, SpaRoutesGetTheAppOtherMissesStayNotFound) {
  startServer({"--web", "--spa", "index.html"});
  struct Case {
    std::string method, target, statusLine, body;
  };
  // A path whose last part has no ending counts as a route of the app, with or without a trailing
  // slash or a query. A missing name with an ending, such as logo.png, stays a 404 so that a
  // broken asset link is not answered with HTML. /.git/HEAD has no ending either, but the rule for
  // dotfiles comes first. An empty body means the body is not compared.
  const Case cases[] = {
      {"GET", "/users/42", "HTTP/1.1 200 OK", "<p>app</p>"},
      {"GET", "/users/42/", "HTTP/1.1 200 OK", "<p>app</p>"},
      {"GET", "/settings?tab=1", "HTTP/1.1 200 OK", "<p>app</p>"},
      {"HEAD", "/users/42", "HTTP/1.1 200 OK", ""},
      {"GET", "/assets/missing.js", "HTTP/1.1 404 Not Found", ""},
      {"GET", "/logo.png", "HTTP/1.1 404 Not Found", ""},
      {"POST", "/users/42", "HTTP/1.1 405 Method Not Allowed", ""},
      {"GET", "/assets/app.js", "HTTP/1.1 200 OK", "js"},
      {"GET", "/.git/HEAD", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    WebReply reply = get(c.target, "", c.method);
    EXPECT_EQ(reply.statusLine, c.statusLine);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    // The type must come from index.html and not from the requested path, which has no ending.
    if (c.body == "<p>app</p>") {
      EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    }
  }
  server.reset();
  // When the named page does not exist, a route is an ordinary miss.
  startServer({"--web", "--spa", "no-such.html"});
  EXPECT_EQ(status("/users/42"), "HTTP/1.1 404 Not Found");
}

// Launches the server itself instead of through startServer, since these tests need a log file and
// need standard output and standard error kept apart.
class WebAuthTest : public WebOptionsTest {
 protected:
  // curl's status code for `target` with `credentials` ("" for none).
  std::string curlStatus(const std::string& credentials, const std::string& target = "/a.txt") {
    // The page is discarded and only the status code is printed, so the output can be compared
    // directly.
    std::string command = "curl -s -o /dev/null -w '%{http_code}' ";
    // Single quotes keep the shell from interpreting characters such as '!', so the credentials
    // must not contain a single quote themselves.
    if (!credentials.empty()) command += "-u '" + credentials + "' ";
    return run(command + url(target));
  }

  // Appends --log to the given options and puts the port last on the command line. The ASSERT
  // inside returns only from this helper, so a caller goes on after a failed start.
  void startWithLog(std::vector<std::string> options) {
    // The log is placed beside the tree and not in it, so it is neither served nor listed.
    options.insert(options.end(), {"--log", tree.path() + "/../" + logName()});
    port = freePort();
    std::vector<std::string> argv{TROUPE_BINARY, "--threads", "2"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(std::to_string(port));
    server = std::make_unique<ChildProcess>(argv, tree.path(), ChildProcess::Streams::Separate);
    ASSERT_TRUE(server->waitForOutput("Listening at port " + std::to_string(port) + "\n"))
        << server->output() << server->errorOutput();
    // Seeing the message is not taken as enough: it also tries to connect, up to 200 times with 10
    // ms between, so for about two seconds.
    for (int i = 0; i < 200 && !RawClient(port).connected(); ++i) usleep(10000);
  }

  // Uses the last part of the tree's path, so a tree at /tmp/abc gives abc.log and tests with
  // different trees keep separate logs.
  std::string logName() const { return tree.path().substr(tree.path().rfind('/') + 1) + ".log"; }
  std::string logPath() const { return tree.path() + "/../" + logName(); }
  // The log lies outside the tree, so it is removed here. If a test made none, the call fails
  // without effect.
  void TearDown() override { std::remove(logPath().c_str()); }
};

TEST_F(WebAuthTest, CommandLineAccountWithCurl) {
  // The name ends at the first colon, which leaves s3cr:et! as the password.
  startWithLog({"--web", "--auth", "ann:s3cr:et!"});
  EXPECT_EQ(curlStatus(""), "401");
  EXPECT_EQ(curlStatus("ann:wrong"), "401");
  EXPECT_EQ(curlStatus("bob:s3cr:et!"), "401");
  // The right password without its last two characters, which a comparison that stopped early
  // would accept.
  EXPECT_EQ(curlStatus("ann:s3cr:e"), "401");
  EXPECT_EQ(curlStatus("ann:s3cr:et!"), "200") << "a password may hold colons";
  // A 404 instead of a 401 shows that the path is looked up once the credentials are accepted.
  EXPECT_EQ(curlStatus("ann:s3cr:et!", "/missing"), "404");
  EXPECT_EQ(run("curl -s -u 'ann:s3cr:et!' " + url("/a.txt")), "hello");

  WebReply refused = get("/a.txt");
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(refused.header("WWW-Authenticate"), "Basic realm=\"troupe\"");
  EXPECT_EQ(refused.body.find("hello"), std::string::npos);
  // Refused before the method or the path is looked at.
  EXPECT_EQ(get("/a.txt", "", "DELETE").statusLine, "HTTP/1.1 401 Unauthorized");
  // The scheme in any case; the same credentials again on one connection.
  std::string basic = "YW5uOnMzY3I6ZXQh";  // ann:s3cr:et!
  bool closed = false;
  // The first request writes the scheme in lower case and the second capitalised, and both must be
  // let in.
  std::string wire = exchange("GET /a.txt HTTP/1.1\r\nHost: x\r\nAuthorization: basic " + basic +
                                  "\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                                  basic + "\r\nConnection: close\r\n\r\n",
                              &closed);
  EXPECT_EQ(wire.find("401"), std::string::npos) << wire;
  EXPECT_TRUE(wire.ends_with("hello"));

  // The password shows nowhere: not on the console, not in the log, whose user field has the
  // name alone.
  server->signal(SIGTERM);
  // Waiting for the exit comes before reading, so that the log and the captured output are
  // complete.
  ASSERT_TRUE(server->waitExit());
  std::ifstream in(logPath());
  std::stringstream log;
  log << in.rdbuf();
  // Searches for a fragment of the password, so even a partly printed one is found.
  EXPECT_EQ(log.str().find("s3cr"), std::string::npos) << log.str();
  EXPECT_EQ(server->output().find("s3cr"), std::string::npos);
  EXPECT_EQ(server->errorOutput().find("s3cr"), std::string::npos);
  std::vector<std::string> users;
  // Calling str() above did not move the read position, so the lines are still read from the
  // start.
  for (std::string line; std::getline(log, line);) {
    auto fields = parseCombined(line);
    ASSERT_TRUE(fields) << line;
    users.push_back(fields->user);
  }
  ASSERT_FALSE(users.empty());
  EXPECT_NE(std::find(users.begin(), users.end(), "ann"), users.end());
  EXPECT_NE(server->errorOutput().find("warning: --auth without --tls"), std::string::npos)
      << server->errorOutput();
}

TEST_F(WebAuthTest, AccountFileWithHashesFromHtpasswdAndMkpasswd) {
  ASSERT_EQ(std::system("command -v htpasswd >/dev/null && command -v mkpasswd >/dev/null"), 0)
      << "htpasswd (apache2-utils) and mkpasswd (whois) are required";
  // The accounts live in their own directory, outside the tree being served.
  TempDir keys;
  std::string file = keys.at("accounts");
  // One account per kind of hash: bcrypt from htpasswd; yescrypt, SHA-512 and SHA-256 crypt
  // from mkpasswd.
  ASSERT_EQ(std::system(("htpasswd -B -b -c " + file + " bee 'pw-bee' 2>/dev/null").c_str()), 0);
  // Appends to the file htpasswd has just created. The comment and the blank line check that both
  // are skipped. tr removes the newline mkpasswd prints, so each account takes exactly one line.
  // The stream is a temporary and closes at the end of the statement, before the file is read
  // back.
  std::ofstream(file, std::ios::app)
      << "# a comment\n\n"
      << "yes:" << run("mkpasswd -m yescrypt pw-yes | tr -d '\\n'") << "\n"
      << "six:" << run("mkpasswd -m sha-512 pw-six | tr -d '\\n'") << "\n"
      << "five:" << run("mkpasswd -m sha-256 pw-five | tr -d '\\n'") << "\n";
  std::ifstream written(file);
  std::stringstream text;
  text << written.rdbuf();
  // Each prefix names the kind of hash, so this confirms that the tools wrote four different kinds
  // before the server is tested with them.
  for (const char* prefix : {"bee:$2y$", "yes:$y$", "six:$6$", "five:$5$"}) {
    ASSERT_NE(text.str().find(prefix), std::string::npos) << text.str();
  }

  startWithLog({"--web", "--auth-file", file});
  for (const std::string user : {"bee", "yes", "six", "five"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(curlStatus(user + ":pw-" + user), "200");
    EXPECT_EQ(curlStatus(user + ":pw-" + user + "x"), "401");
    // Tries another account's password. For bee that would be the right one, so "!" is added: bee
    // sends pw-bee!, and six sends pw-bee.
    EXPECT_EQ(curlStatus(user + ":pw-bee" + (user == "bee" ? "!" : "")), "401");
  }
  // A password that belongs to an existing account does not help a name that is not in the file.
  EXPECT_EQ(curlStatus("nobody:pw-bee"), "401");
  EXPECT_EQ(curlStatus(""), "401");
}

TEST_F(WebAuthTest, UnusableAccountsStopTheStart) {
  TempDir keys;
  // The password stands where a hash belongs, so the line is rejected instead of being compared as
  // plain text.
  ASSERT_TRUE(keys.write("plain", "ann:hunter2\n"));
  ASSERT_TRUE(keys.write("empty", "# nobody\n"));
  struct Case {
    std::vector<std::string> options;
    int exitCode;
    std::string says;
  };
  // Problems with the account file end with 1 and mistakes in the options with 255. The file
  // "none" is not created, so it cannot be read. --auth and --cors have meaning only together with
  // --web.
  const Case cases[] = {
      {{"--web", "--auth-file", keys.at("plain")}, 1, "line 1 is not user:hash"},
      {{"--web", "--auth-file", keys.at("empty")}, 1, "names no account"},
      {{"--web", "--auth-file", keys.at("none")}, 1, "cannot read"},
      {{"--web", "--auth", "hunter2"}, 255, "--auth: not a user name, a colon and a password"},
      {{"--auth", "ann:hunter2"}, 255, "need --web"},
      {{"--cors"}, 255, "need --web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv{TROUPE_BINARY};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // The port completes the command line, so the refusal comes from the options being tested.
    argv.push_back("0");
    ChildProcess child(argv, tree.path(), ChildProcess::Streams::Separate);
    EXPECT_EQ(child.waitExit(), c.exitCode);
    EXPECT_NE(child.errorOutput().find(c.says), std::string::npos) << child.errorOutput();
    // The message may point to a line or an option but must not show the password, which also
    // occurs in the rejected file.
    EXPECT_EQ(child.errorOutput().find("hunter2"), std::string::npos) << "never repeated";
    // The start must fail before the server announces its port.
    EXPECT_EQ(child.output().find("Listening"), std::string::npos);
  }
}

}  // namespace
}  // namespace troupe::testing
