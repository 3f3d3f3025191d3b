#include "base/error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/fmt.hpp"

namespace {

constinit const base::Kind ErrA{"Same text"};
constinit const base::Kind ErrB{"Same text"};
constinit const base::Kind ErrC{"Other"};

// A link with a matching rule of its own: it accepts ErrC without being it.
class AcceptsC final : public base::CountedNode {
 public:
  std::string_view message() const noexcept override { return "accepts C"; }
  bool matches(const base::ErrorNode& target) const noexcept override { return &target == &ErrC; }
};

TEST(Error, AbsentIsDistinctAndMatchesNothing) {
  const base::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(none.cause());
  EXPECT_FALSE(base::is(none, ErrA));
  EXPECT_FALSE(base::is(base::Error(ErrA), none));
  EXPECT_TRUE(base::Error(ErrA));
}

TEST(Error, KindsAreIdentifiedByIdentityNotText) {
  EXPECT_EQ(ErrA.message(), ErrB.message());
  EXPECT_TRUE(base::is(ErrA, ErrA));
  EXPECT_FALSE(base::is(ErrA, ErrB));
  EXPECT_NE(base::Error(ErrA), base::Error(ErrB));
  // A run-time error with a kind's text is not that kind.
  EXPECT_FALSE(base::is(base::new_error("Same text"), ErrA));
}

TEST(Error, IsWalksTheCauseChain) {
  base::Error err = ErrA;
  for (int depth = 1; depth <= 5; ++depth) {
    err = base::errorf("level %d: %w", depth, err);
    EXPECT_TRUE(base::is(err, ErrA)) << depth;
    EXPECT_FALSE(base::is(err, ErrB)) << depth;
  }
  EXPECT_EQ(err.message(), "level 5: level 4: level 3: level 2: level 1: Same text");
  EXPECT_EQ(err.cause().cause().cause().cause().cause(), base::Error(ErrA));
  EXPECT_FALSE(err.cause().cause().cause().cause().cause().cause());
}

TEST(Error, IsHonoursALinksOwnRule) {
  const base::Error rule = base::make_error<AcceptsC>();
  const base::Error wrapped = base::errorf("outer: %w", base::errorf("inner: %w", rule));
  EXPECT_TRUE(base::is(wrapped, ErrC));
  EXPECT_TRUE(base::is(wrapped, rule));
  EXPECT_FALSE(base::is(wrapped, ErrA));
  EXPECT_EQ(wrapped.message(), "outer: inner: accepts C");
}

TEST(Error, OnlyTheWPlaceholderBecomesTheCause) {
  const base::Error err = base::errorf("%s then %w", base::Error(ErrA), ErrC);
  EXPECT_EQ(err.message(), "Same text then Other");
  EXPECT_TRUE(base::is(err, ErrC));
  EXPECT_FALSE(base::is(err, ErrA));
}

TEST(Error, CopiesShareTheNodeAndOutliveTheOriginal) {
  base::Error copy;
  {
    const base::Error original = base::errorf("context: %w", ErrA);
    copy = original;
    EXPECT_EQ(copy, original);
  }
  EXPECT_EQ(copy.message(), "context: Same text");
  base::Error moved = std::move(copy);
  EXPECT_TRUE(base::is(moved, ErrA));
}

TEST(Error, ResultHoldsAValueOrAnError) {
  base::Result<int> ok = 42;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  base::Result<int> failed = ErrA;
  EXPECT_FALSE(failed);
  EXPECT_TRUE(base::is(failed.error(), ErrA));
}

}  // namespace
