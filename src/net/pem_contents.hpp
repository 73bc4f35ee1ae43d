#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace troupe::net {

/// What a file meant as PEM holds, as far as a start-up message needs it: the label of each
/// "-----BEGIN label-----" line and whether a key among them is protected by a passphrase. It
/// lets a refusal say what was found where something else was expected.
struct PemContents {
  std::vector<std::string> labels;  // in the order found: "CERTIFICATE", "PRIVATE KEY", ...
  bool encrypted = false;  // "ENCRYPTED PRIVATE KEY", or a key with "Proc-Type: 4,ENCRYPTED"

  /// The blocks of `text`; none when it is not PEM at all.
  static PemContents of(std::string_view text);

  /// True when a block is a certificate ("CERTIFICATE", "TRUSTED CERTIFICATE", "X509 ...").
  bool hasCertificate() const;
  /// True when a block is a private key of any kind ("PRIVATE KEY", "EC PRIVATE KEY", ...).
  bool hasPrivateKey() const;
  /// How a message names what was found: "a private key", "a certificate", "no PEM block".
  std::string found() const;
};

}  // namespace troupe::net
