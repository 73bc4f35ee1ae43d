#pragma once

#include <cstdint>

namespace troupe::files {

/// The operations a ScopedPath permits, as a set of bits.
struct PathCaps {
  static constexpr std::uint32_t Lookup = 0x10;  // derive paths from it; look names up inside
  static constexpr std::uint32_t Read = 0x40;    // open it as a Directory or File; list it
  static constexpr std::uint32_t Stat = 0x400;   // ask FileInfo about it; look names up inside

  std::uint32_t bits = 0;

  /// Every permission.
  static constexpr PathCaps all() { return {0xFFFFFFFFu}; }

  /// True when every bit of `wanted` is held.
  constexpr bool has(std::uint32_t wanted) const { return (bits & wanted) == wanted; }

  /// The permissions both sets hold.
  constexpr PathCaps operator&(PathCaps other) const { return {bits & other.bits}; }

  friend constexpr bool operator==(PathCaps, PathCaps) = default;
};

}  // namespace troupe::files
