// The suite's driver: the registration tables, handed to the test runner.
#include <span>

#include "testkit/testkit.hpp"

#ifndef TALLY_IMPORT_PATH
#define TALLY_IMPORT_PATH "tally"
#endif

namespace tally {
void TestOperations(testkit::T& t);
void TestCSV2Float(testkit::T& t);
void TestRun(testkit::T& t);
void BenchmarkRun(testkit::B& b);
}  // namespace tally

namespace {

// The import path of the package under test, for the benchmark header.
constexpr std::string_view kImportPath = TALLY_IMPORT_PATH;

const testkit::InternalTest kTests[] = {
    {"TestOperations", tally::TestOperations},
    {"TestCSV2Float", tally::TestCSV2Float},
    {"TestRun", tally::TestRun},
};

const testkit::InternalBenchmark kBenchmarks[] = {
    {"BenchmarkRun", tally::BenchmarkRun},
};

// The suite has no fuzz targets and no examples.
const std::span<const testkit::InternalFuzzTarget> kFuzzTargets{};
const std::span<const testkit::InternalExample> kExamples{};

}  // namespace

int main(int argc, char** argv) {
  testkit::init(argc, argv);
  testkit::M m(kImportPath, kTests, kBenchmarks, kFuzzTargets, kExamples);
  return m.run();
}
