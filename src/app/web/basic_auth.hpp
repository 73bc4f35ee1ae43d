#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace troupe::app::web {

/// The accounts whose Basic credentials a request must carry: one name and password from the
/// command line, or names with crypt(3) hashes read from a file. Immutable once made, and
/// shared by every session; no password is kept as given, only its digest.
class BasicAuth {
 public:
  /// The challenge a refused request is answered with.
  static constexpr std::string_view challenge = "Basic realm=\"troupe\"";

  /// One account from "USER:PASSWORD"; nothing when there is no colon or no name.
  static std::optional<BasicAuth> fromPair(std::string_view userColonPassword);

  /// The accounts of a file of "user:hash" lines (blank lines and lines starting with "#"
  /// skipped), each hash one crypt(3) takes: "$2y$" (and "$2a$", "$2b$"), "$y$", "$6$" or "$5$".
  /// The text of what is wrong when the file cannot be read, a line is not of that form, or it
  /// names no account.
  static std::variant<BasicAuth, std::string> fromFile(const std::string& path);

  /// Whether `authorization`, an Authorization field's value, holds Basic credentials that
  /// match an account. A value this thread has admitted lately is admitted again at once;
  /// any other costs a hash of the password (from a file, with that hash's own work factor).
  bool admits(std::string_view authorization) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Account {
    Digest user;         // the name's digest, so every name is compared in the same time
    std::string hash;    // a crypt(3) hash, or empty for a password given on the command line
    Digest password{};   // that password's digest, when `hash` is empty
  };

  BasicAuth();
  bool matches(const Account& account, std::string_view password) const;
  bool checks(std::string_view authorization) const;

  std::uint64_t id_;  // tells this set of accounts from any other in the admitted values seen
  std::vector<Account> accounts_;
};

}  // namespace troupe::app::web
