#include "base/glob.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "base/utf8.hpp"

namespace base::io {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// The value of an undecodable byte b: 0x110000 + b, beyond every code point,
// so it equals only itself.
constexpr char32_t kInvalidBase = 0x110000;

// The character at s[i] (i < s.size()); sets `width` to its length in bytes.
// A byte that is not part of valid UTF-8 is a character of one byte, whose
// value is kInvalidBase + the byte.
char32_t character_at(std::string_view s, std::size_t i, std::size_t& width) noexcept {
  const utf8::Decoded d = utf8::decode(s, i);
  width = d.length;
  return d.valid ? d.code_point : kInvalidBase + static_cast<unsigned char>(s[i]);
}

enum class Tok { kLiteral, kAny, kClass, kStar, kSlash };

// One element of a pattern: pattern[begin, end). A literal stands for one
// character, `ch` (as character_at gives it).
struct Element {
  Tok tok = Tok::kLiteral;
  std::size_t begin = 0;
  std::size_t end = 0;
  char32_t ch = 0;
};

// Reads one member character of a class at p[i]; sets `next` past it.
bool class_char(std::string_view p, std::size_t i, char32_t& c, std::size_t& next) noexcept {
  if (i >= p.size()) return false;
  if (p[i] == '\\') {
    if (++i >= p.size()) return false;
  } else if (p[i] == '-' || p[i] == ']') {
    return false;
  }
  std::size_t width;
  c = character_at(p, i, width);
  next = i + width;
  return true;
}

// Reads one item (a character or a range) of a class at p[i].
bool class_item(std::string_view p, std::size_t i, char32_t& lo, char32_t& hi, std::size_t& next) noexcept {
  if (!class_char(p, i, lo, next)) return false;
  hi = lo;
  if (next < p.size() && p[next] == '-') {
    if (!class_char(p, next + 1, hi, next) || hi < lo) return false;
  }
  return true;
}

// Reads the element at p[i] (i < p.size()); false when it is malformed.
bool next_element(std::string_view p, std::size_t i, Element& e) noexcept {
  e.begin = i;
  switch (p[i]) {
    case '*':
      e.tok = Tok::kStar;
      e.end = i + 1;
      return true;
    case '?':
      e.tok = Tok::kAny;
      e.end = i + 1;
      return true;
    case '/':
      e.tok = Tok::kSlash;
      e.end = i + 1;
      return true;
    case '\\':
      if (i + 1 == p.size()) return false;
      if (p[i + 1] == '/') {
        e.tok = Tok::kSlash;
        e.end = i + 2;
        return true;
      }
      ++i;
      break;
    case '[': {
      e.tok = Tok::kClass;
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      bool any = false;
      while (j < p.size() && p[j] != ']') {
        char32_t lo = 0;
        char32_t hi = 0;
        if (!class_item(p, j, lo, hi, j)) return false;
        any = true;
      }
      if (j == p.size() || !any) return false;
      e.end = j + 1;
      return true;
    }
    default: break;
  }
  std::size_t width;
  e.tok = Tok::kLiteral;
  e.ch = character_at(p, i, width);
  e.end = i + width;
  return true;
}

// Reads an element of a pattern already known to be well formed.
Element element_at(std::string_view p, std::size_t i) noexcept {
  Element e;
  next_element(p, i, e);
  return e;
}

bool well_formed(std::string_view p) noexcept {
  Element e;
  for (std::size_t i = 0; i < p.size(); i = e.end) {
    if (!next_element(p, i, e)) return false;
  }
  return true;
}

bool in_class(std::string_view p, const Element& e, char32_t c) noexcept {
  std::size_t j = e.begin + 1;
  const bool negated = p[j] == '^';
  if (negated) ++j;
  bool found = false;
  while (p[j] != ']') {
    char32_t lo = 0;
    char32_t hi = 0;
    class_item(p, j, lo, hi, j);
    if (lo <= c && c <= hi) found = true;
  }
  return found != negated;
}

// Matches one element other than * and / against the name at name[ni]
// (ni < name.size(), no "/" in name), advancing ni on success.
bool match_one(std::string_view p, const Element& e, std::string_view name, std::size_t& ni) noexcept {
  std::size_t width;
  const char32_t c = character_at(name, ni, width);
  bool ok = false;
  switch (e.tok) {
    case Tok::kLiteral: ok = c == e.ch; break;
    case Tok::kAny: ok = true; break;
    case Tok::kClass: ok = in_class(p, e, c); break;
    case Tok::kStar:
    case Tok::kSlash: break;
  }
  if (ok) ni += width;
  return ok;
}

// Matches the pattern elements in p[pb, pe) (no "/" element among them)
// against name, which holds no "/". On a mismatch the latest * takes one
// more character and the rest is tried again; earlier stars need no retry,
// because whatever they could take the latest one can take as well.
bool match_segment(std::string_view p, std::size_t pb, std::size_t pe, std::string_view name) noexcept {
  std::size_t pi = pb;
  std::size_t ni = 0;
  std::size_t star_p = kNpos;  // the element after the latest *
  std::size_t star_n = 0;      // where the rest after it was last tried
  for (;;) {
    if (pi < pe) {
      const Element e = element_at(p, pi);
      if (e.tok == Tok::kStar) {
        pi = star_p = e.end;
        star_n = ni;
        continue;
      }
      if (ni < name.size() && match_one(p, e, name, ni)) {
        pi = e.end;
        continue;
      }
    } else if (ni == name.size()) {
      return true;
    }
    if (star_p == kNpos || star_n == name.size()) return false;
    std::size_t width;
    character_at(name, star_n, width);
    ni = star_n += width;
    pi = star_p;
  }
}

// Match of a well-formed pattern. Only a "/" element matches a "/", so the
// pattern and the name are matched piece by piece between their slashes.
bool matches(std::string_view p, std::string_view name) noexcept {
  std::size_t pi = 0;
  std::size_t ni = 0;
  for (;;) {
    std::size_t pe = pi;
    std::size_t after_slash = kNpos;
    while (pe < p.size()) {
      const Element e = element_at(p, pe);
      if (e.tok == Tok::kSlash) {
        after_slash = e.end;
        break;
      }
      pe = e.end;
    }
    const std::size_t ne = std::min(name.find('/', ni), name.size());
    if (!match_segment(p, pi, pe, name.substr(ni, ne - ni))) return false;
    if (after_slash == kNpos) return ne == name.size();
    if (ne == name.size()) return false;
    pi = after_slash;
    ni = ne + 1;
  }
}

bool has_meta(std::string_view s) noexcept { return s.find_first_of("*?[\\") != kNpos; }

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Appends dir/entry, cleaned, for each entry of dir that `name_pattern`
// (well formed) matches.
void list_matching(std::vector<std::string>& out, const std::string& dir, std::string_view name_pattern) {
  const std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return;
  while (const dirent* ent = ::readdir(d.get())) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    if (!matches(name_pattern, name)) continue;
    std::string path = dir;
    path += '/';
    path += name;
    out.push_back(clean(path));
  }
}

