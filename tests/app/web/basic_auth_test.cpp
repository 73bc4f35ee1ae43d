/*
 * Checks Basic credentials against accounts given as one user:password pair or as a file of crypt
 * hashes. A refused pair gives an empty result, while a refused file gives a message in place of
 * the BasicAuth. Most header values are built by the basic helper, and the file tests write their
 * accounts into a temporary directory.
 */
#include "app/web/basic_auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>

#include "support/temp_dir.hpp"

namespace troupe::app::web {
namespace {

// Each account's password is "pa:ss"; the hashes were made by mkpasswd and htpasswd -B.
constexpr const char* accounts =
    "# accounts\n"
    "six:$6$abcdefgh12345678$/Rh/XYl1uQpspTf8owMRHwfsziRwJEY/f5ihMnez5P/yhi/UF5BRfQynm59d0zrjQvtLYsoR6Ck70Ow5sEVwp/\n"
    "\n"
    "five:$5$abcdefgh12345678$Hlw5o8kKLw2l4/euajK/Gf1xZtUridD1CB01Phgjmo4\r\n"
    "yes:$y$j9T$/oi6FMnu.ziPHnQxYe5U2/$xiZXcKwfi5p4CrU4iXtA5YRN1/C.RR.aFuuisoIq/.5\n"
    "bee:$2y$05$TUmc1d74KOH6g5IhvkmTpe9p28ddAaPIT90SwGDyzIXXG0TOTTNUm\n";

// Encodes three bytes at a time as four 6-bit indexes into the alphabet. A full group such as
// "ann" becomes YW5u; a last group of one byte gives two characters and "==", one of two bytes
// three characters and "=".
std::string basic(const std::string& credentials) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < credentials.size(); i += 3) {
    // The cast to unsigned char keeps a byte above 127 from being sign-extended into the upper
    // bits.
    std::uint32_t bits = static_cast<unsigned char>(credentials[i]) << 16;
    if (i + 1 < credentials.size()) bits |= static_cast<unsigned char>(credentials[i + 1]) << 8;
    if (i + 2 < credentials.size()) bits |= static_cast<unsigned char>(credentials[i + 2]);
    out += alphabet[bits >> 18 & 63];
    out += alphabet[bits >> 12 & 63];
    out += i + 1 < credentials.size() ? alphabet[bits >> 6 & 63] : '=';
    out += i + 2 < credentials.size() ? alphabet[bits & 63] : '=';
  }
  return "Basic " + out;
}

TEST(BasicAuth, CommandLineAccountAdmitsItsCredentialsOnly) {
  // The first colon ends the user name, so the password here is "pa:ss".
  auto auth = BasicAuth::fromPair("ann:pa:ss");
  ASSERT_TRUE(auth);
  // The scheme matches in any case and may be followed by several spaces. substr(6) drops the six
  // characters of "Basic " so that a row can put another scheme in front.
  const std::pair<std::string, bool> cases[] = {
      {basic("ann:pa:ss"), true},
      {"basic " + basic("ann:pa:ss").substr(6), true},
      {"BASIC   " + basic("ann:pa:ss").substr(6) + " ", true},
      {basic("ann:pa:s"), false},
      {basic("ann:pa:ss:"), false},
      {basic("Ann:pa:ss"), false},
      {basic("bob:pa:ss"), false},
      {basic("ann"), false},
      {basic(":pa:ss"), false},
      {"Basic YW5uOnBhOnNz=", false},   // not base64 any more
      {"Basic YW5u%3ApaOnNz", false},
      {"Bearer " + basic("ann:pa:ss").substr(6), false},
      {"Basic", false},
      {"", false},
  };
  for (const auto& [value, admitted] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(auth->admits(value), admitted);
    // Asked again, when it may be remembered, the answer is the same.
    EXPECT_EQ(auth->admits(value), admitted);
  }
  // A pair needs a colon and a user name before it.
  for (const char* malformed : {"ann", ":pw", ""}) EXPECT_FALSE(BasicAuth::fromPair(malformed));
}

TEST(BasicAuth, FileAccountsCheckedThroughCrypt) {
  testing::TempDir dir;
  // The text includes a comment, a blank line and a line ending in CR LF, and all four accounts
  // must still be found.
  ASSERT_TRUE(dir.write("accounts", accounts));
  auto read = BasicAuth::fromFile(dir.at("accounts"));
  // The streamed message is evaluated only when the assertion fails, so std::get does not throw
  // when the file was accepted.
  ASSERT_TRUE(std::holds_alternative<BasicAuth>(read)) << std::get<std::string>(read);
  const BasicAuth& auth = std::get<BasicAuth>(read);
  for (const std::string user : {"six", "five", "yes", "bee"}) {
    SCOPED_TRACE(user);
    EXPECT_TRUE(auth.admits(basic(user + ":pa:ss")));
    // Asked just after the right password was admitted: a remembered success must not cover a
    // password that differs in one letter's case.
    EXPECT_FALSE(auth.admits(basic(user + ":pa:sS")));
    EXPECT_FALSE(auth.admits(basic(user + ":")));
  }
  EXPECT_FALSE(auth.admits(basic("nobody:pa:ss")));
  EXPECT_FALSE(auth.admits(basic("# accounts:pa:ss")));

  // Another set of accounts never takes what this one has admitted.
  auto other = BasicAuth::fromPair("six:other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->admits(basic("six:pa:ss")));
}

TEST(BasicAuth, FilesThatNameNoUsableAccountAreRefusedWithoutTheirText) {
  testing::TempDir dir;
  // One bad line refuses the whole file, even after a good one, as the second case shows. Lines
  // are counted from 1. The word hunter2 marks file text that the message must not repeat.
  const std::pair<std::string, std::string> cases[] = {
      {"ann:hunter2\n", "line 1 is not user:hash"},
      {"bee:$2y$05$TUmc1d74KOH6g5IhvkmTpe9p28ddAaPIT90SwGDyzIXXG0TOTTNUm\nhunter2\n",
       "line 2 is not user:hash"},
      {":$5$abcdefgh12345678$Hlw5o8kKLw2l4/euajK/Gf1xZtUridD1CB01Phgjmo4\n", "line 1"},
      {"ann:$1$hunter2$\n", "line 1"},  // MD5 crypt is not taken
      {"# only a comment\n\n", "names no account"},
  };
  for (const auto& [text, says] : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(dir.write("accounts", text));
    auto read = BasicAuth::fromFile(dir.at("accounts"));
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_NE(std::get<std::string>(read).find(says), std::string::npos)
        << std::get<std::string>(read);
    EXPECT_EQ(std::get<std::string>(read).find("hunter2"), std::string::npos);
  }
  auto missing = BasicAuth::fromFile(dir.at("none"));
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_NE(std::get<std::string>(missing).find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace troupe::app::web
