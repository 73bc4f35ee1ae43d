#include "runtime/message_pool.hpp"

#include <bit>
#include <cstdint>
#include <new>
#include <vector>

namespace troupe::runtime {

namespace detail {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under the sanitizers every node comes from the heap, so that a message or buffer used after it
// was let go is caught rather than hidden in a reused node.
constexpr bool pooled = false;
#else
constexpr bool pooled = true;
#endif

// Size classes from 64 bytes to 32 KiB, each twice the last; larger nodes always use the heap.
constexpr std::size_t classCount = 10;
constexpr std::size_t smallest = 64;
// Spares kept per class: up to 256 nodes, and no more than 256 KiB of the larger ones.
constexpr std::size_t maxSpares = 256;
constexpr std::size_t maxSpareBytes = 256 * 1024;

struct FreeNode {
  FreeNode* next;
};

// Taken and given for every message: found from the size's highest bit, not by a search.
int classOf(std::size_t size) {
  if (size > (smallest << (classCount - 1))) return -1;
  if (size <= smallest) return 0;
  return std::bit_width(size - 1) - std::bit_width(smallest - 1);
}

constexpr std::size_t capOf(int c) {
  std::size_t byBytes = maxSpareBytes / (smallest << c);
  return byBytes < maxSpares ? byBytes : maxSpares;
}

struct Spares {
  FreeNode* lists[classCount] = {};
  std::size_t counts[classCount] = {};
  std::vector<void (*)()> trimmers;
  bool kept = false;  // a spare was kept since the last trim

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
  if (c < 0 || spares.counts[c] >= capOf(c)) {
    ::operator delete(node);
    return;
  }
  auto* free = static_cast<FreeNode*>(node);
  free->next = spares.lists[c];
  spares.lists[c] = free;
  ++spares.counts[c];
  spares.kept = true;
}

std::size_t spareNodes() {
  std::size_t total = 0;
  for (std::size_t count : spares.counts) total += count;
  return total;
}

void addSpareTrimmer(void (*trim)()) {
  spares.trimmers.push_back(trim);
}

void noteSpare() {
  spares.kept = true;
}

}  // namespace detail

void trimSpares() {
  detail::spares.trim();
  for (void (*trim)() : detail::spares.trimmers) trim();
  detail::spares.kept = false;
}

bool holdsSpares() {
  return detail::spares.kept;
}

}  // namespace troupe::runtime
