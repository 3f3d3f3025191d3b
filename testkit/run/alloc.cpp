#include "testkit/run/alloc.hpp"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/growlist.hpp"

// The allocating code lies in a section of its own, so that a stack taken
// inside it can leave out its frames by address, whatever the compiler
// inlined; the linker marks the section's bounds with the symbols
// __start_<section> and __stop_<section>, here given names of our own.
#define TESTKIT_ALLOC_CODE [[gnu::section("testkit_alloc_code")]]
extern const char kAllocCodeBegin[] __asm__("__start_testkit_alloc_code");
extern const char kAllocCodeEnd[] __asm__("__stop_testkit_alloc_code");

namespace testkit::detail {
namespace {

constinit std::atomic<std::uint64_t> g_allocs{0};
constinit std::atomic<std::uint64_t> g_bytes{0};

// --- sampling -------------------------------------------------------------------

// 0 while sampling is off.
constinit std::atomic<std::uint64_t> g_rate{0};

constexpr std::size_t kTableSize = 4096;    // a power of two
constexpr std::size_t kLiveSize = 1 << 16;  // a power of two

// A sampled block still alive, and the site it counts for.
struct LiveBlock {
  const void* p = nullptr;  // null: a free slot
  std::uint32_t site = 0;   // index into Table::sites
  std::uint64_t size = 0;
  double weight = 0;
};

struct Table {
  std::mutex mu;
  AllocSite sites[kTableSize];
  std::size_t used = 0;
  std::uint64_t lost = 0;
  // Open addressing with linear probing, at most half full.
  LiveBlock live[kLiveSize];
  std::uint64_t untracked = 0;
  AllocCounts start;  // the counter when sampling started
};
Table g_table;
// Blocks in Table::live; read without the lock by operator delete, which
// has nothing to look up while it is 0.
constinit std::atomic<std::size_t> g_live{0};

struct ThreadSampler {
  bool busy = false;            // this thread is inside the sampler
  std::int64_t until_next = 0;  // bytes before the next sample
  std::uint64_t rate = 0;       // the rate until_next was drawn for
  std::uint64_t rng = 0;
};
thread_local constinit ThreadSampler t_sampler{};

// A distance in bytes, exponentially distributed with mean `rate`.
std::int64_t draw(ThreadSampler& s, std::uint64_t rate) {
  if (s.rng == 0) s.rng = reinterpret_cast<std::uintptr_t>(&s) | 1;
  s.rng ^= s.rng << 13;
  s.rng ^= s.rng >> 7;
  s.rng ^= s.rng << 17;
  const double u = (static_cast<double>(s.rng >> 11) + 1) / 9007199254740993.0;  // (0, 1]
  return static_cast<std::int64_t>(-std::log(u) * static_cast<double>(rate));
}

std::size_t hash(void* const* frames, int depth) {
  std::uint64_t h = 1469598103934665603ULL;
  for (int i = 0; i < depth; ++i) h = (h ^ reinterpret_cast<std::uintptr_t>(frames[i])) * 1099511628211ULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

std::size_t live_slot(const void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return static_cast<std::size_t>((a >> 4) * 0x9E3779B97F4A7C15ULL >> 40) & (kLiveSize - 1);
}

// With the lock held: `p` of `size` bytes counts for site `site` until it
// is freed.
void track(const void* p, std::size_t site, std::size_t size, double weight) {
  if (g_live.load(std::memory_order_relaxed) >= kLiveSize / 2) {
    ++g_table.untracked;
    return;
  }
  std::size_t i = live_slot(p);
  while (g_table.live[i].p) i = (i + 1) & (kLiveSize - 1);
  g_table.live[i] = {p, static_cast<std::uint32_t>(site), size, weight};
  g_live.fetch_add(1, std::memory_order_relaxed);
}

// With the lock held: the block at `p`, if it was sampled, no longer counts
// as in use. The slots after it move back over the gap, so that every
// block stays reachable from its home slot without tombstones.
void untrack(const void* p) {
  std::size_t i = live_slot(p);
  while (g_table.live[i].p != p) {
    if (!g_table.live[i].p) return;
    i = (i + 1) & (kLiveSize - 1);
  }
  const LiveBlock& b = g_table.live[i];
  AllocSite& site = g_table.sites[b.site];
  site.inuse_allocs -= b.weight;
  site.inuse_bytes -= b.weight * static_cast<double>(b.size);
  for (std::size_t j = (i + 1) & (kLiveSize - 1); g_table.live[j].p; j = (j + 1) & (kLiveSize - 1)) {
    // The block at j may fill the gap at i when its home slot is not in
    // the cyclic range (i, j].
    const std::size_t home = live_slot(g_table.live[j].p);
    if (((j - home) & (kLiveSize - 1)) >= ((j - i) & (kLiveSize - 1))) {
      g_table.live[i] = g_table.live[j];
      i = j;
    }
  }
  g_table.live[i] = {};
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

void record(const void* p, void* const* frames, int depth, std::size_t size, std::uint64_t rate) {
  const double weight = sample_weight(size, rate);
  const std::lock_guard lock(g_table.mu);
  for (std::size_t i = hash(frames, depth), probes = 0; probes < kTableSize; ++i, ++probes) {
    AllocSite& site = g_table.sites[i & (kTableSize - 1)];
    if (site.samples == 0) {
      if (g_table.used == kTableSize / 2) break;  // keep probing short
      ++g_table.used;
      std::memcpy(site.frames, frames, sizeof(void*) * static_cast<std::size_t>(depth));
      site.depth = depth;
    } else if (site.depth != depth || std::memcmp(site.frames, frames, sizeof(void*) * depth) != 0) {
      continue;
    }
    ++site.samples;
    site.allocs += weight;
    site.bytes += weight * static_cast<double>(size);
    // A block that operator delete never sees (a growing list's, p null)
    // is counted among the allocations but never as in use.
    if (p) {
      site.inuse_allocs += weight;
      site.inuse_bytes += weight * static_cast<double>(size);
      track(p, i & (kTableSize - 1), size, weight);
    }
    return;
  }
  ++g_table.lost;
}

// A return address into the allocating code: one byte back is the call.
bool own_frame(void* pc) {
  const auto at = reinterpret_cast<std::uintptr_t>(pc) - 1;
  return at >= reinterpret_cast<std::uintptr_t>(kAllocCodeBegin) &&
         at < reinterpret_cast<std::uintptr_t>(kAllocCodeEnd);
}

// Deeper than the allocator's own frames ever are.
constexpr int kOwnFramesAtMost = 8;

TESTKIT_ALLOC_CODE [[gnu::noinline]] void maybe_sample(const void* p, std::size_t size, std::uint64_t rate) {
  ThreadSampler& s = t_sampler;
  if (s.busy) return;
  if (rate != 1) {
    if (s.rate != rate) {
      s.rate = rate;
      s.until_next = draw(s, rate);
    }
    s.until_next -= static_cast<std::int64_t>(size == 0 ? 1 : size);
    if (s.until_next >= 0) return;
    s.until_next = draw(s, rate);
  }
  s.busy = true;
  void* frames[AllocSite::kMaxFrames + kOwnFramesAtMost];
  const int n = backtrace(frames, static_cast<int>(std::size(frames)));
  // Past the last of the allocator's frames near the top (a sanitizer's
  // backtrace() may add one of its own above them).
  int own = 0;
  for (int i = 0; i < std::min(n, kOwnFramesAtMost); ++i) {
    if (own_frame(frames[i])) own = i + 1;
  }
  if (own < n) record(p, frames + own, std::min(n - own, AllocSite::kMaxFrames), size, rate);
  s.busy = false;
}

// `alignment` 0: malloc's own.
TESTKIT_ALLOC_CODE void* allocate(std::size_t size, std::size_t alignment) {
  const std::size_t n = size == 0 ? 1 : size;
  if (alignment != 0 && alignment < sizeof(void*)) alignment = sizeof(void*);
  for (;;) {
    void* p = nullptr;
    if (alignment == 0) {
      p = std::malloc(n);
    } else if (posix_memalign(&p, alignment, n) != 0) {
      p = nullptr;
    }
    if (p) {
      g_allocs.fetch_add(1, std::memory_order_relaxed);
      g_bytes.fetch_add(size, std::memory_order_relaxed);
      if (const std::uint64_t rate = g_rate.load(std::memory_order_relaxed)) maybe_sample(p, size, rate);
      return p;
    }
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

// A block of base's growing lists, made or grown: one allocation of its
// new size, as a vector's growth through operator new would count.
TESTKIT_ALLOC_CODE void count_block(std::size_t size) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  if (const std::uint64_t rate = g_rate.load(std::memory_order_relaxed)) maybe_sample(nullptr, size, rate);
}

// Installed before main, so that every block is counted.
[[maybe_unused]] const base::mem::BlockObserver kPreviousObserver = base::mem::set_block_observer(count_block);

TESTKIT_ALLOC_CODE void* allocate_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// Every operator delete.
void release(void* p) noexcept {
  if (p && g_live.load(std::memory_order_relaxed) != 0) {
    const std::lock_guard lock(g_table.mu);
    untrack(p);
  }
  std::free(p);
}

}  // namespace

double sample_weight(std::uint64_t size, std::uint64_t rate) noexcept {
  if (rate <= 1) return 1.0;
  const auto s = static_cast<double>(size == 0 ? 1 : size);
  return 1.0 / -std::expm1(-s / static_cast<double>(rate));
}

AllocCounts alloc_counts() noexcept {
  return {g_allocs.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed)};
}

void start_alloc_sampling(std::uint64_t rate) noexcept {
  // backtrace() loads the unwinder on its first call; better here than in
  // the middle of an allocation.
  void* warm[1];
  backtrace(warm, 1);
  {
    const std::lock_guard lock(g_table.mu);
    for (AllocSite& site : g_table.sites) site = AllocSite{};
    g_table.used = 0;
    g_table.lost = 0;
    g_table.untracked = 0;
    g_table.start = alloc_counts();
  }
  g_rate.store(rate == 0 ? 1 : rate, std::memory_order_relaxed);
}

AllocSample stop_alloc_sampling() {
  g_rate.store(0, std::memory_order_relaxed);
  AllocSample out;
  {
    // The figures end here, before this function's own allocations.
    const AllocCounts now = alloc_counts();
    const std::lock_guard lock(g_table.mu);
    out.counted = {now.allocs - g_table.start.allocs, now.bytes - g_table.start.bytes};
  }
  std::vector<AllocSite> sites;
  sites.reserve(kTableSize / 2);
  const std::lock_guard lock(g_table.mu);
  for (const AllocSite& site : g_table.sites) {
    if (site.samples != 0) sites.push_back(site);
  }
  out.sites = std::move(sites);
  out.lost = g_table.lost;
  out.untracked = g_table.untracked;
  // Blocks freed from now on are no longer looked up.
  if (g_live.load(std::memory_order_relaxed) != 0) {
    for (LiveBlock& b : g_table.live) b = {};
    g_live.store(0, std::memory_order_relaxed);
  }
  return out;
}

}  // namespace testkit::detail

namespace {
std::size_t al(std::align_val_t a) { return static_cast<std::size_t>(a); }
}  // namespace

using testkit::detail::allocate;
using testkit::detail::allocate_nothrow;
using testkit::detail::release;

TESTKIT_ALLOC_CODE void* operator new(std::size_t n) { return allocate(n, 0); }
TESTKIT_ALLOC_CODE void* operator new[](std::size_t n) { return allocate(n, 0); }
TESTKIT_ALLOC_CODE void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, al(a)); }
TESTKIT_ALLOC_CODE void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, al(a)); }
TESTKIT_ALLOC_CODE void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n, 0); }
TESTKIT_ALLOC_CODE void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate_nothrow(n, 0);
}
TESTKIT_ALLOC_CODE void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(n, al(a));
}
TESTKIT_ALLOC_CODE void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(n, al(a));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
