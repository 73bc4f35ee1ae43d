#pragma once

// A throwaway TLS identity for tests: a self-signed certificate for localhost and 127.0.0.1 and
// its key, made with the openssl command in a temporary directory that goes with the object,
// plus a second key that does not belong to the certificate.

#include <cstdlib>
#include <string>

#include "support/temp_dir.hpp"

namespace troupe::testing {

/// A self-signed certificate, its key and an unrelated key, as PEM files in a temporary directory.
class TlsMaterial {
 public:
  TlsMaterial() {
    if (dir_.path().empty()) return;
    std::string makeCertificate =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
        " -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        key() + " -out " + certificate() + quiet;
    std::string other =
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + otherKey() +
        quiet;
    made_ = std::system(makeCertificate.c_str()) == 0 && std::system(other.c_str()) == 0;
  }

  /// True when the openssl command made every file.
  bool made() const { return made_; }
  std::string certificate() const { return dir_.at("cert.pem"); }
  std::string key() const { return dir_.at("key.pem"); }
  /// A valid key that is not the certificate's.
  std::string otherKey() const { return dir_.at("other-key.pem"); }
  /// The directory holding the files, for further ones a test writes.
  const TempDir& dir() const { return dir_; }

 private:
  static constexpr const char* quiet = " >/dev/null 2>&1";

  TempDir dir_{"troupe-tls"};
  bool made_ = false;
};

}  // namespace troupe::testing
