// The fuzz suite's driver: each target's seeds and checks, handed to the
// test runner.
#include <span>
#include <string_view>

#include "fuzz/check.hpp"
#include "testkit/testkit.hpp"

namespace fuzz {

// One committed input of a corpus: its file's name and bytes.
struct Seed {
  std::string_view name;
  std::string_view bytes;
};

}  // namespace fuzz

#include "seeds.inc"

namespace {

using Check = int (*)(const std::uint8_t*, std::size_t);

// The target: the seeds, and the checks over every input.
template <Check check>
void fuzz_with(testkit::F& f, std::span<const fuzz::Seed> seeds) {
  for (const fuzz::Seed& s : seeds) f.add(s.bytes);
  f.fuzz([](testkit::T& t, testkit::F::Input in) {
    const fuzz::Checking checking(t);
    check(in.data(), in.size());
  });
}

void FuzzCSV(testkit::F& f) { fuzz_with<fuzz::check_csv>(f, fuzz::corpus::csv::kSeeds); }
void FuzzReadFields(testkit::F& f) { fuzz_with<fuzz::check_read_fields>(f, fuzz::corpus::read_fields::kSeeds); }
void FuzzParseDouble(testkit::F& f) { fuzz_with<fuzz::check_parse_double>(f, fuzz::corpus::parse_double::kSeeds); }
void FuzzQuote(testkit::F& f) { fuzz_with<fuzz::check_quote>(f, fuzz::corpus::quote::kSeeds); }

const testkit::InternalFuzzTarget kFuzzTargets[] = {
    {"FuzzCSV", FuzzCSV},
    {"FuzzReadFields", FuzzReadFields},
    {"FuzzParseDouble", FuzzParseDouble},
    {"FuzzQuote", FuzzQuote},
};

}  // namespace

int main(int argc, char** argv) {
  testkit::init(argc, argv);
  testkit::M m("tally/fuzz", {}, {}, kFuzzTargets, {});
  return m.run();
}
