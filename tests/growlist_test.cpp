// Tests of the list that grows in place.
#include "base/growlist.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace base {
namespace {

// Values that show where each one belongs.
double value_at(std::size_t i) { return static_cast<double>(i) * 0.5 - 3; }

void expect_values(const GrowList<double>& list, std::size_t n) {
  ASSERT_EQ(list.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(list[i], value_at(i)) << i;
}

// Through heap blocks, the move to a mapping of its own, and mappings
// grown by remapping: every value stays where it was, whatever the steps.
TEST(GrowList, KeepsItsValuesThroughEveryKindOfGrowth) {
  constexpr std::size_t kMapped = mem::kMappedBlock / sizeof(double);
  struct Case {
    const char* name;
    std::size_t reserve_first;  // 0: none
    std::size_t step;           // values per spare and commit
  };
  const Case cases[] = {
      {"OneByOne", 0, 1},
      {"InBatches", 0, 256},
      {"ReservedBelowTheMapping", kMapped - 1, 1000},
      {"ReservedAsAMapping", kMapped + 1, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrowList<double> list;
    if (c.reserve_first != 0) {
      list.reserve(c.reserve_first);
      EXPECT_GE(list.capacity(), c.reserve_first);
      EXPECT_TRUE(list.empty());
    }
    const std::size_t total = 3 * kMapped + 7;
    for (std::size_t i = 0; i < total; i += c.step) {
      const std::size_t n = std::min(c.step, total - i);
      double* out = list.spare(n);
      ASSERT_EQ(out, list.data() + list.size());
      ASSERT_GE(list.capacity() - list.size(), n);
      for (std::size_t k = 0; k < n; ++k) out[k] = value_at(i + k);
      list.commit(n);
    }
    expect_values(list, total);
  }
}

TEST(GrowList, SpareCountsNothingUntilCommitted) {
  GrowList<double> list;
  list.push_back(value_at(0));
  double* room = list.spare(10);
  room[0] = value_at(1);
  room[1] = value_at(2);
  EXPECT_EQ(list.size(), 1u);
  list.commit(2);
  expect_values(list, 3);
  list.truncate(1);
  expect_values(list, 1);
  list.reserve(0);  // never shrinks
  EXPECT_GE(list.capacity(), 11u);
}

TEST(GrowList, MovesTakeTheBlock) {
  GrowList<double> a;
  for (std::size_t i = 0; i < 100; ++i) a.push_back(value_at(i));
  const double* block = a.data();
  GrowList<double> b(std::move(a));
  EXPECT_EQ(b.data(), block);
  expect_values(b, 100);
  EXPECT_EQ(a.size(), 0u);       // NOLINT(bugprone-use-after-move): a moved-from list is empty
  EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move)
  GrowList<double> c;
  c.push_back(1);
  c = std::move(b);
  EXPECT_EQ(c.data(), block);
  expect_values(c, 100);
}

// A guess too large for the machine leaves the list as it was.
TEST(GrowList, TryReserveFailsWithoutHarm) {
  GrowList<double> list;
  for (std::size_t i = 0; i < 10; ++i) list.push_back(value_at(i));
  const std::size_t capacity = list.capacity();
  EXPECT_FALSE(list.try_reserve(std::size_t{1} << 60));
  EXPECT_EQ(list.capacity(), capacity);
  expect_values(list, 10);
  EXPECT_TRUE(list.try_reserve(1000));
  EXPECT_GE(list.capacity(), 1000u);
  expect_values(list, 10);
}

std::vector<std::size_t> g_blocks;
void record_block(std::size_t bytes) noexcept { g_blocks.push_back(bytes); }

// The observer hears of each block made or grown, with its size, and of
// nothing else.
TEST(GrowList, ObserverHearsOfEveryBlock) {
  g_blocks.clear();
  g_blocks.reserve(100);
  const mem::BlockObserver previous = mem::set_block_observer(record_block);
  std::vector<std::size_t> capacities;
  {
    GrowList<double> list;
    for (std::size_t i = 0; i < mem::kMappedBlock / sizeof(double) * 2; ++i) {
      const std::size_t before = list.capacity();
      list.push_back(value_at(i));
      if (list.capacity() != before) capacities.push_back(list.capacity() * sizeof(double));
    }
    list.reserve(list.capacity());  // no growth, no block
  }
  EXPECT_EQ(mem::set_block_observer(previous), record_block);
  EXPECT_EQ(g_blocks, capacities);
  EXPECT_GT(capacities.size(), 10u);
}

}  // namespace
}  // namespace base
