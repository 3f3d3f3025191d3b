// Formats that must not compile; each block is built alone by the
// fmt_compile_checks test (see tests/CMakeLists.txt).
#include "base/fmt.hpp"

void formats_that_do_not_compile() {
#if defined(BAD_COUNT)
  (void)base::format("%d %d", 1);
#elif defined(BAD_TYPE)
  (void)base::format("%d", "text");
#elif defined(BAD_VERB)
  (void)base::format("%x", 1);
#elif defined(NO_W)
  (void)base::errorf("%s", "text");
#elif defined(TWO_W)
  (void)base::errorf("%w %w", base::Error(), base::Error());
#elif defined(W_IN_FORMAT)
  (void)base::format("%w", base::Error());
#else
  (void)base::format("%d", 1);
  (void)base::errorf("%w: %d", base::Error(), 1);
#endif
}
