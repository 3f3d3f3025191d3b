// The test framework's parts with rules of their own: durations, selection
// patterns, subtest names, processor lists, the benchmark columns, the
// benchmark loop's next N, allocation sampling and the writer of crash
// reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/run/alloc.hpp"
#include "testkit/run/bench.hpp"
#include "testkit/run/match.hpp"
#include "testkit/run/profile.hpp"
#include "testkit/shared/duration.hpp"
#include "testkit/shared/fdwrite.hpp"
#include "testkit/shared/options.hpp"
#include "testkit/shared/report.hpp"

namespace {

using namespace std::chrono_literals;
using testkit::detail::BenchResult;
using testkit::detail::Filter;
using testkit::detail::Matcher;

// Calls the framework's internal functions directly, in the test's own process, many of them over
// tables of input and expected result. Matcher remembers the names it has given, so the order of
// calls to select() decides the result. Allocation sampling is switched on and off around the
// allocations it is to count, so the code in between must allocate nothing else. What is written
// to a descriptor is checked by reading a TempFile back, which unfinished_report() does for tests
// that are still running.
TEST(Duration, Parses) {
  // The bounds are those of a signed 64-bit count of nanoseconds: 2562048h is 9223372800s, just
  // above the limit of about 9223372036.85s. The lowest value has a magnitude one above the
  // highest, so it cannot be read as a positive signed number and then negated. Digits below a
  // nanosecond are dropped, and a bare number needs a unit unless it is 0.
  const struct {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"1s", 1s},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"500ms", 500ms},
      {"300us", 300us},
      {"300\xC2\xB5s", 300us},  // micro sign
      {"300\xCE\xBCs", 300us},  // Greek mu
      {"42ns", 42ns},
      {"2m", 2min},
      {"1h30m", 90min},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"-1.5h", -90min},
      {"+5ms", 5ms},
      {"0.1ns", 0ns},
      {"1.0000000001s", 1000000000ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1x", std::nullopt},
      {"1S", std::nullopt},
      {"1s ", std::nullopt},
      {"1.2.3s", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testkit::detail::parse_duration(c.text), c.want) << c.text;
  }
}

