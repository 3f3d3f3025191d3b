/*
 * Matches the environment variable's text against a table of names; the first cap() call does this
 * and keeps the tier, or ends the process there.
 */
#include "base/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace base::dispatch {
namespace {

// Indexed by a tier's numeric value, so the order must follow the enumerators: the assertion
// checks only the count.
constexpr std::string_view kNames[] = {"plain", "sse2", "sse4.1", "avx2", "avx512"};
static_assert(std::size(kNames) == std::size(kTiers));

Tier read_cap() noexcept {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* const value = std::getenv(std::string(kVariable).c_str());
  if (value == nullptr || *value == '\0') return Tier::kAvx512;
  if (const std::optional<Tier> tier = parse_tier(value)) return *tier;
  const std::string message = unknown_tier_message(value) + "\n";
  std::fputs(message.c_str(), stderr);
  // Skips destructors and atexit handlers, since static initialisation may still be under way.
  std::_Exit(2);
}

}  // namespace

std::string_view tier_name(Tier tier) noexcept { return kNames[static_cast<unsigned char>(tier)]; }

std::optional<Tier> parse_tier(std::string_view text) noexcept {
  for (const Tier tier : kTiers) {
    // The match is exact: "AVX2" gives nullopt.
    if (text == tier_name(tier)) return tier;
  }
  return std::nullopt;
}

std::string unknown_tier_message(std::string_view text) {
  std::string message(kVariable);
  message.append("=\"").append(text).append("\": not a dispatch tier (the tiers:");
  for (const Tier tier : kTiers) message.append(tier == Tier::kPlain ? " " : ", ").append(tier_name(tier));
  return message.append(")");
}

Tier cap() noexcept {
  // A function's own constant, so that a dispatch choice made during the
  // static initialisation of another file still finds it read.
  static const Tier kCap = read_cap();
  return kCap;
}

}  // namespace base::dispatch
