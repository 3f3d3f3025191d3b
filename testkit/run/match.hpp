// Selection of tests and benchmarks by name, and the naming of subtests.
//
// A selection pattern (-test.run, -test.skip, -test.bench) is split at each
// "|" and "/" that stands outside brackets and parentheses (and is not
// escaped) into alternatives, each a list of regular expressions, one per
// level of a full name ("TestA/Sub/Case" has three levels). A name matches an
// alternative when each of its levels, as far as both go, contains a match
// of that level's expression; missing deeper levels of the name accept
// anything, since its subtests may still match ("partial" match). A name
// matches the pattern when it matches one of the alternatives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace re2 {
class RE2;
}

namespace testkit::detail {

// The alternatives and levels of a pattern, as written.
std::vector<std::vector<std::string>> split_pattern(std::string_view pattern);

class Filter {
 public:
  // A filter that accepts every name (the empty pattern).
  Filter();
  Filter(Filter&&) noexcept;
  Filter& operator=(Filter&&) noexcept;
  ~Filter();

  // Compiles a pattern; the error carries the regular expression library's
  // message for the first element that does not compile.
  static base::Result<Filter> compile(std::string_view pattern);

  struct Match {
    bool ok = false;
    bool partial = false;  // ok, and the name has fewer levels than the pattern
  };
  Match matches(std::span<const std::string_view> levels) const;

 private:
  using Levels = std::vector<std::unique_ptr<re2::RE2>>;
  std::vector<Levels> alternatives_;  // none: accepts everything
};

// A test name as printed: white space becomes "_", other characters that
// are not printable become their escape as in %q (without the quotes).
std::string rewrite_name(std::string_view name);

// Names subtests and decides which run. One matcher serves one pass over
// the tests, so that its record of used names starts empty.
class Matcher {
 public:
  // `skip` may be null: nothing is skipped. Both must outlive the matcher.
  Matcher(const Filter& filter, const Filter* skip) : filter_(filter), skip_(skip) {}

  struct Selection {
    std::string name;  // the full name
    bool ok = false;   // selected
  };
  // The subtest `subname` of the test whose full name is `parent`, or the
  // top-level test `subname` when parent is null (its name is kept as is).
  Selection select(const std::string* parent, std::string_view subname);

 private:
  std::string unique(const std::string& parent, const std::string& subname);

  const Filter& filter_;
  const Filter* skip_;
  std::unordered_map<std::string, std::int64_t> used_;  // full name -> next count
};

}  // namespace testkit::detail
