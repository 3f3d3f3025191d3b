/*
 * Checks the exact text that format, errorf and append_format make from their placeholders, with
 * absent errors and numeric limits included. The errors come from one static kind, and most
 * results are compared as whole strings.
 */
#include "base/fmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

constinit const base::Kind ErrKind{"Kind message"};

TEST(Format, Placeholders) {
  const base::Error none;
  const base::Error err = ErrKind;
  struct Case {
    std::string got, want;
  };
  // The smallest int64 has no positive counterpart, so negating it before printing would overflow.
  // %g writes enough digits to read the same double back, as 0.1 + 0.2 shows, and keeps the sign
  // of zero.
  const Case cases[] = {
      {base::format("plain"), "plain"},
      {base::format("%s|%s", "text", err), "text|Kind message"},
      {base::format("%d %d %d", 0, -42, std::int64_t{9223372036854775807}), "0 -42 9223372036854775807"},
      {base::format("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {base::format("%sData%d", std::string("Sum"), std::size_t{3}), "SumData3"},
      {base::format("%g %g %g", 227.6, 1e6, 0.1 + 0.2), "227.6 1e+06 0.30000000000000004"},
      {base::format("%v %v %v %v", err, 85.927, 12, "t"), "Kind message 85.927 12 t"},
      {base::format("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {base::format("%q", err), "\"Kind message\""},
      {base::format("100%%"), "100%"},
      {base::format("%g %g %g", -0.0, HUGE_VAL, std::nan("")), "-0 +Inf NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, AbsentErrors) {
  // With an absent error, %q, %s and %w name their verb in the output, while %v gives a bare
  // <nil>. errorf still returns an error with a message then, but one without a cause.
  const base::Error none;
  EXPECT_EQ(base::format("%q", none), "%!q(<nil>)");
  EXPECT_EQ(base::format("%s", none), "%!s(<nil>)");
  EXPECT_EQ(base::format("%v", none), "<nil>");
  EXPECT_EQ(base::errorf("wrap: %w", none).message(), "wrap: %!w(<nil>)");
  EXPECT_FALSE(base::errorf("wrap: %w", none).cause());
  EXPECT_EQ(base::format("Expected error %q, got %q instead", base::Error(ErrKind), none),
            "Expected error \"Kind message\", got %!q(<nil>) instead");
}

TEST(Format, AppendKeepsWhatIsThere) {
  std::string out = "head ";
  base::append_format(out, "%d-%s", 7, "x");
  EXPECT_EQ(out, "head 7-x");
}

}  // namespace
