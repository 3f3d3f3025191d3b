// A growable list of trivially copyable values whose storage grows in place.
//
// GrowList<T> is the part of std::vector that a long list of numbers needs,
// with growth that neither copies a large list nor holds it twice:
//   * a block below kMappedBlock bytes comes from malloc and grows by
//     realloc, which extends it where the heap lets it;
//   * a larger block is a mapping of its own, asked for transparent huge
//     pages (its first writes fault once per 2 MiB rather than per 4 KiB),
//     and grows by mremap, which moves page tables, not bytes.
// Capacity beyond the size is address space: pages that were never written
// take no memory. Values are not initialised: `spare` hands out room that
// the caller writes before `commit` counts it.
//
// Every block made or grown is reported to the block observer, when one is
// set, as one allocation of its new size, so that a framework counting
// operator new's allocations counts these too.
//
// Not thread-safe; move-only. Out of memory throws std::bad_alloc, as
// std::vector does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace base {
namespace mem {

// Told the size of each block made or grown (see above).
using BlockObserver = void (*)(std::size_t bytes) noexcept;
// Sets the observer (nullptr: none); returns the one before.
BlockObserver set_block_observer(BlockObserver observer) noexcept;

// Blocks of this size or more are mappings of their own. Below it the C
// library's heap serves them as it serves operator new, and keeps freed
// memory for the next list; the bound is the C library's own largest
// threshold for mapping a block apart.
inline constexpr std::size_t kMappedBlock = std::size_t{32} << 20;

// `block` of `old_bytes` (nullptr and 0 for none) grown to at least
// `bytes` > old_bytes, its first old_bytes bytes kept: the block and its
// usable size. Throws std::bad_alloc, leaving `block` as it was.
std::pair<void*, std::size_t> grow_block(void* block, std::size_t old_bytes, std::size_t bytes);
// Releases a block from grow_block with the size it gave (nullptr: none).
void free_block(void* block, std::size_t bytes) noexcept;

}  // namespace mem

template <class T>
class GrowList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  // A block's size is then a whole number of values, and free_block is
  // handed back exactly the size that grow_block gave.
  static_assert(4096 % sizeof(T) == 0);

 public:
  GrowList() = default;
  GrowList(GrowList&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowList& operator=(GrowList&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  GrowList(const GrowList&) = delete;
  GrowList& operator=(const GrowList&) = delete;
  ~GrowList() { release(); }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }

  // Capacity for at least `n` values; never shrinks.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (n > max_size()) throw std::bad_alloc();
    auto [block, bytes] = mem::grow_block(data_, capacity_ * sizeof(T), n * sizeof(T));
    data_ = static_cast<T*>(block);
    capacity_ = bytes / sizeof(T);
  }

  // As reserve, for room that is only a guess: false, and the list as it
  // was, where the memory is not there.
  bool try_reserve(std::size_t n) noexcept {
    try {
      reserve(n);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Room for `n` more values behind the last: where to write them. Grows the
  // capacity to at least twice what it was when it must grow. The values
  // count once committed.
  T* spare(std::size_t n) {
    if (capacity_ - size_ < n) [[unlikely]]
      grow_for(n);
    return data_ + size_;
  }
  // Counts `n` more values, written into the room `spare` gave.
  void commit(std::size_t n) noexcept { size_ += n; }

  void push_back(const T& value) {
    *spare(1) = value;
    ++size_;
  }
  // Keeps the first `n` values (n <= size()).
  void truncate(std::size_t n) noexcept { size_ = n; }

 private:
  static constexpr std::size_t max_size() noexcept { return ~std::size_t{0} / sizeof(T) / 2; }
  [[gnu::noinline]] void grow_for(std::size_t n) {
    if (n > max_size() - size_) throw std::bad_alloc();
    const std::size_t doubled = capacity_ < max_size() / 2 ? 2 * capacity_ : max_size();
    reserve(std::max(size_ + n, std::max<std::size_t>(doubled, 16)));
  }
  void release() noexcept { mem::free_block(data_, capacity_ * sizeof(T)); }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace base
