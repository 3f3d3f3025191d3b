// The cap on the forms that run-time dispatch may choose.
//
// The record reader and the number text choose, once per process, the
// fastest form of their loops that the processor runs. For the tests of the
// lower forms on a processor that has the higher ones, the environment
// variable TALLY_DISPATCH caps the choice at a tier:
//
//   plain    the portable forms only, byte by byte and 64-bit words;
//   sse2     the 16-byte index marks (x86-64);
//   sse4.1   and the carry-less quote parity (where the processor has it),
//            the 16-byte number scan;
//   avx2     and the 32-byte forms, the bit instructions (BMI1, BMI2,
//            POPCNT);
//   avx512   and the index marks by 64-byte compares (AVX-512 BW and VL):
//            no cap, the same as leaving the variable unset or empty.
//
// A tier caps; it never adds a form the processor lacks, and on processors
// without run-time dispatched forms (arm64, s390x) every tier is the plain
// one. The variable is read once, before main, by each unit that chooses
// forms (dispatch::cap() at its static initialisation, so also on processors
// where it has nothing to cap): each choice is then a fixed flag, with no
// cost per call. A value that is not a tier ends the process
// at start with status 2 and a message on standard error that lists the
// tiers: a test run must never take a tier other than the one it asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::dispatch {

inline constexpr std::string_view kVariable = "TALLY_DISPATCH";

enum class Tier : unsigned char { kPlain, kSse2, kSse41, kAvx2, kAvx512 };
inline constexpr Tier kTiers[] = {Tier::kPlain, Tier::kSse2, Tier::kSse41, Tier::kAvx2, Tier::kAvx512};

// "plain", "sse2", "sse4.1", "avx2", "avx512".
std::string_view tier_name(Tier tier) noexcept;

// The tier of a value of the variable; nullopt for any other text.
std::optional<Tier> parse_tier(std::string_view text) noexcept;

// The message for a value that is not a tier, naming every tier:
// TALLY_DISPATCH="x": not a dispatch tier (the tiers: plain, sse2, sse4.1, avx2, avx512)
std::string unknown_tier_message(std::string_view text);

// The highest tier this process may take (kAvx512 when there is no cap).
Tier cap() noexcept;

// Whether forms of `tier` may be chosen: tier <= cap().
inline bool allows(Tier tier) noexcept { return tier <= cap(); }

}  // namespace base::dispatch
