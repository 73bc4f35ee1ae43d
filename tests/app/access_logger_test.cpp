/*
 * Checks AccessLogger::line by building a request and a response in memory, formatting them into
 * one log line and splitting that line again with testing::parseCombined. Each field can then be
 * compared on its own, and a line that no longer parses stops the test. The time is passed in as a
 * number, so the result does not depend on a clock.
 */
#include "app/access_logger.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/combined_log.hpp"

namespace troupe::app {
namespace {

std::shared_ptr<http::HttpMessage> request(std::string method, std::string path) {
  http::Url url;
  url.path = std::move(path);
  return http::HttpMessage::request(std::move(method), url);
}

TEST(AccessLogger, LineHasEveryCombinedField) {
  auto req = request("GET", "/a b.txt");
  req->url.query = "x=1";
  req->username = "ann";
  req->addHeader("Referer", "http://h/");
  req->addHeader("user-agent", "tool/1.0");
  auto res = http::HttpMessage::response(http::HttpStatus::OK);
  res->setLength(1234);
  // 784111777 seconds after the start of 1970 is 08:49:37 UTC on 6 November 1994, hence the +0000
  // expected below.
  std::string line = AccessLogger::line("host.example", 1234, *req, *res, 784111777);
  auto m = testing::parseCombined(line);
  ASSERT_TRUE(m) << line;
  EXPECT_EQ(m->host, "host.example");
  EXPECT_EQ(m->ident, "-");
  EXPECT_EQ(m->user, "ann");
  EXPECT_EQ(m->time, "06/Nov/1994:08:49:37 +0000");
  EXPECT_EQ(m->request, "GET /a b.txt?x=1 HTTP/1.1");
  EXPECT_EQ(m->status, "200");
  EXPECT_EQ(m->bytes, "1234");
  EXPECT_EQ(m->referer, "http://h/");
  EXPECT_EQ(m->agent, "tool/1.0");
}

TEST(AccessLogger, BytesAreTheResponseBodysAndHostileTextStaysInItsField) {
  struct Case {
    std::string method;
    std::string agent;
    bool buffered;
    std::uint64_t counted;  // what the session counted
    std::string bytes;
    std::string agentField;
  };
  // The body "missing" counts as 7 bytes although the session counted 0, while HEAD logs "-" for
  // the same body. In the agent, a quote or backslash gains a backslash, and a newline or
  // non-ASCII byte becomes \x and two hex digits.
  const Case cases[] = {
      {"GET", "a\"b\\c", true, 0, "7", R"(a\"b\\c)"},
      {"HEAD", "x\ny", true, 0, "-", R"(x\x0ay)"},
      {"GET", "\xc3\xa9", false, 99, "99", R"(\xc3\xa9)"},
      {"HEAD", "z", false, 0, "-", "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.agentField);
    auto req = request(c.method, "/p");
    req->addHeader("User-Agent", c.agent);
    auto res = http::HttpMessage::response(http::HttpStatus::NotFound);
    if (c.buffered) {
      res->addBodyChunk(http::ByteSequence(std::string("missing")));
    } else {
      res->setLength(99);
    }
    std::string line = AccessLogger::line("-", c.counted, *req, *res, 0);
    auto m = testing::parseCombined(line);
    ASSERT_TRUE(m) << line;
    EXPECT_EQ(m->host, "-");
    EXPECT_EQ(m->status, "404");
    EXPECT_EQ(m->bytes, c.bytes);
    EXPECT_EQ(m->referer, "-");
    EXPECT_EQ(m->agent, c.agentField);
  }
}

}  // namespace
}  // namespace troupe::app
