// Fuzz targets in plain runs: each seed and each kept input of
// testdata/fuzz/<FuzzX>/ is a subtest, a failing file is named, a file that
// cannot be read fails the target, and the fuzzing options are refused in a
// build without the engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/process.hpp"
#include "tests/temp_dir.hpp"

namespace {

using testutil::RunResult;
using testutil::TempDir;

struct KeptFile {
  std::string name;
  std::string bytes;
};

struct Case {
  std::string what;
  std::vector<KeptFile> files;  // in testdata/fuzz/FuzzPlanted/
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;  // each a piece of standard output
  std::string err;               // a piece of standard error
};

// A directory with the given kept inputs of FuzzPlanted; a file named
// "folder/" is a folder, "gone" a link to nothing (a file that cannot be
// read).
void lay_out(const TempDir& dir, const std::vector<KeptFile>& files) {
  std::string kept = dir.path();
  for (const char* part : {"/testdata", "/fuzz", "/FuzzPlanted"}) {
    kept += part;
    ::mkdir(kept.c_str(), 0755);
  }
  for (const KeptFile& f : files) {
    const std::string path = kept + "/" + f.name;
    if (f.name.back() == '/') {
      ::mkdir(path.c_str(), 0755);
    } else if (f.name == "gone") {
      ASSERT_EQ(::symlink("nowhere", path.c_str()), 0);
    } else {
      testutil::write_file(path, f.bytes);
    }
  }
}

TEST(FuzzTarget, PlainRuns) {
  const std::vector<Case> cases = {
      {"seeds and kept files that pass, each a subtest",
       {{"ok-1", "FUZ"}, {"ok-2", "FUZZ!"}},
       {"-test.v", "-test.run=FuzzPlanted"},
       0,
       {"=== RUN   FuzzPlanted/seed#0\n", "--- PASS: FuzzPlanted/seed#1 (", "--- PASS: FuzzPlanted/ok-1 (",
        "--- PASS: FuzzPlanted/ok-2 (", "PASS\n"},
       ""},
      {"a kept input that fails: the target fails, the file is named",
       {{"ok", "x"}, {"found", "FUZ!?"}},
       {},
       1,
       {"--- FAIL: FuzzPlanted (", "    --- FAIL: FuzzPlanted/found (", "planted fault: \"FUZ!?\"\n",
        "failing input: testdata/fuzz/FuzzPlanted/found\n", "FAIL\n"},
       ""},
      {"one kept input run alone by its name",
       {{"ok", "x"}, {"found", "FUZ!?"}},
       {"-test.run=FuzzPlanted/^ok$", "-test.v"},
       0,
       {"--- PASS: FuzzPlanted/ok ("},
       ""},
      {"a folder and a file that cannot be read fail the target",
       {{"folder/", ""}, {"gone", ""}, {"ok", "x"}},
       {"-test.v"},
       1,
       {"testdata/fuzz/FuzzPlanted/folder is a folder; each input is a file of its own\n",
        "cannot read the input testdata/fuzz/FuzzPlanted/gone: No such file or directory\n",
        "--- PASS: FuzzPlanted/ok (", "--- FAIL: FuzzPlanted ("},
       ""},
      {"skipped like a test", {{"found", "FUZ!"}}, {"-test.skip=Planted"}, 0, {"PASS\n"}, ""},
      {"listed like a test", {}, {"-test.list=Planted"}, 0, {"FuzzPlanted\n"}, ""},
      {"the JSON report has its events",
       {{"found", "FUZ!"}},
       {"-test.json", "-test.run=Planted"},
       1,
       {R"("event":"run","test":"FuzzPlanted/found")", R"("event":"fail","test":"FuzzPlanted")"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    lay_out(dir, c.files);
    const RunResult r = testutil::run_process(FUZZ_SUITE_EXE, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& piece : c.out) EXPECT_NE(r.out.find(piece), std::string::npos) << piece << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(FuzzTarget, FuzzingRefusedWithoutTheEngine) {
  for (const char* option : {"-test.fuzz=FuzzPlanted", "-test.fuzztime=1s", "-test.fuzzminimizetime=1s"}) {
    SCOPED_TRACE(option);
    const RunResult r = testutil::run_process(FUZZ_SUITE_EXE, {option});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string name = std::string(option).substr(0, std::string(option).find('='));
    EXPECT_EQ(r.err, "testing: " + name +
                         ": this build has no fuzzing engine (libFuzzer is in the fuzz preset's build: make fuzz)\n");
  }
}

}  // namespace
