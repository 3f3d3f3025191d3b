// The text forms of the machine-readable reports: JSON strings, XML text,
// times and durations.
//
// Everything here is async-signal-safe, so that a report can be finished
// from a signal handler: the functions allocate nothing themselves and
// write through a writer `W` with put(char) and put(std::string_view) --
// an FdWriter at such moments, a StringWriter otherwise. UTF-8 is read by
// base/utf8.hpp's decoder, which allocates nothing either; each writer of
// text here has its own rule for the bytes that decoder finds invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace testkit::detail {

// Appends to a std::string through the writer interface.
class StringWriter {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  StringWriter& put(char c) {
    out_ += c;
    return *this;
  }
  StringWriter& put(std::string_view s) {
    out_ += s;
    return *this;
  }
  StringWriter& spaces(std::size_t n) {
    out_.append(n, ' ');
    return *this;
  }
  StringWriter& decimal(std::uint64_t v);

 private:
  std::string& out_;
};

// Room for any text that the format_ functions write.
inline constexpr std::size_t kEncodeBuffer = 48;

// `v` in decimal, with zeros in front up to `width` digits (at most 20).
// Returns the length written to `buf` (at least kEncodeBuffer bytes).
std::size_t format_decimal(char* buf, std::uint64_t v, int width = 1) noexcept;

inline StringWriter& StringWriter::decimal(std::uint64_t v) {
  char digits[kEncodeBuffer];
  return put(std::string_view(digits, format_decimal(digits, v)));
}

// `ns` as seconds with `decimals` (0 to 9) decimals, rounded half up, no
// unit: "0.001234" with 6. Negative durations count as zero. Returns the
// length written to `buf` (at least kEncodeBuffer bytes).
std::size_t format_seconds(char* buf, std::int64_t ns, int decimals) noexcept;

// A UTC time given in nanoseconds since the Unix epoch, in RFC 3339 form:
// "2006-01-02T15:04:05" followed, when `fraction_digits` (0 to 9) is not
// 0, by "." and that many digits of the second, and when `zone` by "Z".
std::size_t format_utc(char* buf, std::int64_t unix_ns, int fraction_digits, bool zone) noexcept;

// The current time of the system clock, in nanoseconds since the epoch.
std::int64_t wall_clock_ns() noexcept;

// "\x" or "\u" and `digits` lower-case hexadecimal digits of `v`.
template <class W>
void put_hex_escape(W& w, char letter, std::uint32_t v, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  w.put('\\');
  w.put(letter);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) w.put(kHex[(v >> shift) & 0xF]);
}

// The contents of a JSON string for the bytes `s` (without the quotes).
// UTF-8 is copied; `"`, `\` and the control characters are escaped; a byte
// that is not part of valid UTF-8 becomes the lone surrogate U+DC00 plus
// the byte ("\udcff" for 0xFF), the form that Python's "surrogateescape"
// turns back into the byte, so that every text keeps its exact bytes.
template <class W>
void put_json_text(W& w, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const base::utf8::Decoded d = base::utf8::decode(s, i);
      if (d.valid) {
        w.put(s.substr(i, d.length));
      } else {
        put_hex_escape(w, 'u', 0xDC00 + b, 4);
      }
      i += d.length;
      continue;
    }
    switch (b) {
      case '"': w.put("\\\""); break;
      case '\\': w.put("\\\\"); break;
      case '\b': w.put("\\b"); break;
      case '\f': w.put("\\f"); break;
      case '\n': w.put("\\n"); break;
      case '\r': w.put("\\r"); break;
      case '\t': w.put("\\t"); break;
      default:
        if (b < 0x20) {
          put_hex_escape(w, 'u', b, 4);
        } else {
          w.put(static_cast<char>(b));
        }
    }
    ++i;
  }
}

// The bytes `s` as XML character data, or as the value of an attribute in
// double quotes when `attribute`. The markup characters become references;
// in an attribute so do tab, line feed and carriage return, which would
// otherwise be read as spaces, and in text the carriage return, which would
// be read as a line feed. What XML 1.0 cannot carry at all is written as
// %q writes it: control characters as \a \b \v \f or \x and two hex digits,
// a byte that is not part of valid UTF-8 as \x and its two digits, U+FFFE
// and U+FFFF as \ufffe and \uffff.
template <class W>
void put_xml_text(W& w, std::string_view s, bool attribute) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const base::utf8::Decoded d = base::utf8::decode(s, i);
      if (!d.valid) {
        put_hex_escape(w, 'x', b, 2);
      } else if (d.code_point == 0xFFFE || d.code_point == 0xFFFF) {
        put_hex_escape(w, 'u', d.code_point, 4);
      } else {
        w.put(s.substr(i, d.length));
      }
      i += d.length;
      continue;
    }
    switch (b) {
      case '&': w.put("&amp;"); break;
      case '<': w.put("&lt;"); break;
      case '>': w.put("&gt;"); break;
      case '"': w.put(attribute ? "&quot;" : "\""); break;
      case '\t': w.put(attribute ? "&#9;" : "\t"); break;
      case '\n': w.put(attribute ? "&#10;" : "\n"); break;
      case '\r': w.put("&#13;"); break;
      case '\a': w.put("\\a"); break;
      case '\b': w.put("\\b"); break;
      case '\v': w.put("\\v"); break;
      case '\f': w.put("\\f"); break;
      default:
        if (b < 0x20) {
          put_hex_escape(w, 'x', b, 2);
        } else {
          w.put(static_cast<char>(b));
        }
    }
    ++i;
  }
}

}  // namespace testkit::detail
