#pragma once

#include <cstdint>
#include <memory>

#include "app/body_encoder.hpp"
#include "app/web/accept_encoding.hpp"

namespace troupe::app::web {

/// Compresses a body on its way to the connection, in brotli or gzip, at this server's levels.
/// Holds the coder's state, a bounded window, for one body; owned by that body.
class Compressor : public BodyEncoder {
 public:
  /// Brotli's quality and window (as a power of two) for text sent on the fly.
  static constexpr int brotliQuality = 6;
  static constexpr int brotliWindowBits = 18;
  /// zlib's level for gzip sent on the fly.
  static constexpr int gzipLevel = 5;
  /// Bytes of coded output gathered into one body piece.
  static constexpr std::size_t outputPiece = 16384;

  /// A compressor for `coding` (brotli or gzip) of a body of about `sizeHint` bytes; nothing
  /// for identity or when the coder cannot be set up.
  static std::unique_ptr<Compressor> make(ContentCoding coding, std::uint64_t sizeHint);
};

}  // namespace troupe::app::web