void glob_into(std::vector<std::string>& out, std::string_view pattern) {
  // No file name holds a NUL, and the system would stop reading at one.
  if (pattern.find('\0') != kNpos) return;
  if (!has_meta(pattern)) {
    struct stat st;
    if (::lstat(std::string(pattern).c_str(), &st) == 0) out.push_back(clean(pattern));
    return;
  }
  // Split at the last run of "/" elements (an escaped "/" is one as well; a
  // "/" in a class is not).
  std::size_t run_begin = kNpos;
  std::size_t name_begin = 0;
  Element e;
  for (std::size_t i = 0; i < pattern.size(); i = e.end) {
    e = element_at(pattern, i);
    if (e.tok != Tok::kSlash) continue;
    if (name_begin != i || run_begin == kNpos) run_begin = i;
    name_begin = e.end;
  }
  const std::string_view name_pattern = pattern.substr(name_begin);
  if (run_begin == kNpos) {
    list_matching(out, ".", name_pattern);
    return;
  }
  const std::string_view dir = run_begin == 0 ? std::string_view("/") : pattern.substr(0, run_begin);
  if (!has_meta(dir)) {
    list_matching(out, std::string(dir), name_pattern);
    return;
  }
  std::vector<std::string> dirs;
  glob_into(dirs, dir);
  for (const std::string& d : dirs) list_matching(out, d, name_pattern);
}

}  // namespace

Result<bool> match(std::string_view pattern, std::string_view name) {
  if (!well_formed(pattern)) return ErrBadPattern;
  return matches(pattern, name);
}

Result<std::vector<std::string>> glob(std::string_view pattern) {
  if (!well_formed(pattern)) return ErrBadPattern;
  std::vector<std::string> out;
  glob_into(out, pattern);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// A ".." element of a path being cleaned into `out`: drops the last element
// above `floor`, or, in a relative path with none left, keeps the ".." and
// raises the floor past it.
void up_one_level(std::string& out, std::size_t& floor, bool rooted) {
  if (out.size() > floor) {
    std::size_t w = out.size() - 1;
    while (w > floor && out[w] != '/') --w;
    out.resize(w);
  } else if (!rooted) {
    if (!out.empty()) out += '/';
    out += "..";
    floor = out.size();
  }
}

}  // namespace

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  // out[0, floor) cannot be undone by "..": the root, or leading ".." elements.
  std::size_t floor = 0;
  if (rooted) {
    out.push_back('/');
    floor = 1;
  }
  const std::size_t n = path.size();
  std::size_t r = rooted ? 1 : 0;
  while (r < n) {
    const std::size_t end = std::min(path.find('/', r), n);
    const std::string_view elem = path.substr(r, end - r);
    r = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      up_one_level(out, floor, rooted);
      continue;
    }
    if (out.size() > (rooted ? 1U : 0U)) out += '/';
    out += elem;
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace base::io
