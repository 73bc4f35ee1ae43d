// Compressed answers, multipart ranges and content types of --web, as real clients see them:
// curl and Python requests must decode brotli and gzip to the file itself, a multipart answer
// must come apart in Python's email parser into the very ranges asked for. Debian's Python
// carries the brotli module the test command installs.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/server_fixture.hpp"
#include "e2e/web_reply.hpp"

namespace troupe::testing {
namespace {

// Checks which form of a file is sent for a given Accept-Encoding, and that clients recover the
// file's own bytes from it. SetUp fills the tree with files chosen by size, type and precompressed
// siblings, and starts the server once they are in place. The tests look from two sides: get sends
// a handwritten request and parses the reply, so headers and undecoded bodies can be compared,
// while curl and Python decode as ordinary clients do. Scripts run through python3 have the served
// tree as their working directory and open the files there as the reference.
const std::string python = "/usr/bin/python3";

// Text that compresses as real stylesheets do: repeated shapes, varying names and numbers.
std::string stylesheet(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; text.size() < n; ++i) {
    // The colour stays within 100000 to 999998, so it has six digits for every i: rule 0 gets
    // #100000 and rule 1 gets #107919.
    text += ".c" + std::to_string(i) + " { margin: " + std::to_string(i % 17) + "px; color: #" +
            std::to_string(100000 + (i * 7919) % 899999) + "; }\n";
  }
  // The loop stops after the rule that reaches n, so the text is cut back to exactly n bytes,
  // possibly in the middle of a rule.
  text.resize(n);
  return text;
}

// The first term repeats every 256 bytes and the second grows by one every 251, so byte 0 is 0
// while byte 256 is 1. A range cut at the wrong offset therefore does not match by accident.
std::string binary(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

// A file that can't be opened yields an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class WebCodingTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree.file("style.css", stylesheet(40'000));       // compressed as it is sent
    tree.file("big.txt", stylesheet(3'000'000));      // many windows of coding
    tree.file("small.txt", stylesheet(1000));         // too small to be worth it
    tree.file("app.js", stylesheet(50'000));          // precompressed siblings beside it
    // Large enough that the multipart test can ask for both small ranges and ones that add up to
    // over half the file.
    tree.file("data.bin", binary(2'000'000));
    // Neither text nor given a sibling, so there is no coded form of it to send.
    tree.file("pic.png", binary(5000));
    // Gets a gzip sibling below but no brotli one, which makes it a binary file that can still be
    // sent coded.
    tree.file("app.wasm", binary(5000));
    // The siblings are made by the libraries the clients decode with, not by the server.
    std::string made = run(python + " -c \"import brotli, gzip, sys; d = open('" + tree.path() +
                           "/app.js', 'rb').read(); open('" + tree.path() +
                           "/app.js.br', 'wb').write(brotli.compress(d)); open('" + tree.path() +
                           "/app.js.gz', 'wb').write(gzip.compress(d)); open('" + tree.path() +
                           "/app.wasm.gz', 'wb').write(gzip.compress(open('" + tree.path() +
                           "/app.wasm', 'rb').read()))\" 2>&1");
    // The script prints nothing when it succeeds, and 2>&1 brings a traceback into the string. A
    // failure here is fatal, so the test body does not run without its siblings.
    ASSERT_EQ(made, "") << "python3-brotli missing?";
    // One ending of the built-in table and one of the system's list taken over.
    startServer({"--web", "--compress", "--type", "md=text/x-mine", "--type", ".BMP=image/x-bmp"});
  }

  // `extra` is either empty or whole header lines, each with its own \r\n, because the \r\n added
  // after it is the blank line that ends the request head.
  WebReply get(const std::string& path, const std::string& extra,
               const std::string& method = "GET", const std::string& protocol = "HTTP/1.1") {
    return WebReply::parse(exchange(method + " " + path + " " + protocol +
                                    "\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n"));
  }

  // The script is written beside the served tree, not in it, under a name carrying the port so
  // that servers running at once don't share one. It gets the base URL as its first argument.
  // Standard error is merged into the result, so an exception shows up in the caller's comparison.
  std::string python3(const std::string& script) {
    std::string path = tree.path() + "/../check-" + std::to_string(port) + ".py";
    std::ofstream(path) << script;
    std::string out = run("cd " + tree.path() + " && " + python + " " + path + " " + url("") + " 2>&1");
    std::filesystem::remove(path);
    return out;
  }
};

TEST_F(WebCodingTest, CurlAndRequestsDecodeBothCodingsToTheFileItself) {
  for (std::string name : {"style.css", "big.txt", "app.js"}) {
    const std::string file = tree.path() + "/" + name;
    for (std::string coding : {"br", "gzip"}) {
      SCOPED_TRACE(name + " in " + coding);
      // The body is discarded and -D - sends the headers to standard output, so `head` holds the
      // headers alone.
      std::string head = run("curl -s --max-time 30 -o /dev/null -D - -H 'Accept-Encoding: " +
                             coding + "' " + url("/" + name));
      EXPECT_NE(head.find("Content-Encoding: " + coding + "\r\n"), std::string::npos) << head;
      // --compressed makes curl decode the body, while the explicit header replaces the list curl
      // would offer, so that just one coding is tested at a time.
      std::string decoded = run("curl -s --max-time 30 --compressed -H 'Accept-Encoding: " +
                                coding + "' " + url("/" + name));
      EXPECT_TRUE(decoded == slurp(file)) << "curl decoded " << decoded.size() << " bytes";
    }
  }
  // The last request reads the raw stream with decode_content=False, since requests would
  // otherwise try to decode it. The 31 tells zlib to expect a gzip wrapper, and a decompressobj
  // accepts input that stops early, so the first 1000 bytes of the sibling can be decoded by
  // themselves.
  std::string got = python3(
      "import sys, zlib, requests\n"
      "base = sys.argv[1]\n"
      "s = requests.Session()\n"
      "for name in ('style.css', 'big.txt', 'app.js'):\n"
      "    whole = open(name, 'rb').read()\n"
      "    for coding in ('br', 'gzip'):\n"
      "        r = s.get(base + '/' + name, headers={'Accept-Encoding': coding}, timeout=30)\n"
      "        print(name, coding, r.status_code, r.headers.get('Content-Encoding'),\n"
      "              r.headers.get('Vary'), r.content == whole)\n"
      "# A range of the gzip sibling is those bytes of it, and its start decodes to the start.\n"
      "gz = open('app.js.gz', 'rb').read()\n"
      "r = s.get(base + '/app.js', headers={'Accept-Encoding': 'gzip', 'Range': 'bytes=0-999'},\n"
      "          stream=True, timeout=30)\n"
      "raw = r.raw.read(decode_content=False)\n"
      "start = zlib.decompressobj(31).decompress(raw)\n"
      "print(r.status_code, r.headers.get('Content-Encoding'), r.headers.get('Content-Range'),\n"
      "      raw == gz[:1000], len(start) > 1000 and open('app.js', 'rb').read().startswith(start))\n");
  // The total in Content-Range is the size of the gzip sibling, not the 50,000 bytes of app.js,
  // because the range applies to the coded form.
  std::string gzSize = std::to_string(std::filesystem::file_size(tree.path() + "/app.js.gz"));
  EXPECT_EQ(got,
            "style.css br 200 br Accept-Encoding True\n"
            "style.css gzip 200 gzip Accept-Encoding True\n"
            "big.txt br 200 br Accept-Encoding True\n"
            "big.txt gzip 200 gzip Accept-Encoding True\n"
            "app.js br 200 br Accept-Encoding True\n"
            "app.js gzip 200 gzip Accept-Encoding True\n"
            "206 gzip bytes 0-999/" + gzSize + " True True\n");
}

TEST_F(WebCodingTest, EachRepresentationHasItsOwnTagHeadAnd304) {
  const std::string brSize = std::to_string(std::filesystem::file_size(tree.path() + "/app.js.br"));
  // Both codings are offered with equal weight and gzip is named first, so the br answer shows the
  // server's own preference, not the order of the list.
  WebReply br = get("/app.js", "Accept-Encoding: gzip, br\r\n");
  EXPECT_EQ(br.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(br.header("Content-Encoding"), "br");
  EXPECT_EQ(br.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(br.header("Content-Length"), brSize);
  // The body is compared undecoded: its size is that of the .br file on disk.
  EXPECT_EQ(br.body.size(), std::stoul(brSize));
  // A client that would rather have the file as it is still learns that the answer varies.
  WebReply plain = get("/app.js", "Accept-Encoding: br;q=0.1, identity\r\n");
  // identity has the default weight of 1 and beats br at 0.1, even though a brotli sibling exists.
  EXPECT_EQ(plain.header("Content-Encoding"), std::nullopt);
  EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.body, slurp(tree.path() + "/app.js"));
  WebReply gz = get("/app.js", "Accept-Encoding: gzip\r\n");
  // The tags are dereferenced from here on, so a missing one has to stop the test.
  ASSERT_TRUE(br.header("ETag") && plain.header("ETag") && gz.header("ETag"));
  // If two forms shared a tag, a cache holding one could be told 304 when it asked for the other.
  EXPECT_NE(*br.header("ETag"), *plain.header("ETag"));
  EXPECT_NE(*br.header("ETag"), *gz.header("ETag"));

  WebReply head = get("/app.js", "Accept-Encoding: br\r\n", "HEAD");
  EXPECT_EQ(head.header("Content-Encoding"), "br");
  // HEAD announces the length of the brotli body that a GET would carry, although no body follows.
  EXPECT_EQ(head.header("Content-Length"), brSize);
  EXPECT_EQ(head.body, "");
  WebReply same = get("/app.js", "Accept-Encoding: br\r\nIf-None-Match: " + *br.header("ETag") + "\r\n");
  EXPECT_EQ(same.statusLine, "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(same.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(same.header("ETag"), br.header("ETag"));
  // The tag of the brotli form does not stand for the gzip one.
  WebReply other = get("/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + *br.header("ETag") + "\r\n");
  // The sent tag belongs to the br form and gzip was requested, so the full answer is due, not a
  // 304.
  EXPECT_EQ(other.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(other.header("Content-Encoding"), "gzip");

  // Coded on the fly: chunked, a weak tag of its own, still answered 304.
  WebReply fly = get("/style.css", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(fly.header("Transfer-Encoding"), "chunked");
  // The compressed size isn't known when the headers go out, which rules out a Content-Length.
  EXPECT_EQ(fly.header("Content-Length"), std::nullopt);
  ASSERT_TRUE(fly.header("ETag"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test for
  // a weak tag.
  EXPECT_EQ(fly.header("ETag")->rfind("W/\"", 0), 0u) << *fly.header("ETag");
  WebReply flyHead = get("/style.css", "Accept-Encoding: gzip\r\n", "HEAD");
  EXPECT_EQ(flyHead.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(flyHead.body, "");
  // If-None-Match compares tags weakly, so the W/ form can be sent back unchanged and still match.
  WebReply fly304 = get("/style.css", "Accept-Encoding: gzip\r\nIf-None-Match: " + *fly.header("ETag") + "\r\n");
  EXPECT_EQ(fly304.statusLine, "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(fly304.header("Content-Length"), std::nullopt);
  EXPECT_EQ(fly304.header("Vary"), "Accept-Encoding");
}

TEST_F(WebCodingTest, WhatIsNotCoded) {
  // The fields are filled by position. An empty `encoding` or `vary` means that the reply should
  // not have that header.
  struct Case {
    std::string path, extra, protocol, status, encoding, vary;
  };
  const Case cases[] = {
      // Too small, a range, HTTP/1.0 (no chunks): sent as they are, still varying.
      {"/small.txt", "Accept-Encoding: br\r\n", "HTTP/1.1", "200 OK", "", "Accept-Encoding"},
      {"/style.css", "Accept-Encoding: br\r\nRange: bytes=0-99\r\n", "HTTP/1.1",
       "206 Partial Content", "", "Accept-Encoding"},
      {"/style.css", "Accept-Encoding: br\r\n", "HTTP/1.0", "200 OK", "", "Accept-Encoding"},
      {"/style.css", "Accept-Encoding: br;q=0, gzip;q=0\r\n", "HTTP/1.1", "200 OK", "",
       "Accept-Encoding"},
      // Not text: never coded, nothing to vary.
      {"/pic.png", "Accept-Encoding: br\r\n", "HTTP/1.1", "200 OK", "", ""},
      // Refusing identity: only a coding the client takes will do.
      // A cache must not hand the refusal to clients that take identity.
      {"/pic.png", "Accept-Encoding: identity;q=0\r\n", "HTTP/1.1", "406 Not Acceptable", "",
       "Accept-Encoding"},
      {"/app.js", "Accept-Encoding: identity;q=0, gzip\r\n", "HTTP/1.1", "200 OK", "gzip",
       "Accept-Encoding"},
      {"/app.js", "Accept-Encoding: *;q=0\r\n", "HTTP/1.1", "406 Not Acceptable", "",
       "Accept-Encoding"},
      // Not text, but with a sibling: coded for a client that takes it; for one that takes no
      // coding there is, the file is the answer, and it still says that it varies.
      {"/app.wasm", "Accept-Encoding: gzip\r\n", "HTTP/1.1", "200 OK", "gzip", "Accept-Encoding"},
      {"/app.wasm", "", "HTTP/1.1", "200 OK", "", "Accept-Encoding"},
      {"/app.wasm", "Accept-Encoding: deflate\r\n", "HTTP/1.1", "200 OK", "", "Accept-Encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.protocol + " " + c.extra);
    WebReply reply = get(c.path, c.extra, "GET", c.protocol);
    // The status line is expected to say HTTP/1.1 even for the request made with HTTP/1.0.
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 " + c.status);
    EXPECT_EQ(reply.header("Content-Encoding").value_or(""), c.encoding);
    EXPECT_EQ(reply.header("Vary").value_or(""), c.vary);
    // Covers the uncoded file answers, the HTTP/1.0 one and the 206 included. The refusals are
    // left out because they don't carry the file.
    if (c.encoding.empty() && c.status != "406 Not Acceptable") {
      EXPECT_TRUE(reply.header("Content-Length")) << "sent as it is, with its length";
    }
  }
}

TEST_F(WebCodingTest, MultipartRangesComeApartInPythonsEmailParser) {
  // The email parser finds the boundary in a Content-Type header, so the one from the HTTP reply
  // is put in front of the body, followed by a blank line. Each part is then compared with the
  // slice its own Content-Range names; `last + 1` is needed because HTTP ranges include their last
  // byte.
  std::string got = python3(
      "import sys, email, requests\n"
      "base = sys.argv[1]\n"
      "whole = open('data.bin', 'rb').read()\n"
      "def parts(ranges):\n"
      "    r = requests.get(base + '/data.bin', headers={'Range': 'bytes=' + ranges}, timeout=30)\n"
      "    ct = r.headers['Content-Type']\n"
      "    print(r.status_code, ct.split(';')[0], int(r.headers['Content-Length']) == len(r.content))\n"
      "    if r.status_code != 206 or not ct.startswith('multipart/'):\n"
      "        return\n"
      "    msg = email.message_from_bytes(b'Content-Type: ' + ct.encode() + b'\\r\\n\\r\\n' + r.content)\n"
      "    for part in msg.get_payload():\n"
      "        span, size = part['Content-Range'].split(' ')[1].split('/')\n"
      "        first, last = (int(x) for x in span.split('-'))\n"
      "        body = part.get_payload(decode=True)\n"
      "        print(' ', part['Content-Type'], span, size, body == whole[first:last + 1])\n"
      "parts('0-99,50-149,1000-1999,-500,300000-700000')\n"
      "parts('10-19,20-29')\n"
      "parts(','.join('%d-%d' % (i * 100, i * 100 + 9) for i in range(17)))\n"
      "parts('0-799999,900000-1200000')\n");
  // In the first request 0-99 and 50-149 overlap and become 0-149, and -500 means the last 500
  // bytes, 1999500-1999999. That part comes last although it was asked for before 300000-700000,
  // so parts follow file order. The final request asks for 800,000 + 300,001 = 1,100,001 of
  // 2,000,000 bytes and gets the whole file instead.
  EXPECT_EQ(got,
            "206 multipart/byteranges True\n"
            "  application/octet-stream 0-149 2000000 True\n"
            "  application/octet-stream 1000-1999 2000000 True\n"
            "  application/octet-stream 300000-700000 2000000 True\n"
            "  application/octet-stream 1999500-1999999 2000000 True\n"
            "206 application/octet-stream True\n"  // adjacent: one part, no multipart
            "200 application/octet-stream True\n"  // more than 16
            "200 application/octet-stream True\n"); // most of the file
}

TEST_F(WebCodingTest, FortyEndingsGetTheirTypes) {
  // Each pair is an ending and the exact Content-Type expected. The md and bmp rows show the
  // --type options from SetUp winning over the usual types, the latter given as ".BMP" with a dot
  // and in capitals. JPG checks that case doesn't matter, and the empty ending stands for a name
  // without a dot.
  const std::pair<std::string, std::string> table[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"webmanifest", "application/manifest+json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/x-mine"},
      {"xml", "application/xml; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"svg", "image/svg+xml; charset=utf-8"},
      {"png", "image/png"},
      {"JPG", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"jxl", "image/jxl"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"zip", "application/zip"},
      {"tar", "application/x-tar"},
      // From the system's list.
      {"epub", "application/epub+zip"},
      {"rtf", "application/rtf"},
      {"bmp", "image/x-bmp"},
      {"flac", "audio/flac"},
      {"mkv", "video/x-matroska"},
      {"apng", "image/apng"},
      {"ics", "text/calendar; charset=utf-8"},
      {"py", "text/x-python; charset=utf-8"},
      // Unknown to both.
      {"yaml-ish", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  // Prints one line per name, in argument order, so the output can be compared with the table as a
  // whole. A reply without the header would print None and keep the later lines aligned.
  std::string script =
      "import sys, requests\n"
      "s = requests.Session()\n"
      "for name in sys.argv[2:]:\n"
      "    print(s.head(sys.argv[1] + '/' + name, timeout=30).headers.get('Content-Type'))\n";
  std::string names, expected;
  for (const auto& [ending, type] : table) {
    // "svg" gives file.svg and the empty ending gives plain "file".
    std::string name = "file" + (ending.empty() ? "" : "." + ending);
    tree.file(name, "x");
    // The names go to the shell unquoted, so an ending added to the table must not contain spaces
    // or shell characters.
    names += " " + name;
    expected += type + "\n";
  }
  // This repeats the steps of python3 because that helper passes the URL alone, and this script
  // needs the names after it.
  std::string path = tree.path() + "/../types-" + std::to_string(port) + ".py";
  std::ofstream(path) << script;
  std::string got = run(python + " " + path + " " + url("") + names + " 2>&1");
  std::filesystem::remove(path);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace troupe::testing
