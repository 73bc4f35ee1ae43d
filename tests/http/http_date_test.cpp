/*
 * Checks httpDate and parseHttpDate against each other and against known pairs of seconds since
 * 1970 and text.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <string>

namespace troupe::http {
namespace {

TEST(HttpDate, WritesTheFixedFormInGmt) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // A leap day in a century year: 2000 divides by 400, so it has a 29 February.
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

// The first three rows spell one moment in three ways, including a two-digit year, 94, read as
// 1994.
TEST(HttpDate, ReadsAllThreeFormsAndRefusesOtherText) {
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
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseHttpDate(text), seconds);
  }
}

TEST(HttpDate, WhatIsWrittenReadsBack) {
  // 86399 is the last second of the first day, and 4102444800 is the first second of 2100.
  for (std::int64_t t : {0LL, 86399LL, 1'000'000'000LL, 1'798'000'000LL, 4'102'444'800LL}) {
    EXPECT_EQ(parseHttpDate(httpDate(t)), t) << httpDate(t);
  }
}

}  // namespace
}  // namespace troupe::http
