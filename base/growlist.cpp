#include "base/growlist.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace base::mem {
namespace {

constinit std::atomic<BlockObserver> g_observer{nullptr};

// Mappings grow in whole huge pages, so that no page of one is a small
// page for want of room.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

void tell(std::size_t bytes) noexcept {
  if (const BlockObserver observer = g_observer.load(std::memory_order_relaxed)) observer(bytes);
}

void* map_block(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only advice: where the system has no huge pages the block works as it is.
  ::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

}  // namespace

BlockObserver set_block_observer(BlockObserver observer) noexcept {
  return g_observer.exchange(observer, std::memory_order_relaxed);
}

std::pair<void*, std::size_t> grow_block(void* block, std::size_t old_bytes, std::size_t bytes) {
  if (bytes < kMappedBlock) {
    void* p = std::realloc(block, bytes);
    if (!p) throw std::bad_alloc();
    tell(bytes);
    return {p, bytes};
  }
  bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p;
  if (old_bytes >= kMappedBlock) {
    // The pages move, not their bytes; the advice goes with the mapping.
    p = ::mremap(block, old_bytes, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
  } else {
    p = map_block(bytes);
    if (block) {
      std::memcpy(p, block, old_bytes);
      std::free(block);
    }
  }
  tell(bytes);
  return {p, bytes};
}

void free_block(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  if (bytes >= kMappedBlock) {
    ::munmap(block, bytes);
  } else {
    std::free(block);
  }
}

}  // namespace base::mem