TEST(Duration, FormatsAsItIsWritten) {
  // From a minute up, the smaller units stay even when zero, as in "2m0s"; below a second one unit
  // carries the fraction, as in "1.234567ms".
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {42ns, "42ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1us, "1\xC2\xB5s"},
      {300ms, "300ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {2min, "2m0s"},
      {90s, "1m30s"},
      {90min, "1h30m0s"},
      {25h + 1s, "25h0m1s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testkit::detail::format_duration(c.d), c.want) << c.d.count();
    // What it prints reads back as the same duration.
    EXPECT_EQ(testkit::detail::parse_duration(c.want), c.d) << c.want;
  }
}

TEST(Pattern, SplitsAtSlashAndBarOutsideBracketsAndParentheses) {
  using Split = std::vector<std::vector<std::string>>;
  // The outer list holds the alternatives split at |, the inner ones the levels split at /:
  // "A/B|C" gives {A, B} and {C}. An empty pattern is still one alternative with one empty
  // element. An escaped slash keeps its backslash and does not split, and a closing bracket
  // without an opening one changes nothing.
  const struct {
    const char* pattern;
    Split want;
  } cases[] = {
      {"", {{""}}},
      {"A", {{"A"}}},
      {"A/B/C", {{"A", "B", "C"}}},
      {"A/", {{"A", ""}}},
      {"/B", {{"", "B"}}},
      {"A/B|C", {{"A", "B"}, {"C"}}},
      {"[/|]x/y", {{"[/|]x", "y"}}},
      {"(a/b|c)/d", {{"(a/b|c)", "d"}}},
      {"a\\/b/c", {{"a\\/b", "c"}}},
      {"a]/b", {{"a]", "b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testkit::detail::split_pattern(c.pattern), c.want) << c.pattern;
  }
}

TEST(Pattern, MatchesLevelByLevel) {
  const base::Result<Filter> f = Filter::compile("^A$/B|^C$");
  ASSERT_TRUE(f) << f.status().message();
  const struct {
    std::vector<std::string_view> name;
    bool ok;
    // Set when the name matches as far as it goes but is shorter than the pattern, so its subtests
    // have to be tried before they are decided.
    bool partial;
  } cases[] = {
      {{"A"}, true, true},               // its subtests may still match
      {{"A", "xBx"}, true, false},       // unanchored within a level
      {{"A", "B", "any"}, true, false},  // deeper levels are free
      {{"A", "C"}, false, false},
      {{"AA"}, false, false},
      {{"C"}, true, false},
      {{"C", "any"}, true, false},
      {{"xC"}, false, false},
  };
  for (const auto& c : cases) {
    const Filter::Match m = f.value().matches(c.name);
    EXPECT_EQ(m.ok, c.ok) << c.name.size() << " levels, first " << c.name[0];
    EXPECT_EQ(m.partial, c.partial) << c.name.size() << " levels, first " << c.name[0];
  }
  EXPECT_TRUE(Filter().matches(std::vector<std::string_view>{"anything", "at", "all"}).ok);
}

TEST(Pattern, ReportsTheFirstElementThatDoesNotCompile) {
  // The parenthesis never closes, so the | and / after it do not split: the elements are "A" and
  // "(b|c/d", and the message quotes the second.
  const base::Result<Filter> f = Filter::compile("A/(b|c/d");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.status().message(), "missing ): (b|c/d");
}

TEST(Names, RewriteSpacesAndUnprintableCharacters) {
  // White space becomes _, ASCII or not, other unprintable characters become a written-out escape,
  // and printable non-ASCII text stays. The literal with U+00A0 is in two pieces because the b of
  // "break" is a hexadecimal digit and would join the escape before it.
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"with space", "with_space"},
      {"tab\tand\nline", "tab_and_line"},
      {"no\xC2\xA0"
       "break",
       "no_break"},                                           // U+00A0
      {"ideographic\xE3\x80\x80space", "ideographic_space"},  // U+3000
      {"bell\a", "bell\\a"},
      {"ctl\x01", "ctl\\x01"},
      {"soft\xC2\xADhyphen", "soft\\u00adhyphen"},  // U+00AD is not printable
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
      {"quote\"back\\slash", "quote\"back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testkit::detail::rewrite_name(c.name), c.want) << c.name;
  }
}

TEST(Names, RepeatedFullNamesAreNumbered) {
  const Filter all;
  Matcher m(all, nullptr);
  const std::string parent = "TestX";
  // The entries are one sequence, because each call sees the names given before. "x" twice gives x
  // and x#01; the literal "x#01" then collides with the generated name and gets a suffix of its
  // own, and the next "x" goes on with #02. "y z" is rewritten before it is compared, so a later
  // "y_z" counts as its repeat.
  const char* given[] = {"x", "x", "x#01", "x", "", "", "y z", "y_z"};
  const char* want[] = {"TestX/x",   "TestX/x#01", "TestX/x#01#01", "TestX/x#02",
                        "TestX/#00", "TestX/#01",  "TestX/y_z",     "TestX/y_z#01"};
  for (std::size_t i = 0; i < std::size(given); ++i) {
    EXPECT_EQ(m.select(&parent, given[i]).name, want[i]) << i;
  }
  // Top-level names are taken as they are, repeated or not.
  EXPECT_EQ(m.select(nullptr, "Test A").name, "Test A");
  // Asked for again, the name gets no #01, so a test that is run several times keeps its name.
  EXPECT_EQ(m.select(nullptr, "Test A").name, "Test A");
}

TEST(Names, SkipNeedsAFullMatch) {
  const base::Result<Filter> skip = Filter::compile("A/B");
  ASSERT_TRUE(skip);
  const Filter all;
  Matcher m(all, &skip.value());
  const std::string a = "A";
  // A fits the first level of A/B but is no full match. Skipping it would take A/C along, which
  // must still run.
  EXPECT_TRUE(m.select(nullptr, "A").ok);  // the parent still runs
  EXPECT_FALSE(m.select(&a, "B").ok);
  EXPECT_TRUE(m.select(&a, "C").ok);
}

TEST(CpuList, ParsesCountsAndRejectsBadOrEmptyEntries) {
  // The 8 passed below is what an empty text stands for, while a blank one is a list with an empty
  // element. The last row does not fit in an int and gets the same message as text that is no
  // number.
  const struct {
    const char* text;
    std::optional<std::vector<int>> want;
    const char* why;
  } cases[] = {
      {"", std::vector<int>{8}, ""},
      {"1,2,4", std::vector<int>{1, 2, 4}, ""},
      {" 2 ,\t3", std::vector<int>{2, 3}, ""},
      {"16", std::vector<int>{16}, ""},
      {"1,,2", std::nullopt, "empty element"},
      {"1,2,", std::nullopt, "empty element"},
      {",", std::nullopt, "empty element"},
      {" ", std::nullopt, "empty element"},
      {"1,x", std::nullopt, "\"x\" is not a positive integer"},
      {"0", std::nullopt, "\"0\" is not a positive integer"},
      {"2, -1", std::nullopt, "\"-1\" is not a positive integer"},
      {"1.5", std::nullopt, "\"1.5\" is not a positive integer"},
      {"99999999999", std::nullopt, "\"99999999999\" is not a positive integer"},
  };
  for (const auto& c : cases) {
    // New for each row, so the rows that parse also show that the message is left empty.
    std::string why;
    EXPECT_EQ(testkit::detail::parse_cpu_list(c.text, 8, why), c.want) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

// Pads on the left to `width` columns. The text must not be longer than that, since the
// subtraction is unsigned and would wrap round to a huge count.
std::string right(std::size_t width, const std::string& text) { return std::string(width - text.size(), ' ') + text; }

TEST(BenchColumns, NsPerOpKeepsDecimalPointsAligned) {
  // The whole part ends in column 10 in each row, and the decimals stand to the right of it:
  // "999.9" ends in column 12, "99.99" in column 13. The number of decimals is chosen with
  // rounding in mind: 999.96 would become 1000.0 and is written as 1000, while 999.94 stays at
  // 999.9.
  const struct {
    double ns;
    std::string want;
  } cases[] = {
      {0, right(10, "0")},
      {123456789.4, right(10, "123456789")},
      {1000.4, right(10, "1000")},
      {999.96, right(10, "1000")},
      {999.94, right(12, "999.9")},
      {100.04, right(12, "100.0")},
      {99.994, right(13, "99.99")},
      {58.37, right(13, "58.37")},
      {10.0, right(13, "10.00")},
      {9.9994, right(14, "9.999")},
      {1.5, right(14, "1.500")},
      {0.9999, right(15, "0.9999")},
      {0.25, right(15, "0.2500")},
      {0.05, right(16, "0.05000")},
      {0.005, right(17, "0.005000")},
      {0.0005, right(18, "0.0005000")},
      {0.00000001, right(18, "0.0000000")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testkit::detail::format_ns_per_op(c.ns), c.want) << c.ns;
  }
}

TEST(BenchColumns, ResultLine) {
  // Per-operation counts are rounded down: 200 bytes over 3 operations give 66 B/op. For the rate,
  // 1000 operations of 1000 bytes in 1ms are 10^9 bytes a second, or 1000.00 MB/s. With an elapsed
  // time of 0 there is no rate, so that column is left out.
  const struct {
    BenchResult r;
    std::string want;
  } cases[] = {
      {{.n = 3, .elapsed = 300ns}, "       3\t       100.0 ns/op"},
      {{.n = 123456789, .elapsed = 0ns}, "123456789\t         0 ns/op"},
      {{.n = 3, .elapsed = 300ns, .allocs = 3, .alloc_bytes = 200, .show_memory = true},
       "       3\t       100.0 ns/op\t      66 B/op\t       1 allocs/op"},
      {{.n = 1000, .elapsed = 1ms, .bytes_per_op = 1000}, "    1000\t      1000 ns/op\t1000.00 MB/s"},
      {{.n = 1000, .elapsed = 1ms, .allocs = 10, .alloc_bytes = 5, .bytes_per_op = 1000, .show_memory = true},
       "    1000\t      1000 ns/op\t1000.00 MB/s\t       0 B/op\t       0 allocs/op"},
      {{.n = 1000, .elapsed = 0ns, .bytes_per_op = 1000}, "    1000\t         0 ns/op"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testkit::detail::format_bench_result(c.r), c.want);
  }
}

TEST(BenchLoop, NextNFillsTheTargetAtThePaceOfThePreviousRunWithinItsBounds) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // The first row works out as 10^9 * 1000 / 10^8 = 10000, plus a fifth, 12000. In the next to
  // last, 1000 * 3 / 400 is 7, plus 1 is 8, while dividing first would give 7. In the last the
  // product is 1.8 * 10^19, beyond a signed 64-bit integer, and the hundredfold bound then decides
  // the result.
  const struct {
    const char* what;
    std::int64_t target_ns, prev_n, prev_ns, want;
  } cases[] = {
      {"the pace fills the target, and a fifth more is added", kSecond, 1000, 100'000'000, 12'000},
      {"growth stops at a hundredfold", kSecond, 1, 1000, 100},
      {"at least one more than before, even past the target", kSecond, 5, 5 * kSecond, 6},
      {"never more than 10^9", kSecond, 100'000'000, 1'000'000, 1'000'000'000},
      {"the 10^9 cap has the last word over the one-more floor", kSecond, 1'000'000'000, 2 * kSecond, 1'000'000'000},
      {"a duration of 0 is taken as 1ns", 50, 1, 0, 60},
      {"a negative duration is taken as 1ns", 50, 1, -7, 60},
      {"the product comes before the division", 1000, 3, 400, 8},
      {"the product may exceed 64 bits", 3600 * kSecond, 5'000'000, 10 * kSecond, 500'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testkit::detail::next_bench_n(c.target_ns, c.prev_n, c.prev_ns), c.want) << c.what;
  }
}

TEST(AllocSampling, ASampleStandsForOneOverItsChanceOfBeingTaken) {
  constexpr std::uint64_t kRate = std::uint64_t{512} * 1024;
  // The expected weight is 1 / (1 - e^(-size / rate)). For a small ratio this is close to rate /
  // size + 1/2: 8 bytes at 524288 give 65536.5. As the size grows past the rate it approaches 1.
  const struct {
    const char* what;
    std::uint64_t size, rate;
    double want;
  } cases[] = {
      {"at rate 1 every allocation is one", 1000, 1, 1.0},
      {"an allocation of the rate's size is taken 63% of the time", kRate, kRate, 1.0 / (1.0 - std::exp(-1.0))},
      {"a tiny allocation stands for about rate / size of them", 8, kRate, kRate / 8.0 + 0.5},
      {"a size of 0 counts as 1 byte", 0, kRate, kRate + 0.5},
      {"one far larger than the rate is nearly always taken", 100 * kRate, kRate, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(testkit::detail::sample_weight(c.size, c.rate), c.want, c.want * 1e-6) << c.what;
  }
}

TEST(AllocSampling, ProfileIsTheHeapProfileTextWithSitesByBytesMostFirst) {
  using testkit::detail::AllocSample;
  using testkit::detail::AllocSite;
  // The weights are fractions, but the text shows whole numbers: 1.4 allocations become 1, 10.6
  // bytes become 11, and the tiny negative remainder must come out as 0 without a minus sign.
  AllocSite small;
  small.frames[0] = reinterpret_cast<void*>(0x1000);
  small.frames[1] = reinterpret_cast<void*>(0x2000);
  small.depth = 2;
  small.samples = 1, small.allocs = 1.4, small.bytes = 10.6;
  small.inuse_allocs = 0.4, small.inuse_bytes = -1e-9;  // what a sum of weights leaves
  AllocSite large;
  large.frames[0] = reinterpret_cast<void*>(0xabc);
  large.depth = 1;
  large.samples = 3, large.allocs = 3, large.bytes = 300, large.inuse_allocs = 1, large.inuse_bytes = 100;
  AllocSample sample;
  // Given with the smaller one first, so the output shows that the sites are sorted by bytes.
  sample.sites = {small, large};
  // The header is the sum of the sites as written, rounded one by one.
  EXPECT_EQ(testkit::detail::format_alloc_profile(sample, "00400000-00452000 r-xp 00000000 08:02 173521 /t.test\n"),
            "heap profile:      1:      100 [     4:      311] @ heapprofile\n"
            "     1:      100 [     3:      300] @ 0x0000000000000abc\n"
            "     0:        0 [     1:       11] @ 0x0000000000001000 0x0000000000002000\n"
            "\nMAPPED_LIBRARIES:\n"
            "00400000-00452000 r-xp 00000000 08:02 173521 /t.test\n");
}

void* volatile g_kept;  // keeps the compiler from leaving allocations out

// What a sample adds up to: its sites' figures beside the counter's.
struct SampleTotals {
  std::uint64_t lost = 0, untracked = 0, counted_allocs = 0, counted_bytes = 0;
  // Doubles, because a site adds up sampling weights. Comparing them exactly works at rate 1,
  // where the sums are whole numbers that a double holds without error.
  double allocs = 0, bytes = 0, inuse_allocs = 0, inuse_bytes = 0;
  bool operator==(const SampleTotals&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const SampleTotals& t) {
    return os << "lost " << t.lost << ", untracked " << t.untracked << ", counted " << t.counted_allocs << "/"
              << t.counted_bytes << ", sites " << t.allocs << "/" << t.bytes << ", in use " << t.inuse_allocs << "/"
              << t.inuse_bytes;
  }
};

SampleTotals totals(const testkit::detail::AllocSample& sample) {
  SampleTotals t{sample.lost, sample.untracked, sample.counted.allocs, sample.counted.bytes};
  for (const auto& s : sample.sites) {
    t.allocs += s.allocs, t.bytes += s.bytes, t.inuse_allocs += s.inuse_allocs, t.inuse_bytes += s.inuse_bytes;
  }
  return t;
}

// At rate 1 every allocation is a sample: the sites add up to the counter,
// and a freed block leaves the figures in use, whatever order the blocks
// go in (many of them share slots of the table of live blocks).
TEST(AllocSampling, AtRateOneTheSitesAreExactAndFreesLeaveTheFiguresInUse) {
  constexpr int kBlocks = 3000;
  // Both vectors get their storage before sampling starts, so it does not show up in the counts.
  std::vector<void*> blocks(kBlocks);
  std::vector<std::size_t> odd;
  for (std::size_t i = 1; i < kBlocks; i += 2) odd.push_back(i);
  std::shuffle(odd.begin(), odd.end(), std::mt19937(7));

  // From here to the stop each allocation counts, so nothing else may allocate, not even a test
  // macro with a message.
  testkit::detail::start_alloc_sampling(1);
  for (void*& b : blocks) b = ::operator new(16);
  g_kept = ::operator new(1000);
  ::operator delete(g_kept);
  g_kept = ::operator new[](48);
  ::operator delete[](g_kept);
  for (const std::size_t i : odd) ::operator delete(blocks[i]);
  const SampleTotals got = totals(testkit::detail::stop_alloc_sampling());
  // Freed after the stop, so the figures in `got` still have these blocks in use.
  for (std::size_t i = 0; i < kBlocks; i += 2) ::operator delete(blocks[i]);

  // That is 3002 allocations of 48000 + 1048 = 49048 bytes, of which 1500 blocks with 24000 bytes
  // are still in use.
  constexpr std::uint64_t kAllocs = kBlocks + 2;
  constexpr std::uint64_t kBytes = 16 * kBlocks + 1000 + 48;
  constexpr double kKept = kBlocks / 2.0;
  EXPECT_EQ(got, (SampleTotals{0, 0, kAllocs, kBytes, kAllocs, kBytes, kKept, 16 * kKept}));
}

// A temporary file to write to by descriptor, read back as a whole.
class TempFile {
 public:
  TempFile() : f_(std::tmpfile()) {}
  ~TempFile() { std::fclose(f_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::FILE* file() const { return f_; }
  int fd() const { return fileno(f_); }
  // Flushing first brings out what was written through file(). Rewinding moves the position that
  // the stream shares with fd(); reading to the end leaves it behind the last byte, where further
  // writes go on.
  std::string text() const {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

TEST(FdWriter, NumbersAndLongText) {
  TempFile f;
  const std::string long_text(1500, 'x');  // beyond one buffer
  {
    // The inner block ends the writer before the file is read, so text it may still hold in its
    // buffer is out by then.
    testkit::detail::FdWriter w(f.fd());
    w.decimal(0).put(' ').decimal(18446744073709551615ULL).put(' ').hex(0).put(' ').hex(0xdeadbeef).put(' ');
    // seconds() takes nanoseconds and a number of decimals and rounds half up: with two decimals
    // 4999999ns is 0.00s and 5000000ns is 0.01s, and with none 1.5s becomes 2s. A negative time
    // shows as 0.
    w.seconds(0, 2).put(' ').seconds(4'999'999, 2).put(' ').seconds(5'000'000, 2).put(' ').seconds(61'239'000'000, 3);
    w.put(' ').seconds(1'500'000'000, 0).put(' ').seconds(-5, 2).put('\n').spaces(2).put(long_text);
  }
  EXPECT_EQ(f.text(), "0 18446744073709551615 0x0 0xdeadbeef 0.00s 0.00s 0.01s 61.239s 2s 0.00s\n  " + long_text);
}

// The crash-time report of a TextReport: the running tests' result lines,
// as FAIL, with what they have buffered, in the places that a normal end
// would have given them. Durations are replaced by "T".
std::string unfinished_report(const testkit::detail::TextReport& report) {
  TempFile f;
  report.unfinished(f.fd());
  return std::regex_replace(f.text(), std::regex(R"(\([0-9]+\.[0-9]{2}s\))"), "(T)");
}

TEST(Unfinished, RunningTestsBecomeFailuresWithTheirBufferedOutput) {
  using testkit::detail::Status;
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    TempFile out;
    testkit::detail::TextReport r(out.file(), out.file(), verbose, "pkg", {});
    EXPECT_EQ(unfinished_report(r), "") << "nothing runs yet";
    // The number is the nesting level: 0 for a top-level test, 1 for its subtest. Done finishes
    // before Running starts, as both use level 1.
    r.test_started(0, "TestA");
    r.test_started(1, "TestA/Done");
    r.message(1, "a.cpp", 1, "failed early");
    r.test_finished(1, "TestA/Done", Status::kFail, {});
    r.test_started(1, "TestA/Running");
    r.test_started(2, "TestA/Running/Deep");
    r.message(2, "a.cpp", 2, "two\nlines");
    // Each level indents by four spaces and a message by four more than its result line; the
    // second line of a message gets another four.
    const std::string quiet =
        "--- FAIL: TestA (T)\n"
        "    --- FAIL: TestA/Done (T)\n"
        "        a.cpp:1: failed early\n"
        "    --- FAIL: TestA/Running (T)\n"
        "        --- FAIL: TestA/Running/Deep (T)\n"
        "            a.cpp:2: two\n"
        "                lines\n";
    // Messages went out at once in verbose mode; result lines wait for the parent.
    const std::string loud =
        "--- FAIL: TestA (T)\n"
        "    --- FAIL: TestA/Done (T)\n"
        "    --- FAIL: TestA/Running (T)\n"
        "        --- FAIL: TestA/Running/Deep (T)\n";
    EXPECT_EQ(unfinished_report(r), verbose ? loud : quiet);
  }
}

TEST(Unfinished, TheRunningBenchmarkFailsUnderItsMeasuredName) {
  TempFile out;
  testkit::detail::TextReport r(out.file(), out.file(), false, "pkg", {});
  r.bench_started("BenchmarkX");
  EXPECT_EQ(unfinished_report(r), "--- FAIL: BenchmarkX\n");
  r.bench_measuring("BenchmarkX-2", 12);
  r.message(0, "b.cpp", 3, "logged");
  // From bench_measuring() on, the name with the processor count is used, and the message follows
  // it. Unlike a test's line, this one has no duration.
  EXPECT_EQ(unfinished_report(r), "--- FAIL: BenchmarkX-2\n    b.cpp:3: logged\n");
  r.bench_finished(testkit::detail::Status::kPass);
  EXPECT_EQ(unfinished_report(r), "");
}

}  // namespace
