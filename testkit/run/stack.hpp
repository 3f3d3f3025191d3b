// Call stacks for crash reports and allocation profiles: taken as program
// counters, written one frame a line with demangled function names and,
// where debug information has them, file and line:
//
//   	#0 crash_fixture::write_through_null() at /src/tests/fixtures/crash_suite.cpp:28
//   	#1 __libc_start_call_main+0x7a              a symbol without line tables
//   	#2 0x7f3a5c0a026c in /lib/x86_64-linux-gnu/libstdc++.so.6+0xa026c   no symbol either
//
// A frame that an optimised build inlined into its caller is a line of its
// own. A run of the same frame (a deep recursion) is written once, followed
// by "\t... the frame above N more times".
//
// Once prepare_stacks() has run, capturing and writing allocate nothing
// (libbacktrace's memory comes from mmap(2)) and read files only with
// open(2), read(2) and mmap(2); the one lock they may take is the dynamic
// loader's, which unwinding takes anyway. So they may be used in signal
// handlers, and from any thread. The first frame named reads the debug
// information, which takes a while; later ones are quick.
#pragma once

#include <cstdint>
#include <string_view>

namespace testkit::detail {

// Sets up what capturing and naming frames need, short of the debug
// information. Cheap; call it before any signal handler may need stacks.
void prepare_stacks() noexcept;

// Stores up to `max` program counters of the calling thread's stack in
// `pcs`, innermost first, from the caller of capture_stack on after
// skipping `skip` more frames; returns how many. Each lies inside its call
// instruction, or for a frame interrupted by a signal is the interrupted
// instruction itself.
int capture_stack(std::uintptr_t* pcs, int max, int skip) noexcept;

// Where stack text goes, a piece at a time.
struct TextOut {
  void (*put)(void* to, std::string_view piece) noexcept;
  void* to;
};

// Writes the frames pcs[0..n), innermost first, one a line as above;
// `cut`: the stack went on beyond them ("\t... outer frames not shown").
void write_stack(TextOut out, const std::uintptr_t* pcs, int n, bool cut) noexcept;

}  // namespace testkit::detail
