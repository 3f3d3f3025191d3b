// Path patterns: match, glob over a scratch directory, clean.
#include "base/glob.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/temp_dir.hpp"

namespace {

using base::io::ErrBadPattern;
namespace fs = std::filesystem;

// Three outcomes rather than two: a malformed pattern is reported as an error, which must not be
// mistaken for a plain miss.
enum Want { kMatch, kNoMatch, kBad };

struct MatchCase {
  std::string_view pattern;
  std::string_view name;
  Want want;
};

// Each literal becomes a string_view whose length ends at the first NUL, so a row with a NUL byte
// in it would be cut short. A hex escape also swallows the hex digits after it: write "\xc3" "a"
// as two literals if a letter from a to f must follow.
constexpr MatchCase kMatchCases[] = {
    {"abc", "abc", kMatch},
    {"abc", "abd", kNoMatch},
    {"abc", "ab", kNoMatch},
    {"ab", "abc", kNoMatch},
    {"", "", kMatch},
    {"", "a", kNoMatch},
    {"]", "]", kMatch},
    {"^", "^", kMatch},
    // * takes any run of non-slash characters, the empty run and a leading dot too.
    {"*", "", kMatch},
    {"*", "abc", kMatch},
    {"*", ".hidden", kMatch},
    {"*.csv", "a.csv", kMatch},
    {"*.csv", ".csv", kMatch},
    {"*.csv", "a.csv.bak", kNoMatch},
    {"*.csv", "a.CSV", kNoMatch},
    {"*", "a/b", kNoMatch},
    {"a*", "a/b", kNoMatch},
    {"*/b", "a/b", kMatch},
    {"*/*", "a/", kMatch},
    {"a/*", "a/b/c", kNoMatch},
    {"a*b", "a/b", kNoMatch},
    {"**", "abc", kMatch},
    // A wrong first guess of where the rest starts is taken back.
    {"*aab", "aaaab", kMatch},
    {"a*b*c", "aXbYc", kMatch},
    {"a*b*c", "abcbd", kNoMatch},
    {"*x*y", "axbxcy", kMatch},
    {"*a*a*a", "aaaa", kMatch},
    {"*a*a*a*a*a", "aaaa", kNoMatch},
    {"*/*b", "xb/ab", kMatch},
    {"*b/a", "xb/ab", kNoMatch},
    // ? is one character, a UTF-8 sequence or an undecodable byte, never "/".
    {"?", "a", kMatch},
    {"?", "", kNoMatch},
    {"?", "ab", kNoMatch},
    {"?", "/", kNoMatch},
    {"a?c", "a/c", kNoMatch},
    {"?", "\xc3\xa9", kMatch},
    {"??", "\xc3\xa9", kNoMatch},
    {"?", "\xf0\x9f\x98\x80", kMatch},
    {"?", "\xff", kMatch},
    {"??", "\xc3(", kMatch},
    {"?", "\xc0\xaf", kNoMatch},  // an overlong "/" is two bad bytes, not one character
    {"*?", "\xc3\xa9", kMatch},
    {"*\xa9", "\xc3\xa9", kNoMatch},  // a lone byte is no part of a character
    {"\xc3?", "\xc3\xa9", kNoMatch},
    {"\xc3\xa9", "\xc3\xa9", kMatch},
    {"\xff", "\xff", kMatch},
    // Classes.
    {"[abc]", "b", kMatch},
    {"[abc]", "d", kNoMatch},
    {"[abc]", "ab", kNoMatch},
    {"[a-c]", "b", kMatch},
    {"[a-c]", "c", kMatch},
    {"[a-c]", "d", kNoMatch},
    {"[a-cx-z]", "y", kMatch},
    {"[a-a]", "a", kMatch},
    {"[^a-c]", "d", kMatch},
    {"[^a-c]", "b", kNoMatch},
    {"[^a]", "", kNoMatch},
    {"[^a]", "/", kNoMatch},
    {"a[/]b", "a/b", kNoMatch},
    {"[^x]", "\xc3\xa9", kMatch},
    {"[\xc3\xa9]", "\xc3\xa9", kMatch},
    {"[\xc3\xa0-\xc3\xab]", "\xc3\xa9", kMatch},
    {"[\xc3\xa0-\xc3\xab]", "e", kNoMatch},
    {"[^\xc3\xa9]", "\xc3\xa9", kNoMatch},
    {"[\xff]", "\xff", kMatch},
    {"[^\xfe]", "\xff", kMatch},
    {"[\x01-\xf4\x8f\xbf\xbf]", "\xff", kNoMatch},  // no range holds an undecodable byte
    {"[\\]]", "]", kMatch},
    {"[\\-]", "-", kMatch},
    {"[\\\\]", "\\", kMatch},
    {"[\\a-\\c]", "b", kMatch},
    {"[[]", "[", kMatch},
    {"[a^]", "^", kMatch},
    {"[^^]", "^", kNoMatch},
    {"*[0-9].csv", "run12.csv", kMatch},
    {"*[0-9].csv", "run1x.csv", kNoMatch},
    // Escapes.
    {"\\*", "*", kMatch},
    {"\\*", "a", kNoMatch},
    {"\\?", "?", kMatch},
    {"\\?", "a", kNoMatch},
    {"\\[a]", "[a]", kMatch},
    {"\\a", "a", kMatch},
    {"a\\/b", "a/b", kMatch},
    // Malformed, whatever the name; the whole pattern is checked even when
    // the name already fails on its first byte.
    {"\\", "", kBad},
    {"a\\", "a", kBad},
    {"[", "[", kBad},
    {"[]", "", kBad},
    {"[]a]", "a", kBad},
    {"[^]", "a", kBad},
    {"[a", "a", kBad},
    {"[^a", "b", kBad},
    {"[z-a]", "b", kBad},
    {"[-a]", "-", kBad},
    {"[a-]", "a", kBad},
    {"[a--]", "a", kBad},
    {"[\\", "", kBad},
    {"[a\\", "a", kBad},
    {"[a-\\", "a", kBad},
    {"x[", "y", kBad},
    {"abc[", "xyz", kBad},
    {"*.csv[", "a.txt", kBad},
    {"a/[z-a]", "b/c", kBad},
};

TEST(Match, Table) {
  for (const MatchCase& c : kMatchCases) {
    SCOPED_TRACE(testing::Message() << "pattern \"" << c.pattern << "\", name \"" << c.name << "\"");
    const base::Result<bool> got = base::io::match(c.pattern, c.name);
    // An error carries no bool to compare, so these rows are settled here and never reach value()
    // below.
    if (c.want == kBad) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status(), base::Error(ErrBadPattern));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got.value(), c.want == kMatch);
  }
}

