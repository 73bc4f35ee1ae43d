/*
 * Drives a server started with --web over real connections and checks the status line, fields and
 * body of its answers. SetUp builds a small tree first and then starts the server on it; two tests
 * add files while it runs. Most checks go through get, which sends one request with Connection:
 * close and parses the reply. Where several requests share a connection, or a reply is too large
 * to hold, the tests use exchange or RawClient directly. The bytes of data.bin come from pattern,
 * so the range test can work out each expected slice itself.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "e2e/server_fixture.hpp"
#include "e2e/web_reply.hpp"
#include "support/process_status.hpp"

namespace troupe::testing {
namespace {

// Compared as a whole, charset included, for HTML files, listings and error pages alike.
constexpr const char* html = "text/html; charset=utf-8";

// The HTTP date of a file's modification time, worked out here rather than by the server's code.
std::string lastModifiedOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  std::tm tm{};
  // HTTP dates are in GMT, so the time is broken down as UTC and not as local time.
  gmtime_r(&st.st_mtim.tv_sec, &tm);
  // The text takes 29 characters and its terminator, for example "Tue, 29 Feb 2000 00:00:00 GMT".
  // The day and month names follow the locale; the default "C" locale gives the English ones that
  // HTTP requires.
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Fills n bytes with letters so that a slice taken one byte off is noticed: neighbours lie 7 or 8
// places apart in the alphabet. Byte 0 is 'a' and byte 1 is 'h'. The i / 26 term shifts each row
// of 26, so byte 26 is 'b' (182 + 1 = 183, and 183 % 26 = 1) instead of 'a' again. The sequence
// repeats after 676 bytes.
std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

// One tree and one set of options serve all tests here. Changing a name or size in SetUp also
// changes the listing of its directory, which some tests check piece by piece.
class WebModeTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree.file("a.txt", "hello");
    tree.file("data.bin", pattern(1000));
    tree.file("site/index.html", "<p>home</p>");
    // The size is chosen for the listing: 2048 / 1024 is shown as "2.0 KiB".
    tree.file("files/plain.txt", std::string(2048, 'x'));
    // The name holds characters that HTML treats as markup, so a listing has to escape it in the
    // text and percent-encode it in the link.
    tree.file("files/<b>&.txt", "tricky");
    // UTF-8 bytes and a space in one name. A hex escape takes in as many hex digits as follow it,
    // so the space is also what ends \xa9 here.
    tree.file("files/caf\xc3\xa9 menu.txt", "utf8");
    tree.file("files/.hidden", "hidden");
    // By name this directory would come after plain.txt, so finding it earlier in the listing
    // shows that directories are sorted ahead of files.
    tree.dir("files/zdir");
    tree.dir("empty");
    tree.dir("caf\xc3\xa9");
    // A directory named with a backslash, requested as /%5Cx to check how the redirect writes it.
    tree.dir("\\x");
    ::mkfifo((tree.path() + "/pipe").c_str(), 0644);
    // Started last, so the tree is complete before the first request.
    startServer({"--web"});
  }

  // Sends target exactly as given, so forms that a client library might tidy up, such as "*" or
  // "/../secret", reach the server unchanged. Anything in extra must be whole header lines, each
  // ending in \r\n, because it is placed between Host and Connection.
  WebReply get(const std::string& target, const std::string& extra = "",
               const std::string& method = "GET") {
    return WebReply::parse(exchange(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra +
                                    "Connection: close\r\n\r\n"));
  }
};

TEST_F(WebModeTest, EachStatusWithItsHeadFields) {
  // The values in fields must match exactly, while bodyHas only has to occur somewhere in the
  // body.
  struct Case {
    std::string method, target, statusLine;
    std::map<std::string, std::string> fields;  // exact values
    std::string bodyHas;
  };
  // The refusals differ by cause: a FIFO exists but is no regular file, "/../secret" climbs above
  // the root, and %00 would put a NUL byte into the path. DELETE on a missing path expects 405 and
  // not 404, so the method is judged before the path. A redirect to a directory keeps the query
  // after the added slash.
  const Case cases[] = {
      {"GET",
       "/a.txt",
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", "5"},
        {"Accept-Ranges", "bytes"},
        {"Last-Modified", lastModifiedOf(tree.path() + "/a.txt")}},
       "hello"},
      {"GET", "/missing.txt", "HTTP/1.1 404 Not Found", {{"Content-Type", html}}, "404 Not Found"},
      {"GET", "/pipe", "HTTP/1.1 403 Forbidden", {{"Content-Type", html}}, "403 Forbidden"},
      {"GET", "/../secret", "HTTP/1.1 403 Forbidden", {{"Content-Type", html}}, "403 Forbidden"},
      {"GET", "/a%00.txt", "HTTP/1.1 400 Bad Request", {{"Content-Type", html}}, "400 Bad Request"},
      {"GET", "*", "HTTP/1.1 400 Bad Request", {{"Content-Type", html}}, "400 Bad Request"},
      {"POST",
       "/a.txt",
       "HTTP/1.1 405 Method Not Allowed",
       {{"Allow", "GET, HEAD"}, {"Content-Type", html}},
       "405 Method Not Allowed"},
      {"DELETE", "/missing", "HTTP/1.1 405 Method Not Allowed", {{"Allow", "GET, HEAD"}}, "405"},
      {"GET", "/files", "HTTP/1.1 301 Moved Permanently", {{"Location", "/files/"}}, "301"},
      {"GET",
       "/files?sort=1",
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "/files/?sort=1"}},
       "301"},
      // A byte a browser would read as "/" stays encoded: never an address on another host.
      {"GET", "/%5Cx", "HTTP/1.1 301 Moved Permanently", {{"Location", "/%5Cx/"}}, "301"},
      {"GET", "/caf%C3%A9", "HTTP/1.1 301 Moved Permanently", {{"Location", "/caf%C3%A9/"}}, "301"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    WebReply reply = get(c.target, "", c.method);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.statusLine, c.statusLine);
    // A field that is absent is an empty optional, which compares unequal to any string, so this
    // checks presence as well as value.
    for (const auto& [name, value] : c.fields) EXPECT_EQ(reply.header(name), value) << name;
    EXPECT_TRUE(reply.header("Date")) << "every answer is dated";
    // Holds for error pages and redirects too, not just for files.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    EXPECT_NE(reply.body.find(c.bodyHas), std::string::npos) << reply.body;
  }
}

// Refusals keep the connection open, so what a client pipelined behind one is still answered,
// in order, on the same connection.
TEST_F(WebModeTest, PipelinedRequestsBehindARefusalAreAnswered) {
  bool closed = false;
  // Only the last request asks for the connection to be closed. If a refusal closed it earlier,
  // the later status lines would be absent.
  std::string wire = exchange(
      "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
      "DELETE /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      &closed);
  EXPECT_TRUE(closed);
  std::vector<std::string> statusLines;
  // Collects the text from each "HTTP/1.1 " up to the line's end. Searching on from at + 1 moves
  // past the match just found.
  for (std::size_t at = wire.find("HTTP/1.1 "); at != std::string::npos;
       at = wire.find("HTTP/1.1 ", at + 1)) {
    statusLines.push_back(wire.substr(at, wire.find("\r\n", at) - at));
  }
  EXPECT_EQ(statusLines, (std::vector<std::string>{"HTTP/1.1 404 Not Found",
                                                   "HTTP/1.1 405 Method Not Allowed",
                                                   "HTTP/1.1 200 OK"}));
  EXPECT_TRUE(wire.ends_with("\r\n\r\nhello")) << wire;
}

TEST_F(WebModeTest, HeadIsTheSameHeadWithoutTheBody) {
  // Covers a file, an error page, a generated listing and a larger file, since each must state the
  // length of a body that HEAD leaves out.
  for (const std::string target : {"/a.txt", "/missing", "/files/", "/data.bin"}) {
    SCOPED_TRACE(target);
    WebReply got = get(target);
    WebReply head = get(target, "", "HEAD");
    EXPECT_EQ(head.statusLine, got.statusLine);
    EXPECT_EQ(head.header("Content-Length"), got.header("Content-Length"));
    EXPECT_EQ(head.header("Content-Type"), got.header("Content-Type"));
    EXPECT_EQ(head.header("ETag"), got.header("ETag"));
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(WebModeTest, ContentTypesByEndingInAnyCase) {
  // The last ending decides, so z.tar.gz is gzip and not tar. "xhtml" has no dot and must not be
  // taken for an HTML file.
  const std::pair<std::string, std::string> types[] = {
      {"p.html", html},
      {"P.HTML", html},
      {"s.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"d.json", "application/json; charset=utf-8"},
      {"t.txt", "text/plain; charset=utf-8"},
      {"r.md", "text/markdown; charset=utf-8"},
      {"x.xml", "application/xml; charset=utf-8"},
      {"i.svg", "image/svg+xml; charset=utf-8"},
      {"c.csv", "text/csv; charset=utf-8"},
      {"i.png", "image/png"},
      {"i.jpg", "image/jpeg"},
      {"i.JPEG", "image/jpeg"},
      {"i.gif", "image/gif"},
      {"i.webp", "image/webp"},
      {"i.avif", "image/avif"},
      {"favicon.ico", "image/x-icon"},
      {"w.wasm", "application/wasm"},
      {"d.pdf", "application/pdf"},
      {"v.mp4", "video/mp4"},
      {"v.webm", "video/webm"},
      {"s.mp3", "audio/mpeg"},
      {"s.ogg", "audio/ogg"},
      {"s.wav", "audio/wav"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"z.zip", "application/zip"},
      {"z.tar.gz", "application/gzip"},
      {"z.tar", "application/x-tar"},
      {"noending", "application/octet-stream"},
      {"x.qqq", "application/octet-stream"},
      {"xhtml", "application/octet-stream"},
  };
  // All the files hold the same single byte, so the differing types can only come from the names.
  // They are created while the server is already running.
  for (const auto& [name, type] : types) tree.file("types/" + name, "x");
  for (const auto& [name, type] : types) {
    SCOPED_TRACE(name);
    EXPECT_EQ(get("/types/" + name).header("Content-Type"), type);
  }
}

TEST_F(WebModeTest, DirectoryServesItsIndexOrAListing) {
  WebReply index = get("/site/");
  EXPECT_EQ(index.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(index.header("Content-Type"), html);
  EXPECT_EQ(index.body, "<p>home</p>");

  WebReply listing = get("/files/");
  ASSERT_EQ(listing.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(listing.header("Content-Type"), html);
  const std::string& page = listing.body;
  // Searching backwards from position 0 can only match at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  // Links are percent-encoded while the visible text is HTML-escaped: the same name appears as
  // %3Cb%3E%26.txt and as &lt;b&gt;&amp;.txt.
  for (const char* piece : {
           "<meta charset=\"utf-8\">",
           "<title>Index of /files/</title>",
           "<a href=\"../\">",
           "<a href=\"zdir/\">zdir/</a>",
           "<a href=\"%3Cb%3E%26.txt\">&lt;b&gt;&amp;.txt</a>",
           "<a href=\"caf%C3%A9%20menu.txt\">caf\xc3\xa9 menu.txt</a>",
           "<a href=\"plain.txt\">plain.txt</a></td><td>2.0 KiB</td>",
       }) {
    EXPECT_NE(page.find(piece), std::string::npos) << piece << "\n" << page;
  }
  EXPECT_LT(page.find("zdir/"), page.find("plain.txt")) << "directories come first";
  // '<' is byte 0x3C and 'c' is 0x63, so the name beginning with '<' comes first.
  EXPECT_LT(page.find("%3Cb%3E"), page.find("caf%C3")) << "then names in byte order";
  EXPECT_EQ(page.find("hidden"), std::string::npos);
  // What the page links to is what is served.
  EXPECT_EQ(get("/files/%3Cb%3E%26.txt").body, "tricky");
  EXPECT_EQ(get("/files/caf%C3%A9%20menu.txt").body, "utf8");
  EXPECT_EQ(get("/files/.hidden").statusLine, "HTTP/1.1 404 Not Found") << "nor served";

  WebReply root = get("/");
  EXPECT_NE(root.body.find("<title>Index of /</title>"), std::string::npos);
  EXPECT_EQ(root.body.find("href=\"../\""), std::string::npos) << "no parent above the root";
  // An empty directory still gets a complete table.
  EXPECT_NE(get("/empty/").body.find("</table>"), std::string::npos);
}

TEST_F(WebModeTest, ValidatorsAnswerNotModifiedWithoutABody) {
  WebReply first = get("/a.txt");
  auto tag = first.header("ETag");
  auto modified = first.header("Last-Modified");
  ASSERT_TRUE(tag && modified);
  // A weak tag would begin with W/ and not with the quote.
  EXPECT_EQ(tag->front(), '"') << "a strong tag";
  EXPECT_EQ(tag->back(), '"');
  struct Case {
    std::string fields;
    bool notModified;
  };
  // If-None-Match compares weakly, so the W/ form of the tag matches as well. For
  // If-Modified-Since, a date equal to the file's own counts as not modified, and text that is no
  // date is ignored.
  const Case cases[] = {
      {"If-None-Match: " + *tag + "\r\n", true},
      {"If-None-Match: \"other\", W/" + *tag + "\r\n", true},
      {"If-None-Match: *\r\n", true},
      {"if-none-match: " + *tag + "\r\n", true},
      {"If-None-Match: \"other\"\r\n", false},
      {"If-Modified-Since: " + *modified + "\r\n", true},
      {"If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", false},
      {"If-Modified-Since: not a date\r\n", false},
      // A tag that does not match decides, whatever the date says.
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + *modified + "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    WebReply reply = get("/a.txt", c.fields);
    if (!c.notModified) {
      EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(reply.body, "hello");
      continue;
    }
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(reply.header("ETag"), tag);
    EXPECT_EQ(reply.header("Last-Modified"), modified);
    EXPECT_TRUE(reply.header("Date"));
    EXPECT_EQ(reply.body, "");
  }

  // No byte of a body follows a 304: the next answer on the connection starts clean.
  RawClient client(port);
  client.send("GET /a.txt HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + *tag + "\r\n\r\n");
  // Read one byte at a time so that nothing after the blank line is taken. Stray body bytes would
  // stay in the socket and spoil the status line of the next reply.
  std::string notModified = client.readBytes(1);
  while (notModified.find("\r\n\r\n") == std::string::npos) {
    std::string more = client.readBytes(1);
    if (more.empty()) break;
    notModified += more;
  }
  client.send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  WebReply next = WebReply::parse(client.readAll());
  EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(next.body, "hello");
}

TEST_F(WebModeTest, ByteRangesInEveryForm) {
  const std::string data = pattern(1000);
  // A day old, so its modification time is a strong validator for If-Range.
  struct timeval dayOld[2] = {{std::time(nullptr) - 86400, 0}, {std::time(nullptr) - 86400, 0}};
  ASSERT_EQ(::utimes((tree.path() + "/data.bin").c_str(), dayOld), 0);
  // Fetched after the time is changed, because the tag and the date must be those of the file as
  // the cases below find it.
  WebReply whole = get("/data.bin");
  std::string tag = whole.header("ETag").value_or("?");
  std::string modified = whole.header("Last-Modified").value_or("?");
  struct Case {
    std::string fields;
    std::string statusLine;
    std::string contentRange;   // empty: none
    std::size_t first, length;  // of data, for 200 and 206
  };
  // The file's last byte is 999. "-10" means the final ten bytes, from 990; "995-5000" is cut to
  // 995-999, five bytes; "1000-" starts past the end and gets 416. "9-2" runs backwards, so it is
  // ignored and the whole file is sent. The pair 0-599,700-999 asks for 900 of 1000 bytes.
  // If-Range needs a strong match, so the W/ form of the right tag fails.
  const Case cases[] = {
      {"Range: bytes=0-99\r\n", "HTTP/1.1 206 Partial Content", "bytes 0-99/1000", 0, 100},
      {"Range: bytes=990-\r\n", "HTTP/1.1 206 Partial Content", "bytes 990-999/1000", 990, 10},
      {"Range: bytes=-10\r\n", "HTTP/1.1 206 Partial Content", "bytes 990-999/1000", 990, 10},
      {"Range: bytes=995-5000\r\n", "HTTP/1.1 206 Partial Content", "bytes 995-999/1000", 995, 5},
      {"Range: bytes=1000-\r\n", "HTTP/1.1 416 Range Not Satisfiable", "bytes */1000", 0, 0},
      // Several ranges: adjacent ones merge into one part; most of the file is all of it.
      {"Range: bytes=0-1,2-6\r\n", "HTTP/1.1 206 Partial Content", "bytes 0-6/1000", 0, 7},
      {"Range: bytes=0-599,700-999\r\n", "HTTP/1.1 200 OK", "", 0, 1000},
      {"Range: bytes=9-2\r\n", "HTTP/1.1 200 OK", "", 0, 1000},
      {"Range: bytes=5-9\r\nIf-Range: " + tag + "\r\n", "HTTP/1.1 206 Partial Content",
       "bytes 5-9/1000", 5, 5},
      {"Range: bytes=5-9\r\nIf-Range: " + modified + "\r\n", "HTTP/1.1 206 Partial Content",
       "bytes 5-9/1000", 5, 5},
      {"Range: bytes=5-9\r\nIf-Range: \"stale\"\r\n", "HTTP/1.1 200 OK", "", 0, 1000},
      {"Range: bytes=5-9\r\nIf-Range: W/" + tag + "\r\n", "HTTP/1.1 200 OK", "", 0, 1000},
      {"Range: bytes=5-9\r\nIf-Range: Sat, 01 Jan 2000 00:00:00 GMT\r\n", "HTTP/1.1 200 OK", "", 0,
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    WebReply reply = get("/data.bin", c.fields);
    EXPECT_EQ(reply.statusLine, c.statusLine);
    EXPECT_EQ(reply.header("Content-Range").value_or(""), c.contentRange);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    // The body of a 416 is not file data, so the slice comparison does not apply.
    if (c.statusLine.find("416") != std::string::npos) continue;
    EXPECT_EQ(reply.body, data.substr(c.first, c.length));
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
  }
}

