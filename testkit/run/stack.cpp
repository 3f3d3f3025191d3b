#include "testkit/run/stack.hpp"

#include <backtrace.h>
#include <link.h>

#include <cstring>

// libiberty would declare basename() itself, against the C library's C++
// declarations.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

namespace testkit::detail {
namespace {

void ignore_error(void*, const char*, int) {}

// Created once and never freed: libbacktrace keeps what it has read in it.
backtrace_state* state() noexcept {
  static backtrace_state* const kState = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  return kState;
}

void put(TextOut out, std::string_view s) noexcept { out.put(out.to, s); }

void put_decimal(TextOut out, std::uint64_t v) noexcept {
  char digits[20];
  std::size_t n = sizeof digits;
  do {
    digits[--n] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  put(out, std::string_view(digits + n, sizeof digits - n));
}

void put_hex(TextOut out, std::uint64_t v) noexcept {
  char digits[18];
  std::size_t n = sizeof digits;
  do {
    digits[--n] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  digits[--n] = 'x';
  digits[--n] = '0';
  put(out, std::string_view(digits + n, sizeof digits - n));
}

// A symbol's readable name: demangled when it is a mangled C++ name. The
// demangler calls back with pieces and allocates nothing.
void put_function(TextOut out, const char* name) noexcept {
  const auto piece = [](const char* s, std::size_t len, void* to) {
    put(*static_cast<TextOut*>(to), std::string_view(s, len));
  };
  if (cplus_demangle_v3_callback(name, DMGL_PARAMS | DMGL_ANSI, piece, &out) == 0) put(out, name);
}

struct Frame {
  TextOut out;
  int* line_number;  // the number of the next line
  bool named = false;
};

void put_number(Frame& f) noexcept {
  put(f.out, "\t#");
  put_decimal(f.out, static_cast<std::uint64_t>((*f.line_number)++));
  put(f.out, " ");
}

int on_pcinfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& f = *static_cast<Frame*>(data);
  if (!function) return 0;
  f.named = true;
  put_number(f);
  put_function(f.out, function);
  if (file && line > 0) {
    put(f.out, " at ");
    put(f.out, file);
    put(f.out, ":");
    put_decimal(f.out, static_cast<std::uint64_t>(line));
  }
  put(f.out, "\n");
  return 0;
}

void on_syminfo(void* data, std::uintptr_t pc, const char* symbol, std::uintptr_t value, std::uintptr_t) {
  auto& f = *static_cast<Frame*>(data);
  if (!symbol) return;
  put_number(f);
  put_function(f.out, symbol);
  put(f.out, "+");
  put_hex(f.out, pc - value);
  put(f.out, "\n");
  f.named = true;
}

// The loaded object that holds `pc`, and pc's offset in it.
struct Object {
  std::uintptr_t pc;
  const char* name = nullptr;
  std::uintptr_t offset = 0;
};

int find_object(dl_phdr_info* info, std::size_t, void* data) {
  auto& o = *static_cast<Object*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && o.pc >= start && o.pc - start < ph.p_memsz) {
      o.name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "the executable";
      o.offset = o.pc - info->dlpi_addr;
      return 1;
    }
  }
  return 0;
}

void write_frame(TextOut out, std::uintptr_t pc, int& line_number) noexcept {
  Frame f{out, &line_number};
  if (backtrace_state* s = state()) {
    backtrace_pcinfo(s, pc, on_pcinfo, ignore_error, &f);
    if (!f.named) backtrace_syminfo(s, pc, on_syminfo, ignore_error, &f);
  }
  if (!f.named) {
    // "0x7f3a5c02a1c9 in /lib/x86_64-linux-gnu/libstdc++.so.6+0xa026c"
    put_number(f);
    put_hex(out, pc);
    Object o{pc};
    if (dl_iterate_phdr(find_object, &o) != 0) {
      put(out, " in ");
      put(out, o.name);
      put(out, "+");
      put_hex(out, o.offset);
    }
    put(out, "\n");
  }
}

struct Capture {
  std::uintptr_t* pcs;
  int max;
  int n = 0;
};

int on_pc(void* data, std::uintptr_t pc) {
  auto& c = *static_cast<Capture*>(data);
  // The unwinder ends some stacks with a frame of address 0 (-1 once
  // moved into its call).
  if (pc == 0 || pc == UINTPTR_MAX) return 1;
  if (c.n == c.max) return 1;
  c.pcs[c.n++] = pc;
  return 0;
}

}  // namespace

void prepare_stacks() noexcept {
  // The state, and the unwinder that capture_stack loads on its first
  // use. The debug information is read when a frame is first named: it
  // can take a tenth of a second, which only a report should pay.
  std::uintptr_t pc = 0;
  capture_stack(&pc, 1, 0);
}

int capture_stack(std::uintptr_t* pcs, int max, int skip) noexcept {
  backtrace_state* s = state();
  if (!s || max <= 0) return 0;
  Capture c{pcs, max};
  // One more: this function's own frame.
  backtrace_simple(s, skip + 1, on_pc, ignore_error, &c);
  return c.n;
}

void write_stack(TextOut out, const std::uintptr_t* pcs, int n, bool cut) noexcept {
  int line_number = 0;
  for (int i = 0; i < n;) {
    int same = 1;
    while (i + same < n && pcs[i + same] == pcs[i]) ++same;
    write_frame(out, pcs[i], line_number);
    if (same > 1) {
      put(out, "\t... the frame above ");
      put_decimal(out, static_cast<std::uint64_t>(same - 1));
      put(out, " more times\n");
    }
    i += same;
  }
  if (cut) put(out, "\t... outer frames not shown\n");
}

}  // namespace testkit::detail
