// Path patterns: matching a name against a pattern, and listing the paths
// that match one.
//
// Pattern syntax:
//   *        any run of characters other than "/", the empty run and a
//            leading "." included
//   ?        one character other than "/"
//   [...]    one character other than "/" that is in the class; [^...] one
//            that is not. A class holds one or more items, each a character
//            or a range lo-hi (lo <= hi, by code point). Inside a class "]",
//            "-" and "\" must be escaped with "\"; "[" and "^" (after the
//            first position) stand for themselves
//   \c       the character c itself, whatever it is
//   /        a "/" of the name, as does "\/"; nothing else matches a "/"
//   other    the character itself
// A "character" of the name is one UTF-8 encoded code point; a byte that is
// not part of valid UTF-8 counts as one character of its own, matched by ?,
// by the same byte in the pattern (plain or in a class) and by a negated
// class that does not name it; it never matches part of a valid character.
// Malformed patterns (a class that is empty, unterminated or has a bad
// range, a "\" at the end, an unescaped "-" or "]" inside a class) are
// ErrBadPattern, and the whole pattern is checked before any matching, so a
// malformed pattern is reported whatever the name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base::io {

inline constinit const Kind ErrBadPattern{"syntax error in pattern"};

// Is `name` matched by `pattern`, as a whole? ErrBadPattern for a malformed
// pattern.
Result<bool> match(std::string_view pattern, std::string_view name);

// The paths matching `pattern`, cleaned (see clean) and sorted byte-wise.
// A pattern without meta characters (* ? [ \) gives the path itself when it
// exists (lstat; a dangling symlink exists), else nothing. Otherwise the
// pattern is split at its last "/" into a directory part and a name
// pattern; each directory that the directory part names (itself a pattern
// when it has meta characters) is listed, and every entry whose name the
// name pattern matches is joined to it, whatever the entry's type. "." and
// ".." are never listed. A directory that is missing or cannot be read adds
// nothing and is no error; the only error is ErrBadPattern (the kind
// itself), for a malformed pattern.
Result<std::vector<std::string>> glob(std::string_view pattern);

// The shortest path naming the same file as `path` by lexical rules alone:
// runs of "/" become one, "." elements go, "x/.." goes for each element x
// that is not "..", ".." right after a leading "/" goes, and a trailing "/"
// goes (except for "/" itself). The empty result is ".".
std::string clean(std::string_view path);

}  // namespace base::io
