/*
 * Checks how Url::parse splits a request target into components, how isValid judges the characters
 * of the result, and that validated and validate agree with those two taken together. Reading and
 * judging are separate stages: the texts expected to fail in parse all have a bad port, while a
 * broken escape or a forbidden character still parses and is refused by isValid. Two tables feed
 * the parameterized tests, one for components and one for verdicts. The last test takes parse
 * followed by isValid as the reference for targets that start with a slash.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace troupe::http {
namespace {

// The expected value includes what parse fills in: port 80 for "http", 443 for "https", 0 for
// other schemes or none, and path "/" where the text has no path.
struct ParseCase {
  std::string text;
  Url expected;
};

// Builds the expected Url field by field, in declaration order.
Url url(std::string scheme, std::string user, std::string password, std::string host,
        std::uint16_t port, std::string path, std::string query = "", std::string fragment = "") {
  // All the arguments but the port are strings, so two of them swapped would still compile and
  // only show up as failing cases.
  return Url{std::move(scheme), std::move(user),  std::move(password), std::move(host), port,
             std::move(path),   std::move(query), std::move(fragment)};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase; failures then show the text instead of raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class UrlParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParseTest, SplitsIntoComponents) {
  const auto& c = GetParam();
  auto parsed = Url::parse(c.text);
  // Has to be an ASSERT: the lines below dereference the optional.
  ASSERT_TRUE(parsed.has_value()) << c.text;
  // Comparing field by field lets a failure name the component that differs.
  EXPECT_EQ(parsed->scheme, c.expected.scheme);
  EXPECT_EQ(parsed->user, c.expected.user);
  EXPECT_EQ(parsed->password, c.expected.password);
  EXPECT_EQ(parsed->host, c.expected.host);
  EXPECT_EQ(parsed->port, c.expected.port);
  EXPECT_EQ(parsed->path, c.expected.path);
  EXPECT_EQ(parsed->query, c.expected.query);
  EXPECT_EQ(parsed->fragment, c.expected.fragment);
}

// The first delimiter decides: "/a#b?c" has no query because "#" comes first, and "a:b:c@" splits
// at its first colon into "a" and "b:c". Scheme defaults match by exact case, so "HTTP" gets port
// 0. Port digits follow their prefix: 0x50 is 5 * 16 = 80 and 0b1010000 is 64 + 16 = 80.
// Underscores between digits are skipped, leading zeros do not mean octal, and an empty port takes
// the scheme's default.
INSTANTIATE_TEST_SUITE_P(
    Forms, UrlParseTest,
    ::testing::Values(
        // Origin form.
        ParseCase{"/", url("", "", "", "", 0, "/")},
        ParseCase{"/a?b#c", url("", "", "", "", 0, "/a", "b", "c")},
        ParseCase{"?x", url("", "", "", "", 0, "/", "x")},
        ParseCase{"#f", url("", "", "", "", 0, "/", "", "f")},
        ParseCase{"/a#b?c", url("", "", "", "", 0, "/a", "", "b?c")},
        ParseCase{"/a?b?c", url("", "", "", "", 0, "/a", "b?c")},
        ParseCase{"/p:q", url("", "", "", "", 0, "/p:q")},
        ParseCase{"", url("", "", "", "", 0, "/")}, ParseCase{"*", url("", "", "", "", 0, "*")},
        // Authority form reads as a scheme and a path.
        ParseCase{"a:1", url("a", "", "", "", 0, "1")},
        // Absolute form.
        ParseCase{"http://alice:secret@h:8080/x", url("http", "alice", "secret", "h", 8080, "/x")},
        ParseCase{"http://alice@h/x", url("http", "alice", "", "h", 80, "/x")},
        ParseCase{"http://a:b:c@h", url("http", "a", "b:c", "h", 80, "/")},
        ParseCase{"http://u@", url("http", "", "", "u", 80, "/")},
        ParseCase{"http://h", url("http", "", "", "h", 80, "/")},
        ParseCase{"https://h", url("https", "", "", "h", 443, "/")},
        ParseCase{"HTTP://h", url("HTTP", "", "", "h", 0, "/")},
        ParseCase{"ftp://h", url("ftp", "", "", "h", 0, "/")},
        ParseCase{"http://h?q#f", url("http", "", "", "h", 80, "/", "q", "f")},
        ParseCase{"http:/x", url("http", "", "", "", 80, "/x")},
        // Port texts.
        ParseCase{"http://h:0x50/", url("http", "", "", "h", 80, "/")},
        ParseCase{"http://h:0XfF/", url("http", "", "", "h", 255, "/")},
        ParseCase{"http://h:0b1010000/", url("http", "", "", "h", 80, "/")},
        ParseCase{"http://h:8_0/", url("http", "", "", "h", 80, "/")},
        ParseCase{"http://h:65535/", url("http", "", "", "h", 65535, "/")},
        ParseCase{"http://h:00080/", url("http", "", "", "h", 80, "/")},
        ParseCase{"http://h:/", url("http", "", "", "h", 80, "/")},
        ParseCase{"https://h:", url("https", "", "", "h", 443, "/")},
        // Address literals keep their inner colons.
        ParseCase{"http://[::1]:81/", url("http", "", "", "[::1]", 81, "/")},
        ParseCase{"http://[::1]/", url("http", "", "", "[::1]", 80, "/")},
        ParseCase{"https://[fe80::1%25]", url("https", "", "", "[fe80::1%25]", 443, "/")}));

TEST(UrlParse, FailsOnUnusablePort) {
  // The limit is 65535 in any base: 65536 is one too many and 0xfffff is 1048575. The twenty-digit
  // number does not fit 64 bits either, so overflow must not wrap into range. A prefix or an
  // underscore without a digit is no number, and 2 is not a binary digit.
  for (const char* text : {"http://h:80a/", "http://h:65536/", "http://h:99999999999999999999/",
                           "http://h:_/", "http://h:0x/", "http://h:0x_/", "http://h:0b2/",
                           "http://h:-1/", "http://h: 80/", "http://[::1]:x/", "a://h:0xfffff"}) {
    EXPECT_FALSE(Url::parse(text).has_value()) << text;
    EXPECT_FALSE(Url::validated(text).has_value()) << text;
  }
}

// The flag is the expected verdict of isValid; each text here must parse whatever its flag says.
struct ValidityCase {
  std::string text;
  bool valid;
};

void PrintTo(const ValidityCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class UrlValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(UrlValidityTest, ChecksCharacterRules) {
  const auto& c = GetParam();
  auto parsed = Url::parse(c.text);
  ASSERT_TRUE(parsed.has_value()) << c.text;
  EXPECT_EQ(parsed->isValid(), c.valid) << c.text;
  // Since parse succeeded above, only the character rules can make validated come back empty.
  EXPECT_EQ(Url::validated(c.text).has_value(), c.valid) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, UrlValidityTest,
    ::testing::Values(
        ValidityCase{"/", true}, ValidityCase{"*", true}, ValidityCase{"", true},
        ValidityCase{"/a%20b", true}, ValidityCase{"/%aF", true}, ValidityCase{"/a%2", false},
        ValidityCase{"/a%", false}, ValidityCase{"/a%zz", false}, ValidityCase{"/a%2g", false},
        ValidityCase{"/caf\xc3\xa9", false}, ValidityCase{"/a\"b", false},
        ValidityCase{"/a b", false}, ValidityCase{"/a\tb", false}, ValidityCase{"/a<b>", false},
        ValidityCase{"/a\\b", false}, ValidityCase{"/-._~!$&'()*+,;=:@/", true},
        ValidityCase{"/?q=a/b?c:d@e", true}, ValidityCase{"/?a[b", false},
        ValidityCase{"/#f/?:@", true}, ValidityCase{"/#a#b", false}, ValidityCase{"/?%", false},
        ValidityCase{"/#%4", false}, ValidityCase{"a+b-c.d:x", true}, ValidityCase{"a_b:x", false},
        ValidityCase{"http://u:p:w@h/", true}, ValidityCase{"http://u%40x:p@h/", true},
        ValidityCase{"http://u/x@h/", true},  // the authority ends at "/", so "@h/" is path
        ValidityCase{"http://h%zz/", false}, ValidityCase{"http://h@@h2/", false},
        ValidityCase{"http://a%3:b@h/", false}, ValidityCase{"http://a:b%3@h/", false},
        ValidityCase{"http://[::1]/", true}, ValidityCase{"http://[127.0.0.1]/", true},
        ValidityCase{"http://[::g]/", false}, ValidityCase{"http://[::1/", false},
        ValidityCase{"http://[/", false}, ValidityCase{"http://[]/", true},
        ValidityCase{"http://h[1]/", false}));

// A path target is read by a pass of its own, and in place: it must come to what parse and
// isValid make of it, component by component, valid or not.
TEST(UrlValidated, PathTargetsAsTheGeneralReading) {
  for (const char* text :
       {"/", "/k1.txt", "/a/b/c.html", "/a?", "/a#", "/a?#", "/a?b#", "/?q=1&r=2", "/a?b?c",
        "/a#b?c", "/a?b#c?d", "/a#b#c", "/a?b#c#d", "/a%20b", "/a%2", "/a%", "/a%2?x", "/a%4#",
        "/a%zz", "/?%", "/?%4", "/?a%41", "/#%4", "/#%41", "/-._~!$&'()*+,;=:@/", "/?a[b",
        "/a b", "/a\tb", "/caf\xc3\xa9", "/a\"b", "/?q=a/b?c:d@e", "/#f/?:@", "/a:b@c",
        "//h/x", "//", "/./../x", "/%2F%2e%2E"}) {
    std::optional<Url> general = Url::parse(text);
    // An invalid result becomes an empty optional, the form in which validated reports it.
    if (general && !general->isValid()) general.reset();
    EXPECT_EQ(Url::validated(text), general) << text;
    // Made in place from a url holding the target as its path, to the same result.
    Url asHeld;
    // The whole target goes into the path, with any query and fragment still attached, and the
    // other fields keep their defaults.
    asHeld.path = text;
    // validate rewrites its argument, so the untouched url is kept for the comparison below.
    Url inPlace = asHeld;
    EXPECT_EQ(Url::validate(inPlace), general.has_value()) << text;
    // On success "/a?b#c" must end up as path "/a", query "b" and fragment "c". On failure the url
    // must be left as it was: "/a%2" stays whole in the path.
    EXPECT_EQ(inPlace, general.value_or(asHeld)) << text;
  }
}

}  // namespace
}  // namespace troupe::http
