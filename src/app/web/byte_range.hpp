#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace troupe::app::web {

/// What a Range header asks of a representation of a known size.
struct ByteRange {
  enum class Kind {
    Whole,          // no usable single range (absent, not bytes, malformed, or several): all of it
    Part,           // one satisfiable range: `first` and `length`
    Unsatisfiable,  // one range that selects nothing of it
  };

  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;

  /// The range `value` (a Range header: "bytes=a-b", "bytes=a-" or "bytes=-n") selects of
  /// `size` bytes. A last position past the end is cut to the end; several ranges, and any
  /// text not of that form, ask for the whole.
  static ByteRange parse(std::string_view value, std::uint64_t size);

  /// The bytes of `size` that one range ("a-b", "a-" or "-n", without the unit) selects:
  /// Whole when it is not of that form.
  static ByteRange parseOne(std::string_view range, std::uint64_t size);
};

}  // namespace troupe::app::web
