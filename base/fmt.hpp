// Message formatting over typed arguments.
//
// Placeholders (no flags, widths or precisions exist):
//   %s  a text unchanged, or an error's message
//   %d  a signed decimal integer
//   %v  an error's message ("<nil>" when absent), a number in its text form,
//       or a text
//   %g  a double in its text form (numtext.hpp)
//   %w  an error's message; in `errorf` that error becomes the cause
//   %q  a text or an error's message, quoted (quote.hpp)
//   %%  a percent sign
// An absent error given to %s, %q or %w prints as "%!s(<nil>)", "%!q(<nil>)",
// "%!w(<nil>)".
//
// Format strings are checked when the program is compiled: every placeholder
// must be one of the above, their number must equal the number of arguments,
// and each must suit its argument's type (text: %s %v %q; integer: %d %v;
// double: %g %v; error: %s %v %q %w). `errorf` requires exactly one %w;
// `format` and `append_format` accept none.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace base {
namespace detail {

enum class ArgType : unsigned char { kText, kInt, kDouble, kError };

template <class T>
consteval ArgType arg_type() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error> || std::is_same_v<U, Kind>) {
    return ArgType::kError;
  } else if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, char>) {
    static_assert(!std::is_same_v<U, U>, "bool and char are not formattable; convert them");
    return ArgType::kInt;
  } else if constexpr (std::is_integral_v<U>) {
    return ArgType::kInt;
  } else if constexpr (std::is_floating_point_v<U>) {
    return ArgType::kDouble;
  } else {
    static_assert(std::is_convertible_v<const U&, std::string_view>, "argument type is not formattable");
    return ArgType::kText;
  }
}

// Called only from constant evaluation: being non-constexpr, a call makes the
// format string ill-formed and names the fault in the compiler's message.
void format_string_has_an_unknown_placeholder();
void format_string_placeholder_count_differs_from_argument_count();
void format_string_placeholder_does_not_suit_its_argument_type();
void format_string_needs_exactly_one_w_placeholder();

consteval void check(std::string_view text, const ArgType* types, std::size_t count, bool wrapping) {
  std::size_t used = 0;
  int w_count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (++i == text.size()) format_string_has_an_unknown_placeholder();
    const char verb = text[i];
    if (verb == '%') continue;
    if (used == count) format_string_placeholder_count_differs_from_argument_count();
    const ArgType t = types[used++];
    bool ok = false;
    switch (verb) {
      case 's':
      case 'q': ok = t == ArgType::kText || t == ArgType::kError; break;
      case 'd': ok = t == ArgType::kInt; break;
      case 'g': ok = t == ArgType::kDouble; break;
      case 'v': ok = true; break;
      case 'w':
        ok = t == ArgType::kError;
        ++w_count;
        break;
      default: format_string_has_an_unknown_placeholder();
    }
    if (!ok) format_string_placeholder_does_not_suit_its_argument_type();
  }
  if (used != count) format_string_placeholder_count_differs_from_argument_count();
  if (wrapping ? w_count != 1 : w_count != 0) format_string_needs_exactly_one_w_placeholder();
}

// One argument, seen through its type.
struct Arg {
  ArgType type;
  std::string_view text{};
  std::int64_t integer = 0;
  double number = 0;
  const ErrorNode* error = nullptr;
};

template <class T>
Arg make_arg(const T& v) {
  constexpr ArgType kType = arg_type<T>();
  if constexpr (kType == ArgType::kError) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Kind>) {
      return Arg{.type = kType, .error = &v};
    } else {
      return Arg{.type = kType, .error = v.node()};
    }
  } else if constexpr (kType == ArgType::kInt) {
    return Arg{.type = kType, .integer = static_cast<std::int64_t>(v)};
  } else if constexpr (kType == ArgType::kDouble) {
    return Arg{.type = kType, .number = static_cast<double>(v)};
  } else {
    return Arg{.type = kType, .text = std::string_view(v)};
  }
}

// Sets `chosen` to `arg` when it is the error given for %w (whose node is
// `cause`) and none was chosen before.
template <class T>
void pick_cause(Error& chosen, const ErrorNode* cause, const T& arg) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    if (!chosen && cause && arg.node() == cause) chosen = arg;
  } else if constexpr (std::is_same_v<U, Kind>) {
    if (!chosen && cause == &arg) chosen = Error(arg);
  }
}

// Appends the formatted text; returns the error given for %w, if any.
const ErrorNode* format_into(std::string& out, std::string_view text, const Arg* args, std::size_t count);

template <bool Wrapping, class... Args>
class BasicFormatString {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormatString(const S& s) : text_(s) {  // NOLINT: implicit on purpose
    constexpr std::array<ArgType, sizeof...(Args) + 1> kTypes{arg_type<Args>()..., ArgType::kText};
    check(text_, kTypes.data(), sizeof...(Args), Wrapping);
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace detail

// A format string checked against the argument types Args.
template <class... Args>
using FormatString = detail::BasicFormatString<false, std::type_identity_t<Args>...>;
// A wrapping format: as FormatString, with exactly one %w.
template <class... Args>
using WrapFormat = detail::BasicFormatString<true, std::type_identity_t<Args>...>;

// Formats with a format string whose checks were done elsewhere (for
// wrappers that carry their own checked format type).
template <class... Args>
void append_format_unchecked(std::string& out, std::string_view text, const Args&... args) {
  const std::array<detail::Arg, sizeof...(Args) + 1> list{detail::make_arg(args)..., detail::Arg{}};
  detail::format_into(out, text, list.data(), sizeof...(Args));
}

template <class... Args>
void append_format(std::string& out, FormatString<Args...> fmt, const Args&... args) {
  append_format_unchecked(out, fmt.text(), args...);
}

template <class... Args>
std::string format(FormatString<Args...> fmt, const Args&... args) {
  std::string out;
  append_format_unchecked(out, fmt.text(), args...);
  return out;
}

// A wrapped error: the formatted message, and as cause the error given for %w.
template <class... Args>
Error errorf(WrapFormat<Args...> fmt, const Args&... args) {
  std::string message;
  const std::array<detail::Arg, sizeof...(Args) + 1> list{detail::make_arg(args)..., detail::Arg{}};
  const ErrorNode* cause = detail::format_into(message, fmt.text(), list.data(), sizeof...(Args));
  Error chosen;
  (detail::pick_cause(chosen, cause, args), ...);
  return wrap(std::move(message), std::move(chosen));
}

}  // namespace base
