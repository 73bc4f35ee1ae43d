/*
 * Checks readable sizes and the HTML listing of a real temporary directory. The page is searched
 * for fragments, so the markup around them is left open.
 */
#include "app/web/listing_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "files/root.hpp"
#include "support/temp_dir.hpp"

namespace troupe::app::web {
namespace {

TEST(ListingPage, SizesForPeopleAtEachUnitBoundary) {
  // The unit is chosen before rounding: one byte below 1 MiB is 1023.999 KiB, which prints as
  // 1024.0 KiB.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024 * 1024 - 1, "1024.0 KiB"},
      {1024 * 1024, "1.0 MiB"},
      {5ull << 30, "5.0 GiB"},
      {1ull << 62, "4096.0 PiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(readableSize(bytes), text) << bytes;
}

TEST(ListingPage, ListsDirectoriesFirstHidesDotNamesAndEscapes) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.mkdir("b-dir"));
  ASSERT_TRUE(dir.write("a&<x>.txt", "12345"));
  ASSERT_TRUE(dir.write(".env", "secret"));
  auto path = files::ScopedPath::fromRoot(files::Root{}, dir.path(), files::PathCaps::all());
  auto page = listingPage(path, "/d<ir>/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>Index of /d&lt;ir&gt;/</title>"), std::string::npos) << *page;
  // The same name is percent-encoded in the link but HTML-escaped in the visible text.
  EXPECT_NE(page->find("<a href=\"a%26%3Cx%3E.txt\">a&amp;&lt;x&gt;.txt</a></td><td>5 B</td>"),
            std::string::npos)
      << *page;
  // A missing directory entry fails here too, since npos is the largest value.
  EXPECT_LT(page->find("b-dir/"), page->find("a%26")) << "directories come first";
  EXPECT_EQ(page->find(".env"), std::string::npos);
  EXPECT_NE(page->find("href=\"../\""), std::string::npos);

  auto shown = listingPage(path, "/d<ir>/", /*withDotNames=*/true);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("<a href=\".env\">.env</a>"), std::string::npos) << *shown;

  auto missing = files::ScopedPath::fromRoot(files::Root{}, dir.at("none"), files::PathCaps::all());
  // A directory that does not exist gives an empty result, not a page without entries.
  EXPECT_FALSE(listingPage(missing, "/none/"));
}

}  // namespace
}  // namespace troupe::app::web
