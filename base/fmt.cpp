/*
 * Expands a format in one left-to-right pass, appending literal runs and rendered arguments to the
 * caller's string. Each placeholder other than %% takes the next argument, whose type picks the
 * rendering; the verb matters only for texts and errors. The node given for %w goes back to
 * `errorf`, which looks for the argument holding it.
 */
#include "base/fmt.hpp"

#include <charconv>

#include "base/numtext.hpp"
#include "base/quote.hpp"

namespace base::detail {
namespace {

void append_nil(std::string& out, char verb) {
  out += "%!";
  out += verb;
  out += "(<nil>)";
}

void append_integer(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_arg(std::string& out, char verb, const Arg& arg) {
  switch (arg.type) {
    case ArgType::kText:
      if (verb == 'q') {
        append_quoted(out, arg.text);
      } else {
        out += arg.text;
      }
      return;
    case ArgType::kInt: append_integer(out, arg.integer); return;
    case ArgType::kDouble: numtext::append_double(out, arg.number); return;
    case ArgType::kError:
      if (!arg.error) {
        if (verb == 'v') {
          out += "<nil>";
        } else {
          append_nil(out, verb);
        }
      } else if (verb == 'q') {
        append_quoted(out, arg.error->message());
      } else {
        out += arg.error->message();
      }
      return;
  }
}

}  // namespace

const ErrorNode* format_into(std::string& out, std::string_view text, const Arg* args, std::size_t count) {
  const ErrorNode* cause = nullptr;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t pct = text.find('%', i);
    // In "50%" nothing follows the percent sign, so the tail is copied as it stands before
    // text[pct + 1] is read.
    if (pct == std::string_view::npos || pct + 1 == text.size()) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, pct - i));
    const char verb = text[pct + 1];
    i = pct + 2;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == count) {
      // Unreachable for checked formats; kept visible rather than undefined.
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    // Borrowed without a reference count; an absent error leaves this null, and `errorf` then
    // wraps no cause.
    if (verb == 'w' && arg.type == ArgType::kError) cause = arg.error;
    append_arg(out, verb, arg);
  }
  return cause;
}

}  // namespace base::detail
