// Quoting of text for messages: the `%q` form.
//
// The text is written between double quotes. `"` and `\` are escaped with a
// backslash; bytes 7 to 13 become \a \b \t \n \v \f \r; other control bytes
// below 32 and byte 127 become \x and two lower-case hex digits; other
// non-printable characters become \u and four, or from U+10000 on \U and
// eight, lower-case hex digits; each byte that is not part of valid UTF-8
// (overlong forms, surrogates and code points beyond U+10FFFF included)
// becomes \x and two hex digits; every other character is copied.
//
// Printable means: the ASCII space, and the characters of general category
// L, M, N, P or S assigned in Unicode 13.0. The table of those characters is
// generated (tools/gen_printable.py) and committed as printable_table.inc.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends the quoted form of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

// The quoted form of `text`.
std::string quote(std::string_view text);

// True when the code point is printable in the sense above.
bool is_printable(char32_t code_point) noexcept;

}  // namespace base