// A direct reading of the pattern rules, trying every split for each *, to
// check the matcher's one-backtrack-point shortcut against. Patterns are
// made of the pieces below, names of the characters "ab/*.".
struct Piece {
  // The pattern text and the predicate state the same rule twice, once for the matcher and once
  // for the reference, so a change to one needs the same change to the other.
  std::string_view text;
  bool (*matches_char)(char);  // null for *
};

// The pieces are joined at random, and the test requires each joined pattern to be well formed. A
// new piece must therefore be complete by itself: a lone "[" or a trailing backslash would break
// that. The predicates for ? and [^a] have to refuse "/" themselves, because the reference has no
// other check for it.
constexpr Piece kPieces[] = {
    {"a", [](char c) { return c == 'a'; }},
    {"b", [](char c) { return c == 'b'; }},
    {".", [](char c) { return c == '.'; }},
    {"/", [](char c) { return c == '/'; }},
    {"\\*", [](char c) { return c == '*'; }},
    {"?", [](char c) { return c != '/'; }},
    {"[ab]", [](char c) { return c == 'a' || c == 'b'; }},
    {"[a-b]", [](char c) { return c == 'a' || c == 'b'; }},
    {"[^a]", [](char c) { return c != 'a' && c != '/'; }},
    {"*", nullptr},
};

// Tells whether the pieces from pi on match the whole of name. Each step consumes one piece and
// recurses on the rest, so the pattern matches only if the name runs out together with the pieces.
// For * then b against "ab", k = 0 tries b on "ab" and fails on the a; k = 1 tries b on "b", which
// leaves the empty name and succeeds.
bool reference_match(const std::vector<const Piece*>& pat, std::size_t pi, std::string_view name) {
  if (pi == pat.size()) return name.empty();
  if (!pat[pi]->matches_char) {
    // Here k is the number of characters the * takes. The split is tried before the stop test, so
    // the * may take nothing, or everything up to a slash or the end, but not the slash itself.
    // The test against size() comes first because name[k] is read right after it.
    for (std::size_t k = 0;; ++k) {
      if (reference_match(pat, pi + 1, name.substr(k))) return true;
      if (k == name.size() || name[k] == '/') return false;
    }
  }
  // The empty test has to come first, since name[0] of an empty view is undefined.
  return !name.empty() && pat[pi]->matches_char(name[0]) && reference_match(pat, pi + 1, name.substr(1));
}

