#include "runtime/message_pool.hpp"

#include <cstdint>
#include <new>

namespace troupe::runtime::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under the sanitizers every node comes from the heap, so that a message used after it ran is
// caught rather than hidden in a reused node.
constexpr bool pooled = false;
#else
constexpr bool pooled = true;
#endif

// Size classes of 64, 128, 256 and 512 bytes; larger nodes always use the heap.
constexpr std::size_t classCount = 4;
constexpr std::size_t smallest = 64;
// Spares kept per class: enough for the messages a busy worker has queued at once.
constexpr std::size_t maxSpares = 256;

struct FreeNode {
  FreeNode* next;
};

int classOf(std::size_t size) {
  if (size <= 64) return 0;
  if (size <= 128) return 1;
  if (size <= 256) return 2;
  if (size <= 512) return 3;
  return -1;
}

struct Spares {
  FreeNode* lists[classCount] = {};
  std::size_t counts[classCount] = {};

  ~Spares() { trim(); }
  void trim() {
    for (std::size_t c = 0; c < classCount; ++c) {
      while (lists[c] != nullptr) {
        FreeNode* node = lists[c];
        lists[c] = node->next;
        ::operator delete(node);
      }
      counts[c] = 0;
    }
  }
};

thread_local Spares spares;

}  // namespace

void* takeNode(std::size_t size) {
  int c = pooled ? classOf(size) : -1;
  if (c < 0) return ::operator new(size);
  FreeNode* node = spares.lists[c];
  if (node == nullptr) return ::operator new(smallest << c);
  spares.lists[c] = node->next;
  --spares.counts[c];
  return node;
}

void giveNode(void* node, std::size_t size) {
  int c = pooled ? classOf(size) : -1;
  if (c < 0 || spares.counts[c] >= maxSpares) {
    ::operator delete(node);
    return;
  }
  auto* free = static_cast<FreeNode*>(node);
  free->next = spares.lists[c];
  spares.lists[c] = free;
  ++spares.counts[c];
}

void trimNodes() {
  spares.trim();
}

std::size_t spareNodes() {
  std::size_t total = 0;
  for (std::size_t count : spares.counts) total += count;
  return total;
}

}  // namespace troupe::runtime::detail
