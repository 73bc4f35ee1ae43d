#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/web/byte_range.hpp"

namespace troupe::app::web {

/// What a Range header of one or several ranges asks of a representation of a known size:
/// the ranges to send, in ascending order, with overlapping and adjacent ones merged.
struct RangeSet {
  enum class Kind {
    Whole,          // no usable ranges, too many, or so much of it that all of it is sent
    Parts,          // `parts`: one or more satisfiable ranges, none touching another
    Unsatisfiable,  // every range selects nothing of it
  };

  /// The most ranges one request may ask for; more are answered with the whole.
  static constexpr std::size_t mostRanges = 16;

  Kind kind = Kind::Whole;
  std::vector<ByteRange> parts;

  /// The ranges `value` (a Range header) selects of `size` bytes. Any range not of the form of
  /// a range, or more than mostRanges of them, asks for the whole; ranges that select nothing
  /// are left out. Several parts that together cover more than half of the size give the whole
  /// too, which is then the cheaper answer.
  static RangeSet parse(std::string_view value, std::uint64_t size);
};

}  // namespace troupe::app::web
