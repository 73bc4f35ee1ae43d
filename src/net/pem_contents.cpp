/*
 * Scans text line by line for PEM block headers and collects their labels, without decoding or
 * checking what the blocks contain. The scan also notes whether a key is encrypted, either from
 * the label or from a header line inside the key's block. The queries then work on the collected
 * labels alone, and found turns them into a phrase for a message.
 */
#include "net/pem_contents.hpp"

#include <algorithm>

namespace troupe::net {

namespace {

constexpr std::string_view begin = "-----BEGIN ";
constexpr std::string_view dashes = "-----";

bool isCertificate(std::string_view label) {
  return label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE";
}

bool isPrivateKey(std::string_view label) {
  return label.ends_with("PRIVATE KEY");
}

}  // namespace

PemContents PemContents::of(std::string_view text) {
  PemContents contents;
  bool inKey = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    // With CRLF line ends the carriage return would otherwise hide the closing dashes.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(begin) && line.ends_with(dashes) &&
        line.size() >= begin.size() + dashes.size()) {
      // "-----BEGIN CERTIFICATE-----" has 27 characters; less 11 in front and 5 behind, the 11 of
      // the label remain.
      std::string_view label =
          line.substr(begin.size(), line.size() - begin.size() - dashes.size());
      contents.labels.emplace_back(label);
      // Set afresh by each header, so a key block without an END line does not run on into the
      // next block.
      inKey = isPrivateKey(label);
      if (label == "ENCRYPTED PRIVATE KEY") contents.encrypted = true;
      continue;
    }
    // The older key format marks encryption with a header inside the block.
    if (inKey && line.starts_with("Proc-Type:") && line.find("ENCRYPTED") != line.npos) {
      contents.encrypted = true;
    }
    if (line.starts_with("-----END ")) inKey = false;
  }
  return contents;
}

bool PemContents::hasCertificate() const {
  return std::any_of(labels.begin(), labels.end(), [](const auto& l) { return isCertificate(l); });
}

bool PemContents::hasPrivateKey() const {
  return std::any_of(labels.begin(), labels.end(), [](const auto& l) { return isPrivateKey(l); });
}

std::string PemContents::found() const {
  if (labels.empty()) return "no PEM block (no \"-----BEGIN\" line)";
  // Keys are tested first, so a file with both a key and a certificate is reported as a key.
  if (hasPrivateKey()) {
    return encrypted ? "a private key protected by a passphrase" : "a private key";
  }
  if (hasCertificate()) return "a certificate";
  return "a \"" + labels.front() + "\" block";
}

}  // namespace troupe::net