TEST_F(WebModeTest, RangesOfAGibibyteFileKeepMemoryBounded) {
  constexpr std::uint64_t size = 1ull << 30;
  const std::string path = tree.path() + "/big.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // A sparse file with a marker in the middle and at the end.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  // 1 << 29 is 536870912, the first byte of the range requested below.
  ASSERT_EQ(::pwrite(fd, "MIDDLE", 6, 1 << 29), 6);
  ASSERT_EQ(::pwrite(fd, "END", 3, size - 3), 3);
  ::close(fd);

  EXPECT_EQ(get("/big.bin", "Range: bytes=536870912-536870917\r\n").body, "MIDDLE");

  RawClient client(port);
  client.send(
      "GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1-\r\nConnection: close\r\n\r\n");
  std::string head;
  // Reading single bytes stops exactly at the blank line, which leaves the whole body for the
  // counting loop.
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string more = client.readBytes(1);
    ASSERT_FALSE(more.empty());
    head += more;
  }
  WebReply reply = WebReply::parse(head);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(reply.header("Content-Range"), "bytes 1-1073741823/1073741824");
  ASSERT_EQ(reply.header("Content-Length"), "1073741823");
  // Read it all in bounded pieces, keeping only the tail.
  std::uint64_t received = 0;
  std::string tail;
  char buf[1 << 16];
  while (received < size - 1) {
    // Zero means the server closed the connection and a negative value is an error. Either ends
    // the loop, and the count below then falls short.
    ssize_t n = recv(client.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    received += static_cast<std::uint64_t>(n);
    tail.append(buf, static_cast<std::size_t>(n));
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
  }
  EXPECT_EQ(received, size - 1);
  EXPECT_EQ(tail.substr(tail.size() - 3), "END");
  // VmHWM is the process's peak resident memory, so a brief spike during the transfer counts too.
  // The limit of 256 MiB is a quarter of the file.
  long peak = statusKiB(server->pid(), "VmHWM");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 256 * 1024) << "the server held a large part of the file: " << peak;
}

}  // namespace
}  // namespace troupe::testing
