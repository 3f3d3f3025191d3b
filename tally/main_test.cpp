// Tests and benchmark of the multi-file run.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/glob.hpp"
#include "base/io.hpp"
#include "tally/errors.hpp"
#include "tally/main.hpp"
#include "testkit/testkit.hpp"

namespace tally {

void TestRun(testkit::T& t) {
  struct TestCase {
    std::string name;
    std::int64_t col;
    std::string op;
    std::string exp;
    std::vector<std::string> files;
    base::Error expErr;
  };
  // Expected texts end in the line feed that `run` writes after the number. "RunFailRead" names a
  // good file first, so the failure comes at the second open, with values already gathered. The
  // column, file list and operation cases fail in the argument checks, before any file is opened.
  const std::vector<TestCase> testCases = {
      {"RunAvg1File", 3, "avg", "227.6\n", {"./testdata/example.csv"}, {}},
      {"RunAvgMultiFiles", 3, "avg", "233.84\n", {"./testdata/example.csv", "./testdata/example2.csv"}, {}},
      {"RunFailRead", 2, "avg", "", {"./testdata/example.csv", "./testdata/fakefile.csv"}, base::io::ErrNotExist},
      {"RunFailColumn", 0, "avg", "", {"./testdata/example.csv"}, ErrInvalidColumn},
      {"RunFailNoFiles", 2, "avg", "", {}, ErrNoFiles},
      {"RunFailOperation", 2, "invalid", "", {"./testdata/example.csv"}, ErrInvalidOperation},
  };

  for (const auto& tc : testCases) {
    t.run(tc.name, [&](testkit::T& t) {
      base::io::StringWriter out;
      const base::Error err = run(tc.files, tc.op, tc.col, out);

      if (tc.expErr) {
        if (!err) {
          t.errorf("Expected error. Got nil instead");
        }
        // An open failure arrives wrapped as "cannot open file: ...", while ErrNoFiles comes back
        // bare; this check accepts both.
        if (!base::is(err, tc.expErr)) {
          t.errorf("Expected error %q, got %q instead", tc.expErr, err);
        }
        return;
      }

      if (err) t.errorf("Unexpected error: %q", err);
      if (out.str() != tc.exp) t.errorf("Expected %q, got %q instead", tc.exp, out.str());
    });
  }
}

// Measures whole runs: every iteration opens, reads and converts all the matched files again.
void BenchmarkRun(testkit::B& b) {
  auto filenames = base::io::glob("./testdata/benchmark/*.csv");
  if (!filenames) b.fatal(filenames.error());

  // Keeps the directory search out of the measured time.
  b.reset_timer();
  for (std::int64_t i = 0; i < b.N; ++i) {
    base::io::Discard out;
    // An empty file list would show up here too, as ErrNoFiles from `run`.
    if (base::Error err = run(*filenames, "avg", 2, out)) b.error(err);
  }
}

}  // namespace tally
