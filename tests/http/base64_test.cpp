#include "http/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace troupe::http {
namespace {

struct DecodeCase {
  std::string text;
  std::optional<std::string> lenient;
  std::optional<std::string> padded;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class Base64Test : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Test, DecodesEachForm) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decodeBase64(c.text, Base64Form::Lenient), c.lenient);
  EXPECT_EQ(decodeBase64(c.text, Base64Form::Padded), c.padded);
}

const std::optional<std::string> none;

INSTANTIATE_TEST_SUITE_P(
    Texts, Base64Test,
    ::testing::Values(
        DecodeCase{"", "", ""},
        DecodeCase{"dXNlcjpwYXNz", "user:pass", "user:pass"},
        // One and two bytes in the last group, with and without their padding.
        DecodeCase{"QQ==", "A", "A"}, DecodeCase{"QUI=", "AB", "AB"},
        DecodeCase{"QQ", "A", none}, DecodeCase{"QUI", "AB", none},
        // Both ends of the alphabet, and bytes that are not text.
        DecodeCase{"+/+/", "\xfb\xff\xbf", "\xfb\xff\xbf"},
        DecodeCase{"AAEC/w==", std::string("\x00\x01\x02\xff", 4),
                   std::string("\x00\x01\x02\xff", 4)},
        // Blanks and line ends only where clients are met halfway.
        DecodeCase{"dXNl cjpw\r\nYXNz", "user:pass", none},
        // Whatever follows the padding ends the text leniently; the standard form has none.
        DecodeCase{"QQ==QQ==", "A", none}, DecodeCase{"QQ=x", "A", none},
        DecodeCase{"Q===", "", none}, DecodeCase{"====", "", none},
        // Letters of other alphabets are no base64 at all.
        DecodeCase{"dXN-", none, none}, DecodeCase{"dXN_", none, none},
        DecodeCase{"dX\x80z", none, none}));

}  // namespace
}  // namespace troupe::http
