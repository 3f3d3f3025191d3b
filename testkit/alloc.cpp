#include "testkit/alloc.hpp"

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

constexpr std::size_t kTableSize = 4096;  // a power of two

struct Table {
  std::mutex mu;
  AllocSite sites[kTableSize];
  std::size_t used = 0;
  std::uint64_t lost = 0;
};
Table g_table;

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

void record(void* const* frames, int depth, std::size_t size, std::uint64_t rate) {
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

TESTKIT_ALLOC_CODE [[gnu::noinline]] void maybe_sample(std::size_t size, std::uint64_t rate) {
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
  if (own < n) record(frames + own, std::min(n - own, AllocSite::kMaxFrames), size, rate);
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
      if (const std::uint64_t rate = g_rate.load(std::memory_order_relaxed)) maybe_sample(size, rate);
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
  if (const std::uint64_t rate = g_rate.load(std::memory_order_relaxed)) maybe_sample(size, rate);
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
  }
  g_rate.store(rate == 0 ? 1 : rate, std::memory_order_relaxed);
}

AllocSample stop_alloc_sampling() {
  g_rate.store(0, std::memory_order_relaxed);
  AllocSample out;
  std::vector<AllocSite> sites;
  sites.reserve(kTableSize / 2);
  const std::lock_guard lock(g_table.mu);
  for (const AllocSite& site : g_table.sites) {
    if (site.samples != 0) sites.push_back(site);
  }
  out.sites = std::move(sites);
  out.lost = g_table.lost;
  return out;
}

}  // namespace testkit::detail

namespace {
std::size_t al(std::align_val_t a) { return static_cast<std::size_t>(a); }
}  // namespace

using testkit::detail::allocate;
using testkit::detail::allocate_nothrow;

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

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
