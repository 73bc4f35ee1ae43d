#pragma once

#include <cstddef>
#include <cstdint>

namespace troupe::runtime {

/// Asks the processor to bring every cache line of the `bytes` at `at` toward its cache, without
/// waiting: for state that is about to be read after a wait (a system call, other work) that the
/// fetch can overlap. Only a hint; the memory need not be valid.
inline void prefetch(const void* at, std::size_t bytes) {
  constexpr std::uintptr_t line = 64;
  auto from = reinterpret_cast<std::uintptr_t>(at) & ~(line - 1);
  auto end = reinterpret_cast<std::uintptr_t>(at) + bytes;
  // Every line the span touches, the partial ones at either end included.
  for (std::uintptr_t p = from; p < end; p += line) {
    __builtin_prefetch(reinterpret_cast<const void*>(p));
  }
}

}  // namespace troupe::runtime
