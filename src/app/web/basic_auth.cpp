#include "app/web/basic_auth.hpp"

#include "http/base64.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <memory>

namespace troupe::app::web {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest digestOf(std::string_view text) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

bool sameDigest(const Digest& a, const Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "Basic TOKEN" with the scheme in any letter case: the decoded "user:password". The password
// is everything after the first colon, colons included.
std::optional<std::string> basicCredentials(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  constexpr std::string_view scheme = "basic";
  if (value.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
  }
  value.remove_prefix(scheme.size());
  if (value.front() != ' ') return std::nullopt;
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  auto decoded = http::decodeBase64(value, http::Base64Form::Padded);
  if (!decoded || decoded->find(':') == std::string::npos) return std::nullopt;
  return decoded;
}

bool knownHash(std::string_view hash) {
  for (std::string_view prefix : {"$2y$", "$2a$", "$2b$", "$y$", "$6$", "$5$"}) {
    if (hash.starts_with(prefix)) return true;
  }
  return false;
}

std::atomic<std::uint64_t> lastId{0};

}  // namespace

BasicAuth::BasicAuth() : id_(++lastId) {}

std::optional<BasicAuth> BasicAuth::fromPair(std::string_view userColonPassword) {
  std::size_t colon = userColonPassword.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  BasicAuth auth;
  Account account{digestOf(userColonPassword.substr(0, colon)), {},
                  digestOf(userColonPassword.substr(colon + 1))};
  auth.accounts_.push_back(std::move(account));
  return auth;
}

std::variant<BasicAuth, std::string> BasicAuth::fromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read the account file " + path;
  BasicAuth auth;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    std::size_t colon = line.find(':');
    std::string_view hash =
        colon == std::string::npos ? std::string_view() : std::string_view(line).substr(colon + 1);
    // A line of the file is never repeated back: it may hold a password by mistake.
    if (colon == 0 || !knownHash(hash)) {
      return path + " line " + std::to_string(number) +
             " is not user:hash with a $2y$, $y$, $6$ or $5$ hash";
    }
    auth.accounts_.push_back(
        Account{digestOf(std::string_view(line).substr(0, colon)), std::string(hash), {}});
  }
  if (auth.accounts_.empty()) return path + " names no account";
  return auth;
}

bool BasicAuth::matches(const Account& account, std::string_view password) const {
  if (account.hash.empty()) return sameDigest(account.password, digestOf(password));
  // The hashing state is large and reused; each worker thread keeps its own.
  thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  std::string secret(password);
  const char* hashed = crypt_rn(secret.c_str(), account.hash.c_str(), data.get(), sizeof *data);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (hashed == nullptr) return false;
  std::string_view made(hashed);
  return made.size() == account.hash.size() &&
         CRYPTO_memcmp(made.data(), account.hash.data(), made.size()) == 0;
}

bool BasicAuth::checks(std::string_view authorization) const {
  auto credentials = basicCredentials(authorization);
  if (!credentials || accounts_.empty()) return false;
  std::string_view text = *credentials;
  std::size_t colon = text.find(':');
  Digest user = digestOf(text.substr(0, colon));
  const Account* found = nullptr;
  // Every name is compared, so the time taken does not tell which one matched.
  for (const Account& account : accounts_) {
    if (sameDigest(account.user, user) && found == nullptr) found = &account;
  }
  // An unknown name costs a password check too, so it cannot be told from a wrong password by
  // the time the answer takes.
  bool passwordMatches = matches(found ? *found : accounts_.front(), text.substr(colon + 1));
  OPENSSL_cleanse(credentials->data(), credentials->size());
  return found != nullptr && passwordMatches;
}

bool BasicAuth::admits(std::string_view authorization) const {
  // A browser sends the same value with every request, and a work factor that is fine once
  // would be paid for every image of a page: values admitted lately are remembered, on each
  // worker thread for itself, by their digest only.
  struct Seen {
    std::uint64_t id = 0;
    Digest value{};
  };
  constexpr std::size_t remembered = 8;
  thread_local std::array<Seen, remembered> seen{};
  thread_local std::size_t next = 0;
  Digest value = digestOf(authorization);
  for (const Seen& s : seen) {
    if (s.id == id_ && sameDigest(s.value, value)) return true;
  }
  if (!checks(authorization)) return false;
  seen[next] = Seen{id_, value};
  next = (next + 1) % remembered;
  return true;
}

}  // namespace troupe::app::web
