/*
 * Builds errors as chains: each wrapped node holds its cause, is() follows the links until one
 * matches, and release() gives up a reference and deletes the node with the last one.
 */
#include "base/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

class Wrapped final : public CountedNode {
 public:
  Wrapped(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string_view message() const noexcept override { return message_; }
  const ErrorNode* cause() const noexcept override { return cause_.node(); }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

void Error::release() noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference; a
  // node without counted_ is never deleted here.
  if (node_ && node_->counted_ && node_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
  node_ = nullptr;
}

Error Error::cause() const noexcept {
  if (!node_) return {};
  // The cause node is kept alive by this node; sharing it needs a reference.
  return Error(node_->cause(), kAdopt);
}

Error wrap(std::string message, Error cause) { return make_error<Wrapped>(std::move(message), std::move(cause)); }

Error new_error(std::string message) { return wrap(std::move(message), Error()); }

bool is(const Error& err, const Error& target) noexcept {
  const ErrorNode* want = target.node();
  // An absent target matches nothing, not even an absent error.
  if (!want) return false;
  for (const ErrorNode* link = err.node(); link; link = link->cause()) {
    if (link == want || link->matches(*want)) return true;
  }
  return false;
}

namespace detail {
void result_misuse(const char* what) noexcept {
  std::fprintf(stderr, "base::Result: %s\n", what);
  // abort() need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

}  // namespace base
