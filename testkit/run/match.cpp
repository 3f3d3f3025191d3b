/*
 * Splits a selection pattern into alternatives of per-level expressions, compiles them, and uses
 * them to choose tests by full name. Matcher::select drives it: it builds the full name through
 * rewrite_name and unique, cuts it at each "/" and puts the levels to the run filter, then to the
 * skip filter. The record of names handed out grows with every subtest, so suffixes depend on the
 * order of calls.
 */
#include "testkit/run/match.hpp"

#include <re2/re2.h>

#include <utility>

#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace testkit::detail {

std::vector<std::vector<std::string>> split_pattern(std::string_view s) {
  std::vector<std::vector<std::string>> alternatives;
  std::vector<std::string> levels;
  int brackets = 0;
  int parens = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '[': ++brackets; break;
      // A "]" with no open bracket counts as a plain character, so the count stays at zero and
      // later separators still split.
      case ']':
        if (--brackets < 0) brackets = 0;
        break;
      case '(':
        if (brackets == 0) ++parens;
        break;
      case ')':
        if (brackets == 0) --parens;
        break;
      case '\\': ++i; break;
      case '/':
      case '|':
        if (brackets == 0 && parens == 0) {
          levels.emplace_back(s.substr(start, i - start));
          start = i + 1;
          // The exchange leaves levels empty for the next alternative: "A/B|C" gives {"A","B"} and
          // then {"C"}.
          if (s[i] == '|') alternatives.push_back(std::exchange(levels, {}));
        }
        break;
      default: break;
    }
  }
  levels.emplace_back(s.substr(start < s.size() ? start : s.size()));
  alternatives.push_back(std::move(levels));
  return alternatives;
}

// Defined here because the header only declares RE2, and destroying the unique_ptr elements needs
// the complete type.
Filter::Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;
Filter::~Filter() = default;

base::Result<Filter> Filter::compile(std::string_view pattern) {
  Filter f;
  // Without this return, split_pattern would give one alternative with one empty level instead of
  // none.
  if (pattern.empty()) return f;
  RE2::Options options;
  options.set_log_errors(false);
  for (const auto& levels : split_pattern(pattern)) {
    Levels compiled;
    for (const auto& level : levels) {
      auto re = std::make_unique<RE2>(level, options);
      if (!re->ok()) return base::new_error(re->error());
      compiled.push_back(std::move(re));
    }
    f.alternatives_.push_back(std::move(compiled));
  }
  return f;
}

Filter::Match Filter::matches(std::span<const std::string_view> name) const {
  if (alternatives_.empty()) return {true, false};
  for (const Levels& levels : alternatives_) {
    bool ok = true;
    for (std::size_t i = 0; i < name.size() && i < levels.size(); ++i) {
      if (!RE2::PartialMatch(name[i], *levels[i])) {
        ok = false;
        break;
      }
    }
    // The first alternative that fits decides partial. With the pattern "T/x", the name "T" gives
    // {true, true} and "T/x/y" gives {true, false}.
    if (ok) return {true, name.size() < levels.size()};
  }
  return {false, false};
}

namespace {

bool is_space(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string rewrite_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const auto [cp, len, valid] = base::utf8::decode(name, 0);
    // Tested before printability, since a tab or newline would otherwise come out as an escape.
    if (is_space(cp)) {
      out += '_';
    } else if (!valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD, for each invalid byte
    } else if (!base::is_printable(cp)) {
      const std::string quoted = base::quote(name.substr(0, len));
      out.append(quoted, 1, quoted.size() - 2);
    } else {
      out.append(name.substr(0, len));
    }
    name.remove_prefix(len);
  }
  return out;
}

// A repeated name gets its count as a suffix, and the loop tests the result again because a
// subtest may already bear that very name. Under "T", "a" gives "T/a", then "T/a#01", then
// "T/a#02"; an empty subname gives "T/#00" at once.
std::string Matcher::unique(const std::string& parent, const std::string& subname) {
  std::string name = parent + "/" + subname;
  bool empty = subname.empty();
  for (;;) {
    const auto it = used_.find(name);
    if (!empty && it == used_.end()) {
      used_.emplace(name, 1);
      return name;
    }
    const std::int64_t next = it == used_.end() ? 0 : it->second;
    used_[name] = next + 1;
    name += next < 10 ? "#0" : "#";
    name += std::to_string(next);
    empty = false;
  }
}

Matcher::Selection Matcher::select(const std::string* parent, std::string_view subname) {
  Selection sel;
  // The name is recorded even when the filters then reject it, so the numbering of subtests does
  // not change with the pattern.
  sel.name = parent ? unique(*parent, rewrite_name(subname)) : std::string(subname);

  std::vector<std::string_view> levels;
  for (std::size_t start = 0;;) {
    const std::size_t slash = sel.name.find('/', start);
    // The levels are views into sel.name, which must not change while they are in use. A "/"
    // inside subname opens a further level.
    levels.push_back(
        std::string_view(sel.name).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!filter_.matches(levels).ok) return sel;
  if (skip_) {
    const Filter::Match skip = skip_->matches(levels);
    // A partial match must not skip: skipping "T/x" has to leave "T" running for its other
    // subtests.
    if (skip.ok && !skip.partial) return sel;
  }
  sel.ok = true;
  return sel;
}

}  // namespace testkit::detail
