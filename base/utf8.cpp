#include "base/utf8.hpp"

namespace base::utf8::detail {
namespace {

constexpr Decoded kInvalid{kReplacement, 1, false};

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

// The lead byte fixes the length; the bounds on the second byte then rule
// out overlong forms (after E0, F0), surrogates (after ED) and values beyond
// U+10FFFF (after F4), so that every sequence that passes is a scalar value
// in its shortest form and no check on the decoded value is needed. C2 to
// DF admit no overlong form: C0 and C1 are what would start one.
Decoded decode_multibyte(std::string_view s, std::size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t length;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) second_min = 0xA0;
    if (b0 == 0xED) second_max = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) second_min = 0x90;
    if (b0 == 0xF4) second_max = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() - pos < length) return kInvalid;
  const auto b1 = static_cast<unsigned char>(s[pos + 1]);
  if (b1 < second_min || b1 > second_max) return kInvalid;
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t k = 2; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if (!is_continuation(b)) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, true};
}

}  // namespace base::utf8::detail
