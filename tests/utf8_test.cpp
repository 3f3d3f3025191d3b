// The UTF-8 decoder: named cases, then a comparison with a reference decoder
// built another way, over every string of one to three bytes, every first
// byte of four-byte strings with a sample of the bytes after it, and every
// scalar value.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {

using base::utf8::Decoded;
using base::utf8::kReplacement;

constexpr Decoded kInvalid{kReplacement, 1, false};

struct Case {
  const char* what;
  std::string_view bytes;
  Decoded want;
};

constexpr Case kCases[] = {
    {"ASCII", "A", {'A', 1, true}},
    {"NUL", std::string_view("\0", 1), {0, 1, true}},
    {"DEL", "\x7F", {0x7F, 1, true}},
    {"the rest is not consumed", "ab", {'a', 1, true}},
    {"smallest two-byte", "\xC2\x80", {0x80, 2, true}},
    {"largest two-byte", "\xDF\xBF", {0x7FF, 2, true}},
    {"smallest three-byte", "\xE0\xA0\x80", {0x800, 3, true}},
    {"last before the surrogates", "\xED\x9F\xBF", {0xD7FF, 3, true}},
    {"first after the surrogates", "\xEE\x80\x80", {0xE000, 3, true}},
    {"a valid U+FFFD", "\xEF\xBF\xBD", {0xFFFD, 3, true}},
    {"noncharacter U+FFFF", "\xEF\xBF\xBF", {0xFFFF, 3, true}},
    {"smallest four-byte", "\xF0\x90\x80\x80", {0x10000, 4, true}},
    {"emoji", "\xF0\x9F\x98\x80", {0x1F600, 4, true}},
    {"largest scalar value", "\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true}},
    {"lone continuation", "\x80", kInvalid},
    {"overlong NUL", "\xC0\x80", kInvalid},
    {"overlong slash", "\xC1\xAF", kInvalid},
    {"overlong three-byte", "\xE0\x9F\xBF", kInvalid},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", kInvalid},
    {"first surrogate", "\xED\xA0\x80", kInvalid},
    {"last surrogate", "\xED\xBF\xBF", kInvalid},
    {"just beyond U+10FFFF", "\xF4\x90\x80\x80", kInvalid},
    {"lead F5", "\xF5\x80\x80\x80", kInvalid},
    {"lead FF", "\xFF", kInvalid},
    {"two-byte cut by the end", "\xC3", kInvalid},
    {"three-byte cut by the end", "\xE2\x82", kInvalid},
    {"four-byte cut by the end", "\xF0\x9F\x98", kInvalid},
    {"second byte not a continuation", "\xC3(", kInvalid},
    {"third byte not a continuation",
     "\xE2\x82"
     "A",
     kInvalid},
    {"fourth byte a lead", "\xF0\x9F\x98\xF0\x9F\x98\x80", kInvalid},
};

bool same(const Decoded& a, const Decoded& b) {
  return a.code_point == b.code_point && a.length == b.length && a.valid == b.valid;
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

std::string show(const Decoded& d) {
  return "{U+" + hex(d.code_point) + ", " + std::to_string(d.length) + ", " + (d.valid ? "valid}" : "invalid}");
}

TEST(Utf8, NamedCases) {
  for (const Case& c : kCases) {
    const Decoded got = base::utf8::decode(c.bytes, 0);
    EXPECT_TRUE(same(got, c.want)) << c.what << ": " << show(got) << " != " << show(c.want);
    // The same bytes after others decode the same.
    const std::string later = "xy" + std::string(c.bytes);
    const Decoded at2 = base::utf8::decode(later, 2);
    EXPECT_TRUE(same(at2, c.want)) << c.what << " at 2: " << show(at2);
  }
}

// The reference: the length from the count of leading one bits of the first
// byte, the value from the payload bits, and valid only when those bytes are
// exactly the encoding of a scalar value, which rules out continuation bytes
// that are none and overlong forms alike.
struct Encoded {
  std::array<unsigned char, 4> bytes{};
  std::size_t length = 0;
};

Encoded encode(char32_t cp) {
  Encoded e;
  if (cp < 0x80) {
    e.bytes = {static_cast<unsigned char>(cp)};
    e.length = 1;
  } else if (cp < 0x800) {
    e.bytes = {static_cast<unsigned char>(0xC0 | (cp >> 6)), static_cast<unsigned char>(0x80 | (cp & 0x3F))};
    e.length = 2;
  } else if (cp < 0x10000) {
    e.bytes = {static_cast<unsigned char>(0xE0 | (cp >> 12)), static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)),
               static_cast<unsigned char>(0x80 | (cp & 0x3F))};
    e.length = 3;
  } else {
    e.bytes = {static_cast<unsigned char>(0xF0 | (cp >> 18)), static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)),
               static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<unsigned char>(0x80 | (cp & 0x3F))};
    e.length = 4;
  }
  return e;
}

