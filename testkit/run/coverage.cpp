#include "testkit/run/coverage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fmt.hpp"
#include "testkit/run/profile.hpp"

#if TESTKIT_HAVE_COVERAGE
// The profile runtime of clang's -fprofile-instr-generate.
extern "C" void __llvm_profile_set_filename(const char* name);  // NOLINT(bugprone-reserved-identifier)
extern "C" int __llvm_profile_write_file(void);                 // NOLINT(bugprone-reserved-identifier)
#endif

namespace testkit::detail {
#if TESTKIT_HAVE_COVERAGE
namespace {

std::atomic<bool> g_asked{false};

}  // namespace
#endif

bool have_coverage() { return TESTKIT_HAVE_COVERAGE != 0; }

bool start_coverage_profile(const std::string& path, std::FILE* err) {
  // The runtime would only say later, on its own, that it cannot write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fputs(base::format("testing: cannot create the coverage profile %s: %s\n", path, std::strerror(errno)).c_str(),
               err);
    return false;
  }
  ::close(fd);
#if TESTKIT_HAVE_COVERAGE
  // The runtime keeps the pointer: the name must live as long as the process.
  static std::string name;
  name = profile_from_here(path);
  __llvm_profile_set_filename(name.c_str());
  g_asked.store(true);
#endif
  return true;
}

void rename_coverage_profile_after_fork() noexcept {
#if TESTKIT_HAVE_COVERAGE
  // The runtime keeps the pointer: the name must live as long as the process.
  static std::string name;
  const char* pattern = std::getenv("LLVM_PROFILE_FILE");
  if (g_asked.load() || !pattern || !*pattern) return;
  name = pattern;
  __llvm_profile_set_filename(name.c_str());
#endif
}

void write_coverage_profile() noexcept {
#if TESTKIT_HAVE_COVERAGE
  if (g_asked.load()) __llvm_profile_write_file();
#endif
}

}  // namespace testkit::detail