TEST(Match, AgreesWithTryingEverySplit) {
  // The seed is fixed and the standard fixes the sequence of mt19937, so a failing round comes
  // back on the next run. Plain remainders are used for the same reason: the results of the
  // standard distributions differ between libraries.
  std::mt19937 rng(20240501);
  const std::string_view name_chars = "ab/*.";
  int matched = 0;
  for (int round = 0; round < 50000; ++round) {
    // At most 6 pieces here and at most 8 characters in the name below, which keeps the
    // exponential reference cheap over 50000 rounds. An empty pattern and an empty name both
    // occur.
    std::vector<const Piece*> pat(rng() % 7);
    std::string pattern;
    for (const Piece*& p : pat) {
      p = &kPieces[rng() % std::size(kPieces)];
      pattern += p->text;
    }
    std::string name(rng() % 9, ' ');
    for (char& c : name) c = name_chars[rng() % name_chars.size()];
    const bool want = reference_match(pat, 0, name);
    matched += want;
    const base::Result<bool> got = base::io::match(pattern, name);
    // Stops at the first bad round, since value() below needs a result that is ok.
    ASSERT_TRUE(got.ok()) << pattern;
    ASSERT_EQ(got.value(), want) << "pattern \"" << pattern << "\", name \"" << name << "\"";
  }
  // Two matchers that answer no to everything would agree as well; this bound shows that real
  // matches were compared.
  EXPECT_GT(matched, 1000);  // the random cases are not nearly all misses
}

