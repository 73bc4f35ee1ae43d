#include "app/file_body.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "files/root.hpp"
#include "http/http_message.hpp"
#include "support/temp_dir.hpp"

namespace troupe::app {
namespace {

using net::ByteSequence;

// The session side: the bytes each window wrote, and whether it asked to continue or ended.
class WindowRecorder : public http::SessionRef {
 public:
  void respond(std::shared_ptr<const http::HttpMessage>) override {}
  void write(ByteSequence data) override {
    ++writes;
    if (const net::FileRegion* region = data.fileRegion()) {
      std::string bytes(data.size(), '\0');
      ssize_t got =
          ::pread(region->fd, bytes.data(), bytes.size(), static_cast<off_t>(region->offset));
      bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      body += bytes;
      return;
    }
    body.append(data.view());
  }
  void finish() override { finished = true; }
  void continueBody() override { continued = true; }
  void abandon() override { abandoned = true; }

  std::string body;
  std::size_t writes = 0;
  bool finished = false;
  bool continued = false;
  bool abandoned = false;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

class FileBodyTest : public ::testing::Test {
 protected:
  static constexpr std::size_t fileSize = 5 * FileBody::sentFromFileAbove + 123;

  void SetUp() override { ASSERT_TRUE(dir.write("data", pattern(fileSize))); }

  std::unique_ptr<files::File> open() const {
    auto path = files::ScopedPath::fromRoot(files::Root{}, dir.at("data"), files::PathCaps::all());
    return files::File::openRead(path);
  }

  // Starts a body of `length` bytes from `offset` and drives it as the session would, window
  // by window; returns the number of windows.
  std::size_t drive(std::uint64_t offset, std::uint64_t length, bool throttleFirst = false) {
    auto response = http::HttpMessage::response(http::HttpStatus::PartialContent);
    response->session = session;
    response->setLength(length);
    FileBody body(session);
    body.start(response, open(), offset, length);
    std::size_t windows = 0;
    if (throttleFirst) body.throttled();
    body.produce();
    for (;;) {
      ++windows;
      EXPECT_LE(session->writes, FileBody::windowPieces) << "window " << windows;
      session->writes = 0;
      if (session->finished) break;
      if (!session->continued) {
        // Held by the throttle: nothing more until the connection drains.
        EXPECT_TRUE(throttleFirst);
        body.unthrottled();
        continue;
      }
      session->continued = false;
      body.produce();
      if (windows > fileSize) break;  // a producer that never ends fails below
    }
    EXPECT_FALSE(body.active());
    return windows;
  }

  troupe::testing::TempDir dir{"troupe-body"};
  std::shared_ptr<WindowRecorder> session = std::make_shared<WindowRecorder>();
};

TEST_F(FileBodyTest, RunsFromAnOffsetComeInBoundedWindows) {
  const std::string whole = pattern(fileSize);
  struct Case {
    std::uint64_t offset, length;
  };
  const Case cases[] = {
      {0, 10},                               // read, one piece
      {12345, FileBody::pieceSize + 7},      // read, two pieces
      {7, FileBody::sentFromFileAbove},      // the largest body that is read
      {1, FileBody::sentFromFileAbove + 1},  // the smallest sent from the file
      {fileSize - 3 * FileBody::sentFromFileAbove, 3 * FileBody::sentFromFileAbove},
      {0, fileSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    session = std::make_shared<WindowRecorder>();
    std::size_t windows = drive(c.offset, c.length);
    EXPECT_TRUE(session->body == whole.substr(c.offset, c.length))
        << "got " << session->body.size() << " bytes";
    std::size_t pieces = (c.length + FileBody::pieceSize - 1) / FileBody::pieceSize;
    EXPECT_EQ(windows, std::max<std::size_t>(
                           1, (pieces + FileBody::windowPieces - 1) / FileBody::windowPieces));
  }
}

TEST_F(FileBodyTest, AThrottledConnectionHoldsTheNextWindow) {
  const std::string whole = pattern(fileSize);
  drive(100, 2 * FileBody::sentFromFileAbove, /*throttleFirst=*/true);
  EXPECT_TRUE(session->body == whole.substr(100, 2 * FileBody::sentFromFileAbove));
}

TEST_F(FileBodyTest, AFileShorterThanTheRangeEndsTheBodyWhereItEnds) {
  const std::string whole = pattern(fileSize);
  for (std::uint64_t length : {std::uint64_t{1000}, std::uint64_t{fileSize}}) {
    SCOPED_TRACE(length);
    session = std::make_shared<WindowRecorder>();
    drive(fileSize - 500, length);
    EXPECT_TRUE(session->finished);
    EXPECT_TRUE(session->body == whole.substr(fileSize - 500));
  }
}

}  // namespace
}  // namespace troupe::app
