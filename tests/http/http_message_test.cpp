/*
 * Checks how an HttpMessage is built up before it is sent or handled: its defaults, its headers,
 * its framing and its body chunks. Headers live in a HeaderTable that keeps insertion order, and
 * the tests tell apart three ways of writing to it: addHeader merges, while the table's insert and
 * setLength replace. The framing set that way, or the status for a response, then decides what
 * hasBody answers.
 */
#include "http/http_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace troupe::http {
namespace {

using net::ByteSequence;

TEST(HttpMessage, ConstructorsSetTheirDefaults) {
  Url target = *Url::parse("/x?y");
  auto request = HttpMessage::request("POST", target);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url, target);
  EXPECT_EQ(request->status, 0);
  EXPECT_FALSE(request->isResponse);

  auto response = HttpMessage::response(HttpStatus::OK);
  EXPECT_EQ(response->status, 200);
  // A response has no request method, so the same field carries its status text.
  EXPECT_EQ(response->method, "200 OK");
  EXPECT_EQ(response->url, Url{});
  EXPECT_TRUE(response->isResponse);

  auto blank = HttpMessage::empty(true);
  EXPECT_TRUE(blank->isResponse);
  EXPECT_EQ(blank->status, 0);
  EXPECT_EQ(blank->method, "");
  EXPECT_FALSE(HttpMessage::empty(false)->isResponse);

  // These defaults hold however the message was made, so a field that one constructor sets
  // differently does not belong in this loop.
  for (const auto& r : {request, response, blank}) {
    EXPECT_EQ(r->protocol, "HTTP/1.1");
    EXPECT_EQ(r->bodySize, 0u);
    EXPECT_EQ(r->transferMode, TransferMode::Buffered);
    EXPECT_EQ(r->session, nullptr);
    EXPECT_TRUE(r->headers.empty());
    EXPECT_TRUE(r->bodyChunks.empty());
    EXPECT_EQ(r->username, "");
    EXPECT_EQ(r->password, "");
  }
}

// A header is added as owned texts (a builder's) or as views (the parser's received line); both
// store and merge alike.
TEST(HttpMessage, RepeatedHeaderValuesMergeWithBareComma) {
  using Add = void (*)(HttpMessage&, std::string_view, std::string_view);
  // The lambdas capture nothing and so convert to plain function pointers, which lets one loop run
  // the same checks over both ways of adding.
  const Add ways[] = {
      [](HttpMessage& m, std::string_view name, std::string_view value) {
        m.addHeader(std::string(name), std::string(value));
      },
      [](HttpMessage& m, std::string_view name, std::string_view value) {
        m.addReceivedHeader(name, value);
      },
  };
  for (Add add : ways) {
    auto m = HttpMessage::empty(false);
    add(*m, "Accept", "a");
    add(*m, "X", "1");
    add(*m, "Accept", "b c");
    EXPECT_EQ(m->header("Accept"), "a,b c");
    // An empty value still adds its comma, so "a,b c" becomes "a,b c,".
    add(*m, "Accept", "");
    EXPECT_EQ(m->header("Accept"), "a,b c,");
    // A name in other case is a header of its own: it neither merges with Accept nor changes its
    // value.
    add(*m, "accept", "lower");
    EXPECT_EQ(m->header("accept"), "lower");

    // Merging keeps the name where it was first stored.
    std::vector<std::string> names;
    for (const auto& [name, value] : m->headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "X", "accept"}));
  }
}

// Names are compared byte for byte, so case and a trailing space both matter, and two spellings
// can sit side by side with different values.
TEST(HttpMessage, HeaderLookupIsExactBytes) {
  auto m = HttpMessage::empty(false);
  m->addHeader("connection", "close");
  EXPECT_FALSE(m->header("Connection").has_value());
  EXPECT_FALSE(m->header("connection ").has_value());
  EXPECT_EQ(m->header("connection"), "close");
  m->addHeader("Connection", "keep-alive");
  EXPECT_EQ(m->header("Connection"), "keep-alive");
  EXPECT_EQ(m->header("connection"), "close");
  EXPECT_EQ(m->headers.size(), 2u);
}

