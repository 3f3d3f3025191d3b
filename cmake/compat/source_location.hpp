// std::source_location for clang before 15, forced into every file that
// clang 14 compiles (the fuzz and coverage builds) or clang-tidy 14 reads.
//
// With libstdc++ 12 <source_location> is empty under clang 14: the header
// needs __builtin_source_location, which clang has only from version 15 on.
// Without a definition testkit, and everything that includes it, would not
// compile. This one is built on the older __builtin_FILE family and has the
// same interface; current() is constexpr rather than consteval because
// clang 14 rejects a consteval call in a default argument. GCC never sees
// it, and with a compiler that has the builtin it defines nothing.
#pragma once

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
#include <cstdint>

namespace std {

struct source_location {
  static constexpr source_location current(uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN(),
                                           const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION()) noexcept {
    source_location here;
    here.line_ = line;
    here.column_ = column;
    here.file_ = file;
    here.function_ = function;
    return here;
  }
  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
  const char* file_ = "";
  const char* function_ = "";
};

}  // namespace std
#endif
