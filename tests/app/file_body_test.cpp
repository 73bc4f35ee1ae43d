/*
 * Checks that a FileBody delivers the right bytes of a file in bounded windows, whether it is
 * given one range, a list of runs with leads, or an encoder. The fixture writes a patterned file
 * and plays the session's part: it starts a body, calls produce, and calls it again after each
 * continueBody until the body finishes or is abandoned. A recorder stands in for the session and
 * gathers the bytes along with the flags that steer this loop. The tests compare those bytes with
 * the same slice of the pattern, and some also compare the number of windows.
 */
#include "app/file_body.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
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
    // A file region carries no bytes, only a descriptor and a place, so they are read here, during
    // the call. pread takes an absolute offset and leaves the file position alone. A short or
    // failed read shrinks the string, so it shows up as a body that is too short.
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
  // Counts the writes of one window only; driveWith sets it back to zero after checking each
  // window.
  std::size_t writes = 0;
  bool finished = false;
  bool continued = false;
  bool abandoned = false;
};

// The i >> 9 term makes blocks of 512 bytes differ: byte 0 is 0, while byte 512 is 512 * 131 + 1,
// which is 1 in its low eight bits. Without it the pattern would repeat every 256 bytes, and a
// piece taken from the wrong offset could still match. With it the repeat is 131072 bytes.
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
    return driveWith(
        [&](FileBody& body, std::shared_ptr<const http::HttpMessage> response) {
          body.start(std::move(response), open(), offset, length);
        },
        throttleFirst);
  }

  // The same for a body that `start` begins; its writes arrive unframed.
  using Start = std::function<void(FileBody&, std::shared_ptr<const http::HttpMessage>)>;
  // Each turn of the loop accounts for one window, already produced by the produce or unthrottled
  // call before it. With throttleFirst the body is throttled before its first produce, so that
  // window ends without a continueBody, and unthrottled must produce the next one itself.
  std::size_t driveWith(const Start& start, bool throttleFirst = false) {
    auto response = http::HttpMessage::response(http::HttpStatus::PartialContent);
    response->session = session;
    response->setLength(fileSize * 2);
    FileBody body(session);
    start(body, response);
    std::size_t windows = 0;
    if (throttleFirst) body.throttled();
    body.produce();
    for (;;) {
      ++windows;
      EXPECT_LE(session->writes, FileBody::windowPieces) << "window " << windows;
      session->writes = 0;
      if (session->finished || session->abandoned) break;
      if (!session->continued) {
        // Held by the throttle: nothing more until the connection drains.
        EXPECT_TRUE(throttleFirst);
        body.unthrottled();
        continue;
      }
      // Cleared before produce, so that a flag seen on the next turn can only come from the new
      // window.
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
  // The fifth case starts at 2 * sentFromFileAbove + 123 and ends exactly at the file's last byte.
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
    // A fresh recorder for each case: a finished flag left from the last one would end the loop
    // after the first window, and the bodies would run together.
    session = std::make_shared<WindowRecorder>();
    std::size_t windows = drive(c.offset, c.length);
    EXPECT_TRUE(session->body == whole.substr(c.offset, c.length))
        << "got " << session->body.size() << " bytes";
    // Both divisions round up: pieceSize + 7 bytes make two pieces. The body has to finish in the
    // window that holds its last piece, as an extra empty window would break the count.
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
  // Only 500 bytes remain after the offset, so both lengths overrun the file. The second is also
  // above sentFromFileAbove, which covers the cut for a body sent from the file. A plain body
  // still finishes here, unlike an encoded one.
  for (std::uint64_t length : {std::uint64_t{1000}, std::uint64_t{fileSize}}) {
    SCOPED_TRACE(length);
    session = std::make_shared<WindowRecorder>();
    drive(fileSize - 500, length);
    EXPECT_TRUE(session->finished);
    EXPECT_TRUE(session->body == whole.substr(fileSize - 500));
  }
}

TEST_F(FileBodyTest, RunsWithLeadsComeInOrderInBoundedWindows) {
  const std::string whole = pattern(fileSize);
  constexpr std::uint64_t piece = FileBody::pieceSize;
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // offset, length
  };
  // A run of length 0 adds only its lead, so the last case gives just "<A>". In the second case
  // the third run goes back to offset 7: runs follow the order of the list, not of the file.
  const Case cases[] = {
      {{{10, 5}, {40000, piece + 3}, {0, 0}}},                        // read into memory
      {{{0, 3 * piece}, {5 * piece + 1, 4 * piece}, {7, 2}, {0, 0}}},  // sent from the file
      {{{0, 0}}},                                                      // a lead alone
  };
  for (const auto& c : cases) {
    session = std::make_shared<WindowRecorder>();
    std::vector<BodyRun> runs;
    std::string expected;
    char mark = 'A';
    for (auto [offset, length] : c.runs) {
      std::string lead = std::string("<") + mark++ + ">";
      expected += lead + whole.substr(offset, length);
      runs.push_back(BodyRun{ByteSequence(lead), offset, length});
    }
    driveWith([&](FileBody& body, std::shared_ptr<const http::HttpMessage> response) {
      // Moving the runs out is fine because driveWith calls start once.
      body.start(std::move(response), open(), std::move(runs));
    });
    EXPECT_TRUE(session->finished);
    EXPECT_TRUE(session->body == expected) << "got " << session->body.size() << " bytes of "
                                           << expected.size();
  }
}

// Passes its input on as it is, marks the end, and fails when told to.
class MarkingEncoder : public BodyEncoder {
 public:
  explicit MarkingEncoder(bool fail = false) : fail_(fail) {}
  // A failing encoder returns before any output. Empty input with last set still writes the end
  // mark, which is how a body of length 0 comes out as "<end>".
  bool encode(std::string_view input, bool last, const Sink& out) override {
    if (fail_) return false;
    if (!input.empty()) out(ByteSequence(std::string(input)));
    if (last) out(ByteSequence(std::string("<end>")));
    return true;
  }

 private:
  bool fail_;
};

TEST_F(FileBodyTest, AnEncodedBodyIsCodedAFewPiecesPerWindowAndAbandonedWhenCutShort) {
  const std::string whole = pattern(fileSize);
  struct Case {
    std::uint64_t length;  // what the body expects of the file
    bool failing;
    bool whole;            // ends with the coded stream's end, not abandoned
  };
  const Case cases[] = {
      {0, false, true},
      {FileBody::pieceSize * 5 + 1, false, true},
      {fileSize, false, true},
      {fileSize + 10, false, false},  // the file is shorter than when it was opened
      {1000, true, false},            // the coder fails
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    session = std::make_shared<WindowRecorder>();
    std::size_t windows =
        driveWith([&](FileBody& body, std::shared_ptr<const http::HttpMessage> response) {
          body.startEncoded(std::move(response), open(), c.length,
                            std::make_unique<MarkingEncoder>(c.failing));
        });
    EXPECT_EQ(session->finished, c.whole);
    EXPECT_EQ(session->abandoned, !c.whole);
    // A body cut short has no fixed content or window count, so only its ending is checked.
    if (!c.whole) continue;
    EXPECT_TRUE(session->body == whole.substr(0, c.length) + "<end>");
    // For length 0 this gives no pieces, and the max below raises the count to 1: one window is
    // still needed to write the end mark.
    std::size_t pieces = (c.length + FileBody::pieceSize - 1) / FileBody::pieceSize;
    EXPECT_EQ(windows, std::max<std::size_t>(1, (pieces + FileBody::encodedWindowPieces - 1) /
                                                    FileBody::encodedWindowPieces));
  }
}

}  // namespace
}  // namespace troupe::app
