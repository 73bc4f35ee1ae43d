/*
 * Checks how PemContents::of classifies the text of a certificate or key file, and the phrase
 * found() gives for it. A helper builds small PEM blocks, and one loop compares the flags and the
 * phrase for each row of a table. The built blocks share one payload, so the differences between
 * them can only come from labels and headers.
 */
#include "net/pem_contents.hpp"

#include <gtest/gtest.h>

#include <string>

namespace troupe::net {
namespace {

// The headers must bring their own line ends, or they would run into the payload line.
std::string block(const std::string& label, const std::string& headers = "") {
  return "-----BEGIN " + label + "-----\n" + headers + "TUlJQ2Vq\n-----END " + label + "-----\n";
}

// What start-up says it found in a file given as a certificate or a key.
TEST(PemContentsTest, TellsCertificatesKeysAndPassphrasesApart) {
  struct Case {
    const char* name;
    std::string text;
    bool certificate, key, encrypted;
    std::string found;
  };
  // With both kinds present, found() names the key. "CERTIFICATE REQUEST" shows that a label has
  // to match whole, not by its beginning; found() then quotes the label.
  const Case cases[] = {
      {"chain", block("CERTIFICATE") + block("CERTIFICATE"), true, false, false, "a certificate"},
      {"key", block("PRIVATE KEY"), false, true, false, "a private key"},
      {"older key format", block("EC PRIVATE KEY"), false, true, false, "a private key"},
      {"certificate and key in one", block("CERTIFICATE") + block("RSA PRIVATE KEY"), true, true,
       false, "a private key"},
      {"passphrase", block("ENCRYPTED PRIVATE KEY"), false, true, true,
       "a private key protected by a passphrase"},
      {"passphrase, older format",
       block("RSA PRIVATE KEY", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\n"), false,
       true, true, "a private key protected by a passphrase"},
      // Only a header inside a key's block marks it: the same words in a certificate do not.
      {"header outside a key", block("CERTIFICATE", "Proc-Type: 4,ENCRYPTED\n"), true, false, false,
       "a certificate"},
      {"line ends of another system",
       "-----BEGIN CERTIFICATE-----\r\nTUlJ\r\n-----END CERTIFICATE-----\r\n", true, false, false,
       "a certificate"},
      {"a request, no certificate", block("CERTIFICATE REQUEST"), false, false, false,
       "a \"CERTIFICATE REQUEST\" block"},
      {"not PEM", std::string("\x30\x82\x01\x0a", 4), false, false, false,
       "no PEM block (no \"-----BEGIN\" line)"},
      {"empty", "", false, false, false, "no PEM block (no \"-----BEGIN\" line)"},
  };
  for (const auto& c : cases) {
    // The rows share one test, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    PemContents contents = PemContents::of(c.text);
    EXPECT_EQ(contents.hasCertificate(), c.certificate);
    EXPECT_EQ(contents.hasPrivateKey(), c.key);
    EXPECT_EQ(contents.encrypted, c.encrypted);
    EXPECT_EQ(contents.found(), c.found);
  }
}

}  // namespace
}  // namespace troupe::net