TEST(Clean, Table) {
  const struct {
    std::string_view path;
    std::string_view want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a", "a"},
      {"./a", "a"},
      {"./testdata/benchmark/a.csv", "testdata/benchmark/a.csv"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"a/b/c/../../d", "a/d"},
      {"a/../../b", "../b"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"..a/.b/..c", "..a/.b/..c"},
      {"/", "/"},
      {"//", "/"},
      {"//a//", "/a"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/..", "/a"},
  };
  // The work is on the text alone, as these paths need not exist. In "a/../../b" the first ".."
  // takes away the a, the second has nothing left to remove and stays, giving "../b"; after a
  // leading "/" such a ".." is dropped instead, so "/.." gives "/".
  for (const auto& c : cases) {
    EXPECT_EQ(base::io::clean(c.path), c.want) << "clean(\"" << c.path << "\")";
  }
}

// A scratch directory, removed with its contents at the end:
//   a.csv b.csv B.csv .hidden.csv c.txt x.csv/ x.csv/in.csv sub/ sub/s.csv
//   dangling -> nowhere
class Glob : public testing::Test {
 protected:
  void SetUp() override {
    // The expected paths are built by putting dir_ in front of a name, while glob returns cleaned
    // paths. The canonical form has no "//", "." or ".." that cleaning would alter, so the two can
    // be compared as text.
    dir_ = fs::canonical(tmp_.path()).string();
    for (const char* name : {"a.csv", "b.csv", "B.csv", ".hidden.csv", "c.txt", "x.csv/in.csv", "sub/s.csv"}) {
      // For a name without a slash the parent is the scratch directory itself, and creating a
      // directory that exists is no error.
      fs::create_directories((fs::path(dir_) / name).parent_path());
      std::ofstream(fs::path(dir_) / name) << "h\n";
    }
    // The target is not there, so any check that follows the link would call the entry missing.
    fs::create_symlink("nowhere", fs::path(dir_) / "dangling");
  }
  // Paths under the scratch directory.
  std::vector<std::string> in_dir(std::vector<std::string> names) const {
    // Only the prefix is added and the order is kept, so callers must give the names already
    // sorted by bytes, capitals before small letters.
    for (std::string& n : names) n.insert(0, dir_ + "/");
    return names;
  }

  static std::vector<std::string> listed(std::string_view pattern) {
    auto got = base::io::glob(pattern);
    if (!got) {
      // A failed glob is recorded as a failure before the empty list is returned, so a test that
      // expects an empty list cannot pass on an error.
      ADD_FAILURE() << pattern << ": " << got.status().message();
      return {};
    }
    return got.value();
  }

  const testutil::TempDir tmp_;
  std::string dir_;
};

TEST_F(Glob, ListsMatchingEntriesSortedByteWise) {
  // The directory x.csv is listed as well: names alone are matched.
  EXPECT_EQ(listed(dir_ + "/*.csv"), in_dir({".hidden.csv", "B.csv", "a.csv", "b.csv", "x.csv"}));
  // B.csv stays out because classes compare exact characters, and .hidden.csv because its first
  // character is a dot.
  EXPECT_EQ(listed(dir_ + "/[ab].*"), in_dir({"a.csv", "b.csv"}));
  EXPECT_EQ(listed(dir_ + "/*.none"), std::vector<std::string>{});
}

TEST_F(Glob, CleansThePaths) {
  EXPECT_EQ(listed(dir_ + "/./sub/../[ab].csv"), in_dir({"a.csv", "b.csv"}));
  EXPECT_EQ(listed(dir_ + "//sub///*.csv"), in_dir({"sub/s.csv"}));
  // The pattern read by glob is \/sub\//s.csv: after sub come an escaped slash and a plain one,
  // which together count as one separator.
  EXPECT_EQ(listed(dir_ + "\\/sub\\//s.csv"), in_dir({"sub/s.csv"}));  // an escaped "/" separates too
}

TEST_F(Glob, RelativePatternsGiveRelativePaths) {
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the results are
  // checked and before the scratch directory is removed, or later tests would start in a directory
  // that is gone.
  fs::current_path(dir_);
  const std::vector<std::string> dotted = listed("./[ab].csv");
  const std::vector<std::string> bare = listed("*.txt");
  const std::vector<std::string> nested = listed("./sub/../sub/*");
  fs::current_path(before);
  EXPECT_EQ(dotted, (std::vector<std::string>{"a.csv", "b.csv"}));
  EXPECT_EQ(bare, std::vector<std::string>{"c.txt"});
  EXPECT_EQ(nested, std::vector<std::string>{"sub/s.csv"});
}

TEST_F(Glob, PatternInTheDirectoryPart) {
  // Every entry matching "*" is tried as a directory; plain files add nothing.
  EXPECT_EQ(listed(dir_ + "/*/*.csv"), in_dir({"sub/s.csv", "x.csv/in.csv"}));
  // The last part has no metacharacter, yet it is still looked up in the directory that s?b
  // matched.
  EXPECT_EQ(listed(dir_ + "/s?b//s.csv"), in_dir({"sub/s.csv"}));
}

TEST_F(Glob, PatternWithoutMetaCharactersGivesThePathIfItExists) {
  EXPECT_EQ(listed(dir_ + "//a.csv"), in_dir({"a.csv"}));
  EXPECT_EQ(listed(dir_ + "/sub/"), in_dir({"sub"}));
  // The link itself is the entry, so it is listed although its target does not exist.
  EXPECT_EQ(listed(dir_ + "/dangling"), in_dir({"dangling"}));
  EXPECT_EQ(listed(dir_ + "/nope.csv"), std::vector<std::string>{});
  // A C call would stop at the NUL, see the existing a.csv and list it. The same cut in the next
  // pattern would list the scratch directory's own .csv files.
  EXPECT_EQ(listed(dir_ + "/a.csv" + std::string(1, '\0')), std::vector<std::string>{});
  EXPECT_EQ(listed(dir_ + std::string(1, '\0') + "/*.csv"), std::vector<std::string>{});
}

TEST_F(Glob, MissingOrUnreadableDirectoryGivesNothing) {
  EXPECT_EQ(listed(dir_ + "/missing/*.csv"), std::vector<std::string>{});
  // Here the directory part names a plain file, which holds no entries and is not an error either.
  EXPECT_EQ(listed(dir_ + "/a.csv/*"), std::vector<std::string>{});
  EXPECT_EQ(listed(dir_ + "/missing/*/*.csv"), std::vector<std::string>{});
}

TEST_F(Glob, EscapedMetaCharactersAreLiteral) {
  // Unescaped, [x]* would match x.csv and not this file, so the two readings give different lists.
  std::ofstream(fs::path(dir_) / "[x]*.csv") << "h\n";
  EXPECT_EQ(listed(dir_ + "/\\[x]\\*.csv"), in_dir({"[x]*.csv"}));
  EXPECT_EQ(listed(dir_ + "/\\[x]*"), in_dir({"[x]*.csv"}));
}

TEST_F(Glob, MalformedPatternIsAnErrorEvenWhenNothingIsListed) {
  // The fault sits in the last part, behind a directory that is missing, in the directory part,
  // and in a backslash with nothing after it. Each must be reported as an error, not hidden by an
  // empty listing.
  for (const std::string& pattern : {dir_ + "/[", dir_ + "/missing/*[z-a]", dir_ + "/[]/*.csv", std::string("*\\")}) {
    const auto got = base::io::glob(pattern);
    ASSERT_FALSE(got.ok()) << pattern;
    EXPECT_EQ(got.status(), base::Error(ErrBadPattern)) << pattern;
    EXPECT_EQ(got.status().message(), "syntax error in pattern") << pattern;
  }
}

}  // namespace
