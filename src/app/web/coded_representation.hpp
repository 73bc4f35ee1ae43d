#pragma once

#include <memory>
#include <string_view>

#include "app/resolved_target.hpp"
#include "app/web/accept_encoding.hpp"
#include "app/web/open_file_cache.hpp"
#include "files/file.hpp"
#include "http/http_message.hpp"

namespace troupe::app::web {

/// Which form of a file answers a request: the file itself, a precompressed sibling beside it
/// (name.br, name.gz), or the file compressed as it is sent; and what the answer must say about
/// that choice.
struct CodedRepresentation {
  /// Text smaller than this is sent as it is: coding it would save less than it costs.
  static constexpr std::uint64_t compressAbove = 1024;

  ContentCoding coding = ContentCoding::Identity;
  std::unique_ptr<files::File> sibling;  // the precompressed file to send in the file's place
  bool onTheFly = false;                 // the file itself, compressed in `coding` as it is sent
  bool vary = false;                     // the answer depends on Accept-Encoding and says so
  bool acceptable = true;                // false: the client takes no form there is (identity;q=0)

  /// The form of `file` (named `rel` in the served directory, of content type `type`) that
  /// answers `request`. `compress` allows coding text types on the fly; that happens only for
  /// a whole body over HTTP/1.1 (chunked), never for a range. Siblings are looked up in
  /// `cache` when one is given (which `file` came from), else opened.
  static CodedRepresentation choose(const http::HttpMessage& request, std::string_view rel,
                                    const files::File& file, std::string_view type, bool compress,
                                    OpenFileCache* cache = nullptr);
};

}  // namespace troupe::app::web