TEST(HttpMessage, HeaderTableIteratesInFirstInsertionOrder) {
  HeaderTable table;
  for (const char* name : {"z", "b", "y", "a"}) EXPECT_FALSE(table.insert(name, name));
  // Inserting a name already present returns the value it replaces, and the entry keeps its place:
  // b stays second with its new value. A new name returns nothing, as the line above checks.
  EXPECT_EQ(table.insert("b", "2"), "b");
  std::vector<std::string> seen;
  for (const auto& [name, value] : table) seen.push_back(name + "=" + value);
  EXPECT_EQ(seen, (std::vector<std::string>{"z=z", "b=2", "y=y", "a=a"}));
  EXPECT_EQ(table.find("q"), nullptr);
}

TEST(HttpMessage, SetLengthReplacesOrAddsFramingHeader) {
  auto m = HttpMessage::response(HttpStatus::OK);
  m->setLength(0);
  EXPECT_EQ(m->header("Content-Length"), "0");
  EXPECT_EQ(m->bodySize, 0u);
  // A known length selects Streamed even when it is zero.
  EXPECT_EQ(m->transferMode, TransferMode::Streamed);
  m->setLength(5);
  EXPECT_EQ(m->header("Content-Length"), "5");
  EXPECT_EQ(m->bodySize, 5u);
  // The largest 64-bit unsigned value must come out in full, which a signed conversion on the way
  // would spoil.
  m->setLength(18446744073709551615ull);
  EXPECT_EQ(m->header("Content-Length"), "18446744073709551615");
  // Three calls leave one header, because setLength overwrites the value where addHeader would
  // have made a comma list.
  EXPECT_EQ(m->headers.size(), 1u);

  m->setLength(10);
  m->setLength(std::nullopt);
  EXPECT_EQ(m->header("Content-Length"), "10");
  EXPECT_EQ(m->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(m->transferMode, TransferMode::Chunked);
  // This merges into "chunked,gzip"; the next setLength must replace the whole value, not add to
  // it.
  m->addHeader("Transfer-Encoding", "gzip");
  m->setLength(std::nullopt);
  EXPECT_EQ(m->header("Transfer-Encoding"), "chunked");
}

TEST(HttpMessage, AddBodyChunkCountsAndKeepsOrder) {
  auto m = HttpMessage::response(HttpStatus::OK);
  ByteSequence first(std::string("abc"));
  ByteSequence second(std::string("defg"));
  // Each call returns the message, so calls can be chained. The empty chunk adds nothing to the
  // size, 3 + 4 + 0 = 7, but is still kept as a third entry.
  m->addBodyChunk(first).addBodyChunk(second).addBodyChunk(ByteSequence());
  EXPECT_EQ(m->bodySize, 7u);
  ASSERT_EQ(m->bodyChunks.size(), 3u);
  // The message shares the storage of the chunk it was given instead of copying the bytes.
  EXPECT_TRUE(m->bodyChunks[0].sameStorage(first));
  EXPECT_TRUE(m->bodyChunks[1].sameStorage(second));
  EXPECT_EQ(m->transferMode, TransferMode::Buffered);
}

TEST(HttpMessage, ResponseHasBodyByStatus) {
  struct Case {
    std::uint16_t status;
    bool hasBody;
  };
  for (auto c :
       {Case{200, true}, Case{204, false}, Case{304, false}, Case{199, false}, Case{1, false},
        Case{100, false}, Case{400, true}, Case{401, false}, Case{404, false}, Case{0, true},
        Case{205, true}, Case{303, true}, Case{305, true}}) {
    auto m = HttpMessage::response(HttpStatus::OK);
    // Only the status is changed after construction, and no chunk is added, so the answer here
    // rests on the status alone.
    m->status = c.status;
    EXPECT_EQ(m->hasBody(), c.hasBody) << c.status;
  }
}

// For a request the framing decides: a Chunked body has no size known beforehand, so it counts as
// present even at 0, while the other two modes need a size above 0.
TEST(HttpMessage, RequestHasBodyByFraming) {
  struct Case {
    TransferMode mode;
    std::uint64_t bodySize;
    bool hasBody;
  };
  for (auto c : {Case{TransferMode::Buffered, 0, false}, Case{TransferMode::Chunked, 0, true},
                 Case{TransferMode::Buffered, 3, true}, Case{TransferMode::Streamed, 0, false},
                 Case{TransferMode::Streamed, 20000, true}}) {
    auto m = HttpMessage::request("GET", Url{});
    m->transferMode = c.mode;
    m->bodySize = c.bodySize;
    // A request's status code plays no part.
    m->status = 204;
    EXPECT_EQ(m->hasBody(), c.hasBody);
  }
}

}  // namespace
}  // namespace troupe::http
