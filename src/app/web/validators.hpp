#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/file.hpp"
#include "http/http_message.hpp"

namespace troupe::app::web {

/// A file's validators, a strong entity tag and its modification time, and what a request's
/// conditional fields (If-None-Match, If-Modified-Since, If-Range) make of them.
struct Validators {
  std::string tag;            // quoted; changes with the file's size, modification time or inode
  std::int64_t modified = 0;  // seconds since the epoch, as Last-Modified states it

  /// The validators of the opened `file`.
  static Validators of(const files::File& file);

  /// Whether `request` may be answered 304: If-None-Match, when present, decides alone (any
  /// listed tag compared weakly, or "*"); else If-Modified-Since not older than `modified`.
  bool unchanged(const http::HttpMessage& request) const;

  /// Whether a Range in `request` applies: no If-Range, or one that names this very
  /// representation: its strong tag, or a date equal to `modified` that is strong (at least a
  /// second older than the current time).
  bool rangeApplies(const http::HttpMessage& request) const;
};

/// `text` without the spaces and tabs around it.
std::string_view trimmed(std::string_view text);

}  // namespace troupe::app::web
