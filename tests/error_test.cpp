/*
 * Exercises error values as shared handles to chains of nodes, and Result as the holder of either
 * a value or such an error. Chains are built with errorf's %w or make_error, then searched by
 * is(), which looks for a given node or a link that accepts it, and by as<>(), which looks for a
 * type. The static kinds serve as chain ends and targets, and two local node classes add a cause
 * and a matching rule. The death tests come last and run each misuse of a Result in a child
 * process.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/fmt.hpp"

namespace {

// ErrA and ErrB share their text, so a comparison by message would confuse them and fail the tests
// below. constinit demands constant initialization, so the kinds are ready before any dynamic
// initializer runs.
constinit const base::Kind ErrA{"Same text"};
constinit const base::Kind ErrB{"Same text"};
constinit const base::Kind ErrC{"Other"};

// A link with a name and a cause of its own.
class Tagged final : public base::CountedNode {
 public:
  // The node takes over its own handle to the cause, which keeps the rest of the chain alive as
  // long as this link exists. message() and cause() only lend out what the node owns, so their
  // results must not outlive it.
  Tagged(std::string name, base::Error cause) : name_(std::move(name)), cause_(std::move(cause)) {}
  std::string_view message() const noexcept override { return name_; }
  const base::ErrorNode* cause() const noexcept override { return cause_.node(); }

 private:
  std::string name_;
  base::Error cause_;
};

// A link with a matching rule of its own: it accepts ErrC without being it.
class AcceptsC final : public base::CountedNode {
 public:
  std::string_view message() const noexcept override { return "accepts C"; }
  // Compares addresses, so ErrC itself is accepted and a different kind with equal text would not
  // be.
  bool matches(const base::ErrorNode& target) const noexcept override { return &target == &ErrC; }
};

TEST(Error, AbsentIsDistinctAndMatchesNothing) {
  const base::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(none.cause());
  EXPECT_FALSE(base::is(none, ErrA));
  // An absent error is no wildcard as a target either: nothing matches it.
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
    // The old err becomes the cause of the new one, so every pass adds a link in front. After two
    // passes the message reads "level 2: level 1: Same text".
    err = base::errorf("level %d: %w", depth, err);
    EXPECT_TRUE(base::is(err, ErrA)) << depth;
    EXPECT_FALSE(base::is(err, ErrB)) << depth;
  }
  EXPECT_EQ(err.message(), "level 5: level 4: level 3: level 2: level 1: Same text");
  // Five wraps take five cause() steps to reach ErrA; a sixth step gives an absent error.
  EXPECT_EQ(err.cause().cause().cause().cause().cause(), base::Error(ErrA));
  EXPECT_FALSE(err.cause().cause().cause().cause().cause().cause());
}

TEST(Error, IsHonoursALinksOwnRule) {
  // No link in this chain is ErrC, so the match below can come only from AcceptsC::matches,
  // reached through two wrappers. That rule says no to the node itself, so finding rule shows that
  // is() also compares identity.
  const base::Error rule = base::make_error<AcceptsC>();
  const base::Error wrapped = base::errorf("outer: %w", base::errorf("inner: %w", rule));
  EXPECT_TRUE(base::is(wrapped, ErrC));
  EXPECT_TRUE(base::is(wrapped, rule));
  EXPECT_FALSE(base::is(wrapped, ErrA));
  EXPECT_EQ(wrapped.message(), "outer: inner: accepts C");
}

TEST(Error, OnlyTheWPlaceholderBecomesTheCause) {
  // ErrA goes in through %s and leaves only its text; ErrC goes in through %w and becomes text and
  // cause.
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
  // The original is gone by now, so this read works only if the copy holds its own reference to
  // the node.
  EXPECT_EQ(copy.message(), "context: Same text");
  base::Error moved = std::move(copy);
  EXPECT_TRUE(base::is(moved, ErrA));
}

TEST(Error, ResultHoldsAValueOrAnError) {
  base::Result<int> ok = 42;
  // Stops the test here, because reading *ok on an error would end the whole process.
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  base::Result<int> failed = ErrA;
  EXPECT_FALSE(failed);
  EXPECT_TRUE(base::is(failed.status(), ErrA));
}

// status() answers on either side, so a check can read it whatever the
// Result holds.
TEST(Error, ResultStatusIsTheErrorOrAbsent) {
  const base::Error wrapped = base::errorf("context: %w", ErrA);
  const struct {
    const char* what;
    base::Result<std::string> r;
    base::Error want;
  } cases[] = {
      {"a value", std::string("text"), base::Error()},
      {"a kind", ErrB, ErrB},
      {"a wrapped error, the same node", wrapped, wrapped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status(), c.want) << c.what;
    // The status is truthy exactly when the Result holds no value.
    EXPECT_EQ(static_cast<bool>(c.r.status()), !c.r.ok()) << c.what;
  }
}

TEST(Error, AsFindsTheFirstLinkOfAType) {
  // The chain runs outer, "middle", inner, ErrA. From "top" on, as<Tagged> must stop at outer and
  // not go on to inner, while as<Kind> has to walk to the very end. The table holds plain node
  // pointers, which stay valid because inner and outer live until the test ends.
  const base::Error inner = base::make_error<Tagged>("inner", ErrA);
  const base::Error outer = base::make_error<Tagged>("outer", base::errorf("middle: %w", inner));
  const base::Error rule = base::errorf("wrapped: %w", base::make_error<AcceptsC>());
  const struct {
    const char* what;
    base::Error err;
    const base::ErrorNode* tagged;  // what as<Tagged> finds
    const base::ErrorNode* kind;    // what as<Kind> finds
  } cases[] = {
      {"absent", base::Error(), nullptr, nullptr},
      {"a kind", ErrA, nullptr, &ErrA},
      {"no link of the type", rule, nullptr, nullptr},
      {"the link itself", inner, inner.node(), &ErrA},
      {"the first of two, through wrapping", base::errorf("top: %w", outer), outer.node(), &ErrA},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::as<Tagged>(c.err), c.tagged) << c.what;
    EXPECT_EQ(base::as<base::Kind>(c.err), c.kind) << c.what;
  }
  EXPECT_NE(base::as<AcceptsC>(rule), nullptr);  // a matching rule is no help to as<>
  EXPECT_EQ(base::as<AcceptsC>(base::Error(ErrC)), nullptr);
  EXPECT_EQ(base::as<Tagged>(outer)->message(), "outer");
}

// Each checked access on the wrong side of a Result ends the process with
// its message, in every build type.
TEST(ResultDeathTest, CheckedAccessStopsTheProcess) {
  using R = base::Result<std::string>;
  // EXPECT_DEATH reads these as regular expressions matched against standard error, which is why
  // the parentheses of error() are escaped in the second one.
  const std::string on_error = "base::Result: value accessed on an error";
  const std::string on_value = "base::Result: error\\(\\) called on a value";
  const struct {
    const char* what;
    bool holds_value;
    // Lambdas without captures convert to this pointer type. Taking the Result by reference lets
    // each one pick its overload through std::as_const or std::move.
    void (*misuse)(R&);
  } cases[] = {
      {"value()", false, [](R& r) { (void)r.value(); }},
      {"const value()", false, [](R& r) { (void)std::as_const(r).value(); }},
      {"rvalue value()", false, [](R& r) { (void)std::move(r).value(); }},
      {"*", false, [](R& r) { (void)*r; }},
      {"const *", false, [](R& r) { (void)*std::as_const(r); }},
      {"rvalue *", false, [](R& r) { (void)*std::move(r); }},
      {"->", false, [](R& r) { (void)r->size(); }},
      {"const ->", false, [](R& r) { (void)std::as_const(r)->size(); }},
      {"error()", true, [](R& r) { (void)r.error(); }},
      {"rvalue error()", true, [](R& r) { (void)std::move(r).error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The statement runs in a child process, so the Result is built there and the loop goes on
    // after each death.
    EXPECT_DEATH(
        {
          R r = c.holds_value ? R("value") : R(ErrA);
          c.misuse(r);
        },
        c.holds_value ? on_value : on_error);
  }
  // An absent error would leave the Result with neither a value nor an error, so construction
  // itself must stop the process.
  EXPECT_DEATH((void)base::Result<int>(base::Error()), "base::Result: made from an absent error");
}

}  // namespace
