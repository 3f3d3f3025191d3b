// The dialects that the reader's proofs go through: one list, read by the
// equivalence tests (tests/csv_reader_test.cpp), the fuzz targets' dialect
// byte (fuzz/dialect.hpp) and the fuzz reference reader (fuzz/fuzz_csv.cpp),
// so that a choice added to Dialect is proved on every path the moment it
// is listed here.
//
// Each entry names a dialect and the bytes that its own rules look at,
// beyond kRuleBytes, the bytes of the rules every dialect has. The tests'
// alphabets (alphabet_with) hold all of them, so that every short text over
// the bytes that matter, and every random one, can meet every rule.
#pragma once

#include <string>
#include <string_view>

#include "base/csv_reader.hpp"

namespace base::csv {

// The bytes of the rules of every dialect: the separator, the quote and
// the line end.
inline constexpr std::string_view kRuleBytes = ",\"\n\r";

struct DialectCase {
  std::string_view name;
  Dialect dialect;
  std::string_view bytes;  // those its own rules look at, beyond kRuleBytes
};

// Every choice of Dialect, the default first (the dialect byte's value 0).
inline constexpr DialectCase kDialects[] = {
    {"default", Dialect(), ""},
};

// `base` with every byte of kRuleBytes and of each dialect's rules that it
// lacks, in that order.
inline std::string alphabet_with(std::string_view base) {
  std::string out(base);
  const auto add = [&out](std::string_view bytes) {
    for (const char c : bytes) {
      if (out.find(c) == std::string::npos) out += c;
    }
  };
  add(kRuleBytes);
  for (const DialectCase& d : kDialects) add(d.bytes);
  return out;
}

}  // namespace base::csv
