#pragma once

#include <cstddef>
#include <new>

namespace troupe::runtime {

namespace detail {

// Each thread keeps the nodes its messages and buffers were made in for reuse, a bounded number
// of each size class, so that a busy worker makes and lets go of them without reaching the heap.
// A node let go on another thread than the one that made it joins that thread's spares; past the
// bound it goes back to the heap, so no thread's spares grow with a burst, and a loop that has
// gone quiet gives them all back (trimSpares).

/// A node of at least `size` bytes, aligned as the heap aligns.
void* takeNode(std::size_t size);
/// Gives back a node from takeNode(size).
void giveNode(void* node, std::size_t size);
/// Spare nodes this thread holds, of every size.
std::size_t spareNodes();

/// Registers, once per thread, a function that returns this thread's spares of another kind
/// (Fifo storage) to the heap; trimSpares calls it.
void addSpareTrimmer(void (*trim)());
/// A spare of another kind has been kept: holdsSpares holds until the next trim.
void noteSpare();

}  // namespace detail

/// Returns this thread's spare nodes and storage to the heap.
void trimSpares();
/// True when this thread has kept any spares since it last trimmed them.
bool holdsSpares();

/// Base of the types the hot path makes and lets go of for every request (handlers, open files):
/// `new` takes their memory from the calling thread's node pool rather than the heap. A type
/// deleted through a base needs a virtual destructor, so that its own size is given back.
struct PoolAllocated {
  static void* operator new(std::size_t size) { return detail::takeNode(size); }
  static void operator delete(void* node, std::size_t size) { detail::giveNode(node, size); }
};

/// An allocator that takes its memory from the calling thread's node pool: for what the hot path
/// makes per request (receive buffers), so that it costs no heap allocation once warmed up.
template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(detail::takeNode(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { detail::giveNode(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const {
    return true;
  }
};

}  // namespace troupe::runtime
