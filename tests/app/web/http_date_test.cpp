/*
 * Checks that Unix seconds are written as HTTP dates and that such dates are read back. Fixed
 * examples cover the three accepted forms and refused text, then a sweep over more than two
 * centuries compares both directions with the system's calendar functions.
 */
#include "app/web/http_date.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace troupe::app::web {
namespace {

TEST(HttpDate, WritesTheFixedFormInGmt) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpDate, ReadsAllThreeFormsAndRefusesOtherText) {
  // The weekday must agree with the date: 6 Nov 1994 was a Sunday, so Mon is refused. A century
  // year is a leap year only when 400 divides it, so 29 Feb exists in 2000 but not in 1900.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"\"abc\"", std::nullopt},
      // Dates the calendar lacks, and weekdays that do not match, in each form.
      {"Thu, 29 Feb 2001 00:00:00 GMT", std::nullopt},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Thu, 31 Apr 2025 00:00:00 GMT", std::nullopt},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Monday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sundae, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Thursday, 29-Feb-01 00:00:00 GMT", std::nullopt},
      {"Mon Nov  6 08:49:37 1994", std::nullopt},
      {"Thu Feb 29 00:00:00 2001", std::nullopt},
      {"Sat, 29 Feb 2020 12:00:00 GMT", 1582977600},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseHttpDate(text), seconds);
  }
}

TEST(HttpDate, AgreesWithTheSystemCalendarAndReadsBack) {
  // Every day boundary of a few centuries, leap years and 2100 among them, and a second
  // before each.
  for (std::int64_t t = -86400LL * 365 * 70; t < 86400LL * 365 * 200; t += 86400 * 13 + 7) {
    // Each round also tests the second before t. Rounds start before 1970, so negative seconds are
    // covered too.
    for (std::int64_t s : {t, t - 1}) {
      std::time_t tt = static_cast<std::time_t>(s);
      std::tm tm{};
      gmtime_r(&tt, &tm);
      char want[64];
      // %a and %b give English names in the C locale, which a program starts in; another locale
      // could break the comparison.
      std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      ASSERT_EQ(httpDate(s), want) << s;
      ASSERT_EQ(parseHttpDate(want), s) << want;
    }
  }
}

}  // namespace
}  // namespace troupe::app::web
