// What the fuzz targets share: checks of invariants that fail the input's
// test with a message (under -test.fuzz the engine then keeps the input),
// and strict UTF-8 decoding written apart from the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testkit/testkit.hpp"

namespace fuzz {

// The checks of each target, over one input: each returns 0, or ends the
// input's test through fail().
int check_csv(const std::uint8_t* data, std::size_t size);
int check_read_fields(const std::uint8_t* data, std::size_t size);
int check_parse_double(const std::uint8_t* data, std::size_t size);
int check_quote(const std::uint8_t* data, std::size_t size);

// The test of the input being checked on this thread; null outside one.
inline testkit::T*& current_test() {
  thread_local testkit::T* t = nullptr;
  return t;
}

// Makes `t` the test the checks fail, for the scope's lifetime.
class Checking {
 public:
  explicit Checking(testkit::T& t) : saved_(current_test()) { current_test() = &t; }
  ~Checking() { current_test() = saved_; }
  Checking(const Checking&) = delete;
  Checking& operator=(const Checking&) = delete;

 private:
  testkit::T* saved_;
};

// Ends the input's test as failed; outside one, the process.
[[noreturn]] inline void fail(std::string_view what, const std::string& detail = {}) {
  if (testkit::T* t = current_test()) {
    if (detail.empty()) t->fatalf("invariant violated: %s", what);
    t->fatalf("invariant violated: %s\n%s", what, detail);
  }
  std::fprintf(stderr, "\ninvariant violated: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
  std::abort();
}

}  // namespace fuzz

// Ends the run when `cond` is false; `detail` (a std::string expression) is
// only evaluated then, so checks on hot paths cost nothing to describe.
#define FUZZ_CHECK(cond, what, detail)       \
  do {                                       \
    if (!(cond)) ::fuzz::fail(what, detail); \
  } while (false)

namespace fuzz {

// One character of strict UTF-8 (no overlong forms, no surrogates, nothing
// beyond U+10FFFF) at the start of `s`: its code point and length, or length
// 0 when the first byte does not begin a valid character.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};

inline Utf8Char decode_utf8(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC0 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF7) {
    length = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0u) != 0x80u) return {};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The bytes of `s` as two-digit hex, for messages.
inline std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace fuzz
