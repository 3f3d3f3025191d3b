// Misuse of error values that must not compile; each block is built alone by
// the error_compile_check tests (see tests/CMakeLists.txt), and each fails for
// its own reason only: the code around it is the OK case, which compiles.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace {

constinit const base::Kind ErrKind{"kind"};

class Tagged final : public base::CountedNode {
 public:
  std::string_view message() const noexcept override { return "tagged"; }
};

// Looks like a node (it has a message) but is none.
struct NotANode {
  std::string_view message() const noexcept { return "not a node"; }
};

#if defined(RETURN_BRACES)
// Neither a value nor an error.
base::Result<int> nothing() { return {}; }
#endif

base::Result<int> a_value() { return 1; }
base::Result<int> a_kind() { return ErrKind; }
base::Result<std::string> a_converted_value() { return "text"; }
base::Result<int> an_error() { return base::make_error<Tagged>(); }

}  // namespace

int uses() {
  const base::Error made = base::make_error<Tagged>();
  const base::Error from_kind = ErrKind;
  const base::Error copy = made;
  int sum = *a_value() + static_cast<int>(a_converted_value()->size()) + (a_kind() ? 0 : 1);
  if (base::as<Tagged>(copy) != nullptr && base::as<base::Kind>(from_kind) == &ErrKind) ++sum;
  const base::Result<int> failed = an_error();
  if (!failed && base::is(failed.status(), made)) ++sum;
  const base::Kind& same_kind = ErrKind;  // a kind is referred to, never copied
  if (base::Error(same_kind) == from_kind) ++sum;

#if defined(RESULT_FROM_BRACES)
  base::Result<int> r = {};
#elif defined(RESULT_FROM_NULLPTR)
  base::Result<int> r(nullptr);
#elif defined(RESULT_OF_REFERENCE)
  using Bad = base::Result<int&>;
#elif defined(RESULT_OF_ERROR)
  using Bad = base::Result<base::Error>;
#elif defined(ERROR_FROM_RAW_NODE)
  const base::Error adopted(made.node());
#elif defined(ERROR_ADOPTING_RAW_NODE)
  const base::Error adopted(made.node(), base::Error::kAdopt);
#elif defined(MAKE_ERROR_NOT_A_NODE)
  (void)base::make_error<NotANode>();
#elif defined(MAKE_ERROR_KIND)
  // A kind has static storage and no reference count.
  (void)base::make_error<base::Kind>("kind");
#elif defined(AS_NOT_A_NODE)
  (void)base::as<NotANode>(made);
#elif defined(COPY_KIND)
  const base::Kind copied = ErrKind;
#endif
  return sum;
}
