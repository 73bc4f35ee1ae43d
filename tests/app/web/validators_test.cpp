/*
 * Checks the two validators of a file, its tag and its modification time, from both sides. The
 * first tests set a fixed pair against request fields, to see when a response counts as unchanged
 * and when a range may be served. A further test takes modification times from the running clock,
 * and the last derives validators from a real file in a temporary directory.
 */
#include "app/web/validators.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "app/web/http_date.hpp"
#include "files/root.hpp"
#include "support/temp_dir.hpp"

namespace troupe::app::web {
namespace {

// 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
const Validators known{"\"1-5-abc\"", 784111777};

// Method and path are the same for every case, so the outcome depends on the given fields alone.
// The fields are added in the order listed.
std::shared_ptr<http::HttpMessage> requestWith(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  auto request = http::HttpMessage::request("GET", *http::Url::parse("/a.txt"));
  for (const auto& [name, value] : fields) request->addHeader(name, value);
  return request;
}

TEST(Validators, UnchangedFollowsTheConditionalFields) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool unchanged;
  };
  // Tags are compared weakly here: W/"1-5-abc" in a list matches the strong tag, and field names
  // match in any case. An unquoted tag does not match. A date equal to or later than the
  // modification time means unchanged, one second earlier does not, and an unreadable date is
  // ignored.
  const Case cases[] = {
      {{}, false},
      {{{"If-None-Match", "\"1-5-abc\""}}, true},
      {{{"if-none-match", " \"x\" ,W/\"1-5-abc\" "}}, true},
      {{{"If-None-Match", "*"}}, true},
      {{{"If-None-Match", "\"1-5-ab\""}}, false},
      {{{"If-None-Match", "1-5-abc"}}, false},
      {{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, true},
      {{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:38 GMT"}}, true},
      {{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, false},
      {{{"If-Modified-Since", "yesterday"}}, false},
      // A tag list that does not match decides, whatever the date says.
      {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       false},
  };
  for (const auto& c : cases) {
    auto request = requestWith(c.fields);
    SCOPED_TRACE(c.fields.empty() ? "none" : c.fields[0].second);
    EXPECT_EQ(known.unchanged(*request), c.unchanged);
  }
}

TEST(Validators, RangeAppliesOnlyToThisVeryRepresentation) {
  // If-Range is stricter than If-None-Match: the weak form of the same tag is refused, and a date
  // must be equal, so even one second later fails.
  const std::pair<std::string, bool> cases[] = {
      {"\"1-5-abc\"", true},
      {" \"1-5-abc\" ", true},
      {"W/\"1-5-abc\"", false},
      {"\"other\"", false},
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sun, 06 Nov 1994 08:49:38 GMT", false},
      {"not a date", false},
  };
  // Without an If-Range field there is no condition to fail, so the range applies.
  EXPECT_TRUE(known.rangeApplies(*requestWith({})));
  for (const auto& [value, applies] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(known.rangeApplies(*requestWith({{"If-Range", value}})), applies);
  }
}

TEST(Validators, AModificationTimeNotYetASecondOldIsAWeakDate) {
  // Now, or ahead of the clock: the file may change again within the second it names.
  for (std::int64_t ahead : {0, 1, 3600}) {
    Validators fresh{"\"t\"", static_cast<std::int64_t>(std::time(nullptr)) + ahead};
    // The date sent equals the modification time exactly, so a refusal can only come from how
    // recent that time is. The tag check below shows that the same validators still accept a
    // strong tag.
    auto request = requestWith({{"If-Range", httpDate(fresh.modified)}});
    EXPECT_FALSE(fresh.rangeApplies(*request)) << ahead;
    EXPECT_TRUE(fresh.rangeApplies(*requestWith({{"If-Range", "\"t\""}})));
  }
}

TEST(Validators, TagChangesWithTheFileAndStaysQuoted) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.write("f", "hello"));
  // Opens the file anew on each call, so the equal tags below come from two separate opens and not
  // from one shared handle.
  auto open = [&] {
    auto path = files::ScopedPath::fromRoot(files::Root{}, dir.at("f"), files::PathCaps::all());
    return files::File::openRead(path);
  };
  Validators first = Validators::of(*open());
  EXPECT_EQ(first.tag.front(), '"');
  EXPECT_EQ(first.tag.back(), '"');
  EXPECT_EQ(Validators::of(*open()).tag, first.tag) << "the same file, the same tag";
  struct stat st {};
  ASSERT_EQ(::stat(dir.at("f").c_str(), &st), 0);
  EXPECT_EQ(first.modified, st.st_mtim.tv_sec);

  // The size goes from 5 to 6 bytes, so the tag has to differ even if both writes fall within the
  // same second.
  ASSERT_TRUE(dir.write("f", "hello!"));
  EXPECT_NE(Validators::of(*open()).tag, first.tag) << "a new size, a new tag";
}

}  // namespace
}  // namespace troupe::app::web
