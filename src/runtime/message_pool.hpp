#pragma once

#include <cstddef>

namespace troupe::runtime::detail {

// Each thread keeps the nodes its messages were made in for reuse, a bounded number of each size
// class, so that a busy worker makes and lets go of messages without reaching the heap. A node
// let go on another thread than the one that made it joins that thread's spares; past the bound
// it goes back to the heap, so no thread's spares grow with a burst.

/// A node of at least `size` bytes, aligned as the heap aligns.
void* takeNode(std::size_t size);
/// Gives back a node from takeNode(size).
void giveNode(void* node, std::size_t size);
/// Returns this thread's spare nodes to the heap.
void trimNodes();
/// Spare nodes this thread holds, of every size.
std::size_t spareNodes();

}  // namespace troupe::runtime::detail