Decoded reference(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  const auto length = static_cast<std::size_t>(std::countl_one(b0));
  if (length == 0) return {b0, 1, true};
  if (length == 1 || length > 4 || s.size() < length) return kInvalid;
  char32_t cp = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  const Encoded e = encode(cp);
  if (e.length != length) return kInvalid;
  for (std::size_t k = 0; k < length; ++k) {
    if (e.bytes[k] != static_cast<unsigned char>(s[k])) return kInvalid;
  }
  return {cp, length, true};
}

// Compares decoder and reference on `bytes`, seen twice: at the very end of
// a heap block of their own size, so that the address sanitizer catches a
// read past the end; and after one other byte and before continuation bytes
// that the view leaves out, so that such a read changes the result in any
// build. Returns false on a difference, after reporting it.
class Comparison {
 public:
  explicit Comparison(std::size_t size) : size_(size), tight_(new char[size]), padded_(new char[size + 4]) {
    padded_[0] = 'x';
    for (std::size_t k = 1; k <= 3; ++k) padded_[size + k] = '\x80';
  }

  bool check(const std::array<unsigned char, 4>& bytes) {
    for (std::size_t k = 0; k < size_; ++k) tight_[k] = padded_[k + 1] = static_cast<char>(bytes[k]);
    const std::string_view alone(tight_.get(), size_);
    const Decoded want = reference(alone);
    const Decoded got = base::utf8::decode(alone, 0);
    const Decoded got_after = base::utf8::decode(std::string_view(padded_.get(), size_ + 1), 1);
    ++compared_;
    if (same(got, want) && same(got_after, want)) return true;
    std::string shown;
    for (std::size_t k = 0; k < size_; ++k) shown += hex(bytes[k]) + " ";
    ADD_FAILURE() << "bytes " << shown << ": " << show(got) << " / " << show(got_after) << " != " << show(want);
    return false;
  }
  std::size_t compared() const { return compared_; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> tight_;
  std::unique_ptr<char[]> padded_;
  std::size_t compared_ = 0;
};

TEST(Utf8, AgreesWithTheReferenceOnEveryShortString) {
  for (std::size_t size = 1; size <= 3; ++size) {
    Comparison cmp(size);
    const std::uint32_t count = std::uint32_t{1} << (8 * size);
    for (std::uint32_t v = 0; v < count; ++v) {
      std::array<unsigned char, 4> bytes{};
      for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<unsigned char>(v >> (8 * (size - 1 - k)));
      if (!cmp.check(bytes)) return;
    }
    EXPECT_EQ(cmp.compared(), count);
  }
}

TEST(Utf8, AgreesWithTheReferenceOnFourByteStrings) {
  // Every first and second byte; for the third and fourth, the edges of the
  // continuation range and a byte of each other class (every valid four-byte
  // sequence is decoded below as well).
  constexpr unsigned char kSample[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0xBF, 0xC0, 0xF4, 0xFF};
  Comparison cmp(4);
  for (unsigned lead = 0; lead < 256; ++lead) {
    for (unsigned second = 0; second < 256; ++second) {
      for (const unsigned char third : kSample) {
        for (const unsigned char fourth : kSample) {
          if (!cmp.check({static_cast<unsigned char>(lead), static_cast<unsigned char>(second), third, fourth})) return;
        }
      }
    }
  }
}

TEST(Utf8, DecodesEveryScalarValue) {
  std::size_t decoded = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const Encoded e = encode(cp);
    const std::string_view bytes(reinterpret_cast<const char*>(e.bytes.data()), e.length);
    const Decoded got = base::utf8::decode(bytes, 0);
    ASSERT_TRUE(same(got, Decoded{cp, e.length, true})) << "U+" << hex(cp) << ": " << show(got);
    ++decoded;
  }
  EXPECT_EQ(decoded, std::size_t{0x110000 - 0x800});
}

}  // namespace
