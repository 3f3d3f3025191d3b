// The UTF-8 decoder of the project: one character at a time, strictly.
//
// `decode(s, pos)` reads the character that starts at s[pos]. Valid means
// strict UTF-8: the shortest encoding of a Unicode scalar value (U+0000 to
// U+10FFFF, the surrogates U+D800 to U+DFFF excluded). Overlong forms,
// surrogates, values beyond U+10FFFF, bytes that never start a sequence
// (80 to BF, C0, C1, F5 to FF) and sequences cut short, by a byte that is not
// a continuation or by the end of `s`, are invalid.
//
// An invalid result stands for the byte s[pos] alone, with length 1: the
// bytes after it are not consumed, since the next one may start a valid
// character. What an invalid byte means is the caller's rule (quoting
// escapes it, path patterns match it as a character of its own, test names
// show U+FFFD for it).
//
// The decoder reads only bytes of s[pos, pos + 4) that lie inside `s`, and
// allocates nothing.
#pragma once

#include <cstddef>
#include <string_view>

namespace base::utf8 {

// U+FFFD, the code point an invalid result carries.
inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point;  // kReplacement when not valid
  std::size_t length;   // bytes taken, 1 to 4; 1 when not valid
  bool valid;
};

namespace detail {
// decode for a first byte of 0x80 or more.
Decoded decode_multibyte(std::string_view s, std::size_t pos) noexcept;
}  // namespace detail

// The character at s[pos]; requires pos < s.size().
inline Decoded decode(std::string_view s, std::size_t pos) noexcept {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return {b, 1, true};
  return detail::decode_multibyte(s, pos);
}

}  // namespace base::utf8
