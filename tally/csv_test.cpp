// Tests of the statistics operations and of column extraction.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fmt.hpp"
#include "base/io.hpp"
#include "base/iotest.hpp"
#include "tally/csv.hpp"
#include "tally/errors.hpp"
#include "testkit/testkit.hpp"

namespace tally {

// Runs each operation over each row of `data` as a subtest of its own, named from the operation
// and the row index: "SumData0" to "SumData3", then the same for "Avg".
void TestOperations(testkit::T& t) {
  const std::vector<std::vector<double>> data = {
      {10, 20, 15, 30, 45, 50, 100, 30},
      {5.5, 8, 2.2, 9.75, 8.45, 3, 2.5, 10.25, 4.75, 6.1, 7.67, 12.287, 5.47},
      {-10, -20},
      {102, 37, 44, 57, 67, 129},
  };

  struct TestCase {
    std::string name;
    statsFunc op;
    std::vector<double> exp;
  };
  // Entry k of `exp` belongs to row k of `data`, so a new row needs a new value in both lists. Row
  // 1, for example, adds up to 85.927, and over its 13 values that gives 6.609769230769231.
  const std::vector<TestCase> testCases = {
      {"Sum", sum, {300, 85.927, -30, 436}},
      {"Avg", avg, {37.5, 6.609769230769231, -15, 72.66666666666667}},
  };

  for (const auto& tc : testCases) {
    for (std::size_t k = 0; k < tc.exp.size(); ++k) {
      t.run(base::format("%sData%d", tc.name, k), [&](testkit::T& t) {
        const double res = tc.op(data[k]);
        // Compared without a tolerance: `sum` promises a fixed order of additions, so a reordered
        // summation that changed even the last bit would fail here.
        if (res != tc.exp[k]) t.errorf("Expected %g, got %g instead", tc.exp[k], res);
      });
    }
  }
}

namespace {

// Compares the values that came back with those expected, in order; fewer
// than expected fail at the first one missing.
void expect_values(testkit::T& t, const std::vector<double>& exp, const std::vector<double>& res) {
  for (std::size_t i = 0; i < exp.size(); ++i) {
    // Checked before indexing, so a short result never leads to a read past its end.
    if (i >= res.size()) {
      t.errorf("Expected %g, got no value: only %d values came back", exp[i], res.size());
      return;
    }
    if (res[i] != exp[i]) t.errorf("Expected %g, got %g instead", exp[i], res[i]);
  }
}

}  // namespace

void TestCSV2Float(testkit::T& t) {
  // The last record has no line feed, so it has to be ended by the end of the stream. Column 1
  // holds addresses behind a tab, which gives the not-a-number case its input.
  const std::string csvData =
      "IP Address,Requests,Response Time\n"
      "\t192.168.0.199,2056,236\n"
      "\t192.168.0.88,899,220\n"
      "\t192.168.0.199,3054,226\n"
      "\t192.168.0.100,4133,218\n"
      "\t192.168.0.199,950,238";

  // The one-byte stream under the failing stream of "FailRead".
  base::io::StringReader one_zero_byte(std::string(1, '\0'));

  struct TestCase {
    std::string name;
    std::int64_t col;
    std::vector<double> exp;
    // Empty when the case should succeed; otherwise the kind that the returned error must wrap.
    base::Error expErr;
    std::unique_ptr<base::io::Reader> r;
  };
  // Each case gets a reader of its own, because csv2float reads a stream to its end and a shared
  // one would have nothing left for the next case.
  auto stream = [&] { return std::make_unique<base::io::StringReader>(csvData); };
  // A plain array, since the unique_ptr makes TestCase move-only and a vector's initializer list
  // would have to copy. Column 4 fails at the first record after the header: its index 3 is not
  // below the 3 fields found.
  TestCase testCases[] = {
      {"Column2", 2, {2056, 899, 3054, 4133, 950}, {}, stream()},
      {"Column3", 3, {236, 220, 226, 218, 238}, {}, stream()},
      {"FailRead", 1, {}, base::iotest::ErrTimeout, std::make_unique<base::iotest::TimeoutReader>(one_zero_byte)},
      {"FailedNotNumber", 1, {}, ErrNotNumber, stream()},
      {"FailedInvalidColumn", 4, {}, ErrInvalidColumn, stream()},
  };

  for (auto& tc : testCases) {
    t.run(tc.name, [&](testkit::T& t) {
      const auto result = csv2float(*tc.r, tc.col);
      // Read through status(), so that a result in the wrong state is
      // reported rather than stopping the suite.
      const base::Error err = result.status();

      if (tc.expErr) {
        if (!err) {
          t.errorf("expected error. Got nil instead");
        }
        // Matched through the wrapping, as csv2float adds its own text around the kind with "%w".
        if (!base::is(err, tc.expErr)) {
          t.errorf("Expected error %q, got %q instead", tc.expErr, err);
        }
        return;
      }

      if (err) t.errorf("Unexpected error: %q", err);
      static const std::vector<double> kNoValues;
      // value() is only asked for when there is one; after an unexpected error the empty list
      // stands in.
      expect_values(t, tc.exp, result ? result.value() : kNoValues);
    });
  }
}

}  // namespace tally
