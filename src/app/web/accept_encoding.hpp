#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace troupe::app::web {

/// The content codings the web handler can send a body in.
enum class ContentCoding { Identity, Brotli, Gzip };

/// The Content-Encoding token of `coding`; empty for identity.
std::string_view codingToken(ContentCoding coding);

/// What an Accept-Encoding header says a client takes: a weight from 0 to 1000 for each coding
/// this server can send.
class AcceptEncoding {
 public:
  /// The weights `header` gives; with no header at all the client is sent no coding but
  /// identity, as most clients that omit it cannot decode one.
  static AcceptEncoding parse(std::optional<std::string_view> header);

  /// The weight of `coding`, 0 when it is not acceptable.
  std::uint16_t weight(ContentCoding coding) const;

  /// The acceptable coding of most weight among identity and those offered, the smaller form
  /// winning a tie; nothing when the client takes none of them.
  std::optional<ContentCoding> choose(bool brotliOffered, bool gzipOffered) const;

 private:
  std::uint16_t brotli_ = 0;
  std::uint16_t gzip_ = 0;
  std::uint16_t identity_ = 1000;
};

}  // namespace troupe::app::web
