#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/file_body.hpp"
#include "app/web/byte_range.hpp"

namespace troupe::app::web {

/// The body of a 206 answer to several ranges: a multipart/byteranges body laid out as runs of
/// the file, each led by its part's head, with its whole length known before anything is sent.
struct MultipartRanges {
  std::string contentType;   // "multipart/byteranges; boundary=..."
  std::vector<BodyRun> runs;  // one per part, then the closing delimiter alone
  std::uint64_t length = 0;   // of the whole body

  /// The body for `parts` of a representation of `size` bytes of type `partType`, its parts
  /// divided by `boundary`.
  static MultipartRanges make(std::span<const ByteRange> parts, std::string_view partType,
                              std::uint64_t size, std::string_view boundary);

  /// A boundary for one answer: random, so no file's bytes are likely to hold it.
  static std::string newBoundary();
};

}  // namespace troupe::app::web
