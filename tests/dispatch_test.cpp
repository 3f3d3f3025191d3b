// The dispatch cap: the tier names, what the cap of this run (TALLY_DISPATCH,
// as ctest sets it for each tier) lets the reader and the number text
// choose, and a value that is no tier refused at start.
#include "base/dispatch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/csv/index.hpp"
#include "base/csv/scan.hpp"
#include "base/numtext/batch.hpp"
#include "tests/process.hpp"

namespace {

using base::dispatch::Tier;
namespace csv = base::csv::detail;
namespace numtext = base::numtext::detail;

// Checks names against tiers both ways: each listed tier must survive the trip through tier_name
// and parse_tier, and near misses must give nullopt.
TEST(Dispatch, TierNamesAreReadBackAndNothingElseIsATier) {
  for (const Tier tier : base::dispatch::kTiers) {
    EXPECT_EQ(base::dispatch::parse_tier(base::dispatch::tier_name(tier)), tier) << base::dispatch::tier_name(tier);
  }
  // The match is exact: a change of case ("SSE2"), a space at either end, a shortened name
  // ("sse4") or a longer one ("avx512bw") must each give nullopt. The empty string is no tier here
  // either, though as the variable's value it means no cap.
  const struct {
    const char* text;
    std::optional<Tier> tier;
  } cases[] = {
      {"plain", Tier::kPlain},   {"sse2", Tier::kSse2},      {"sse4.1", Tier::kSse41}, {"avx2", Tier::kAvx2},
      {"avx512", Tier::kAvx512}, {"", std::nullopt},         {"SSE2", std::nullopt},   {"sse4", std::nullopt},
      {"sse4.2", std::nullopt},  {"avx512bw", std::nullopt}, {" plain", std::nullopt}, {"plain ", std::nullopt},
      {"native", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dispatch::parse_tier(c.text), c.tier) << '"' << c.text << '"';
}

TEST(Dispatch, TheCapIsTheTierTheVariableNames) {
  const char* const value = std::getenv("TALLY_DISPATCH");
  // Unset and empty both expect the highest tier, kAvx512. For any other text, value() throws if
  // parse_tier finds no tier, so a misspelt setting fails the test instead of passing unnoticed.
  const Tier want = value == nullptr || *value == '\0' ? Tier::kAvx512 : base::dispatch::parse_tier(value).value();
  EXPECT_EQ(base::dispatch::cap(), want);
}

// Gives the tier that must be allowed before a form may be used. The default takes in kPlain and
// any form not listed, so a new form needs its own case or it is checked against the lowest tier.
Tier tier_of(csv::IndexForm form) {
  switch (form) {
    case csv::IndexForm::kSse2: return Tier::kSse2;
    case csv::IndexForm::kSse2Clmul: return Tier::kSse41;
    case csv::IndexForm::kAvx2Clmul:
    case csv::IndexForm::kAvx2Block: return Tier::kAvx2;
    case csv::IndexForm::kAvx512: return Tier::kAvx512;
    default: return Tier::kPlain;
  }
}

// The form the processor's features and the cap leave as the best.
csv::IndexForm expected_best_index_form() {
#if defined(__x86_64__)
  const bool pclmul = __builtin_cpu_supports("pclmul");
  // pclmul is part of this condition, and avx512 builds on avx2, so a processor without pclmul is
  // left with kSse2 at best.
  const bool avx2 =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && pclmul;
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  // The tests run from the highest tier down and the first hit wins, so their order matters. With
  // the cap at avx2 on a processor that has every feature, this line fails and the next returns
  // kAvx2Block.
  if (base::dispatch::allows(Tier::kAvx512) && avx512) return csv::IndexForm::kAvx512;
  if (base::dispatch::allows(Tier::kAvx2) && avx2) return csv::IndexForm::kAvx2Block;
  if (base::dispatch::allows(Tier::kSse41) && pclmul) return csv::IndexForm::kSse2Clmul;
  // No processor check is needed, because SSE2 is part of the x86-64 baseline.
  if (base::dispatch::allows(Tier::kSse2)) return csv::IndexForm::kSse2;
#endif
  return csv::IndexForm::kPlain;
}

TEST(Dispatch, TheReaderChoosesNoFormAboveTheCapAndTheBestBelowIt) {
  // Forms that are not available are skipped; each one that is must lie within the cap.
  for (const csv::IndexForm form : csv::kIndexForms) {
    if (csv::have_index_form(form)) {
      EXPECT_TRUE(base::dispatch::allows(tier_of(form))) << "index form " << static_cast<int>(form);
    }
  }
  // Equality also catches a choice that is too low, which the loop above would let through.
  EXPECT_EQ(csv::best_index_form(), expected_best_index_form());
  EXPECT_TRUE(!csv::have_wide_marks() || base::dispatch::allows(Tier::kAvx2));
#if defined(__x86_64__)
  EXPECT_EQ(csv::have_wide_marks(), base::dispatch::allows(Tier::kAvx2) && __builtin_cpu_supports("avx2"));
#else
  EXPECT_FALSE(csv::have_wide_marks());
#endif
}

TEST(Dispatch, TheNumberTextChoosesNoLoopAboveTheCap) {
#if defined(__x86_64__)
  // Equality tests both directions: the loop must be off when the cap or the processor rules it
  // out, and on when both permit it.
  EXPECT_EQ(numtext::have_sse41(), base::dispatch::allows(Tier::kSse41) && __builtin_cpu_supports("sse4.1"));
  EXPECT_EQ(numtext::have_avx2(), base::dispatch::allows(Tier::kAvx2) && __builtin_cpu_supports("avx2") &&
                                      __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"));
#else
  EXPECT_FALSE(numtext::have_sse41());
  EXPECT_FALSE(numtext::have_avx2());
#endif
}

TEST(Dispatch, AValueThatIsNoTierStopsTheProgramBeforeItRuns) {
  const std::string dir = std::string(TALLY_SOURCE_DIR) + "/tally";
  const std::string tiers = "(the tiers: plain, sse2, sse4.1, avx2, avx512)\n";
  // A refused value must give status 2, the exact message and nothing on standard output; an
  // accepted one must list the test name and leave standard error empty.
  const struct {
    const char* value;
    int status;
    const char* out;
    std::string err;
  } cases[] = {
      {"avx1024", 2, "", "TALLY_DISPATCH=\"avx1024\": not a dispatch tier " + tiers},
      {"SSE2", 2, "", "TALLY_DISPATCH=\"SSE2\": not a dispatch tier " + tiers},
      {"plain", 0, "TestRun\n", ""},
      {"sse4.1", 0, "TestRun\n", ""},
      {"avx512", 0, "TestRun\n", ""},
      // Empty is no cap, as if unset.
      {"", 0, "TestRun\n", ""},
  };
  for (const auto& c : cases) {
    // Each value gets a process of its own, with the variable set in that process's environment.
    // The pattern is anchored at both ends, so TestRun is the one name it can match.
    const testutil::RunResult r =
        testutil::run_process(TALLY_TEST_EXE, {"-test.list=^TestRun$"}, dir, {{"TALLY_DISPATCH", c.value}});
    EXPECT_EQ(r.status, c.status) << c.value;
    EXPECT_EQ(r.out, c.out) << c.value;
    EXPECT_EQ(r.err, c.err) << c.value;
  }
}

}  // namespace
