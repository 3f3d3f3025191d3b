// Error values.
//
// A failure travels as a returned `Error`. An `Error` is either absent (the
// default, tested with `!err`) or refers to an immutable node that has a
// message and at most one cause. Two sorts of node exist:
//
//   * a kind (`Kind`): a fixed message and no cause, identified by its
//     address. Kinds are constant-initialised objects with static storage, so
//     they exist before any dynamic initialisation runs and are never freed;
//     two kinds with equal messages are still different kinds.
//   * a wrapped error: a message made from a format with exactly one `%w`
//     and the error given for it as cause (see `errorf` in fmt.hpp, and
//     `wrap` below for the primitive).
//
// `is(err, target)` walks the chain err, cause(err), ... and is true when a
// link is the target itself or when the link's own `matches` rule accepts the
// target. An absent error matches nothing.
//
// Copying an `Error` costs a pointer copy, plus a reference count update for
// heap nodes; kinds are not counted.
//
// Threads: Errors that share a node may be copied, passed between threads
// and dropped from several threads at once, with no locking by the caller:
// the reference count is atomic and a node never changes after it is made,
// so reading its message, cause or matching rule from any thread is safe
// too. What is not safe is one `Error` object (or one `Result`) used by two
// threads at once when either of them changes it: assigning to it, moving
// from it, swapping or destroying it. Give each thread its own copy.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

class Error;
class CountedNode;

// One link of an error chain. Subclasses are immutable after construction.
class ErrorNode {
 public:
  ErrorNode(const ErrorNode&) = delete;
  ErrorNode& operator=(const ErrorNode&) = delete;

  virtual std::string_view message() const noexcept = 0;
  // The wrapped error, or nullptr.
  virtual const ErrorNode* cause() const noexcept { return nullptr; }
  // A rule of this link's own for the "is" test, beside identity.
  virtual bool matches(const ErrorNode& /*target*/) const noexcept { return false; }

 protected:
  // `counted` is false for nodes of static storage duration.
  constexpr explicit ErrorNode(bool counted) noexcept : counted_(counted) {}
  virtual ~ErrorNode() = default;

 private:
  friend class Error;
  bool counted_;
  mutable std::atomic<long> refs_{0};
};

// A distinct error condition with a fixed message. Declare kinds as
// `constinit const base::Kind ErrSomething{"Message"};` (or `inline` in a
// header) so that they are ready before any other static initialisation.
class Kind final : public ErrorNode {
 public:
  constexpr explicit Kind(std::string_view message) noexcept : ErrorNode(false), message_(message) {}
  std::string_view message() const noexcept override { return message_; }

 private:
  std::string_view message_;
};

class [[nodiscard]] Error {
 public:
  constexpr Error() noexcept = default;
  // A reference to a kind (or to any node of static storage duration).
  Error(const Kind& kind) noexcept : node_(&kind) {}  // NOLINT: implicit on purpose
  Error(const Error& other) noexcept : node_(other.node_) { retain(); }
  Error(Error&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Error& operator=(const Error& other) noexcept {
    Error copy(other);
    swap(copy);
    return *this;
  }
  Error& operator=(Error&& other) noexcept {
    Error moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Error() {
    if (node_ && node_->counted_) release();
  }

  // True when an error is present.
  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The message; empty for an absent error.
  std::string_view message() const noexcept { return node_ ? node_->message() : std::string_view(); }
  std::string to_string() const { return std::string(message()); }

  // The wrapped error; absent when there is none.
  Error cause() const noexcept;

  const ErrorNode* node() const noexcept { return node_; }

  // Identity: the same node (or both absent).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

  void swap(Error& other) noexcept { std::swap(node_, other.node_); }

 private:
  template <class Node, class... Args>
    requires std::derived_from<Node, CountedNode>
  friend Error make_error(Args&&... args);

  // Refers to `node` and holds a reference of its own to it (counted nodes
  // only): a new node's count starts here, an existing node that this value
  // comes to share (a cause handed out) gains one.
  enum Adopt { kAdopt };
  Error(const ErrorNode* node, Adopt) noexcept : node_(node) { retain(); }

  void retain() const noexcept {
    if (node_ && node_->counted_) node_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  const ErrorNode* node_ = nullptr;
};

// A heap node whose lifetime is shared by the `Error` values that refer to it.
// Subclass it for errors with a matching rule of their own.
class CountedNode : public ErrorNode {
 protected:
  CountedNode() noexcept : ErrorNode(true) {}
};

// The wrapped error with the given message and cause (which may be absent).
Error wrap(std::string message, Error cause);

// The "is" test.
bool is(const Error& err, const Error& target) noexcept;

// An error with the given message and no cause, distinct from every other.
// For messages made at run time; prefer a `Kind` for fixed conditions.
Error new_error(std::string message);

namespace detail {
// Ends the process with "base::Result: <what>" on standard error, in every
// build type.
[[noreturn]] void result_misuse(const char* what) noexcept;
}  // namespace detail

// A new node of type `Node` (a `CountedNode`), made from `args`, as the
// Error that owns it. This is the only way to make a heap node, and the only
// way to give an Error a node other than a kind: no Error is made from a
// raw pointer, so every counted node is owned from the moment it exists.
template <class Node, class... Args>
  requires std::derived_from<Node, CountedNode> Error make_error(Args&&... args) {
    return Error(new Node(std::forward<Args>(args)...), Error::kAdopt);
  }

// The first link of the chain err, cause(err), ... that is a `Node` (or is
// derived from it); nullptr when `err` is absent or no link is one. The
// pointer is valid as long as `err`, or a copy sharing its node, lives.
template <class Node>
  requires std::derived_from<Node, ErrorNode>
const Node* as(const Error& err) noexcept {
  for (const ErrorNode* link = err.node(); link; link = link->cause()) {
    if (const auto* found = dynamic_cast<const Node*>(link)) return found;
  }
  return nullptr;
}

// What a Result may hold: an object type that is not an array and not an
// Error (a function that gives only an error returns an `Error`).
template <class T>
concept ResultValue = std::is_object_v<T> && !std::is_array_v<T> && !std::is_same_v<std::remove_cv_t<T>, Error>;

// A value or an error: exactly one of the two is held, so `T` needs no
// default constructor.
//
// Misuse that shows in the source does not compile: a Result of a reference
// or of an Error, and a Result made from nothing (`Result<T> r = {};`,
// `return {};`) or from nullptr. A Result made from an absent error would
// hold neither, so making one stops the process.
//
// Access is checked in every build type, NDEBUG or not: `value()`, `*` and
// `->` on a Result that holds an error, and `error()` on one that holds a
// value, stop the process with "base::Result: " and the misuse named on
// standard error. Test with `if (r)` or `r.ok()` first, or read `status()`,
// which any Result answers: a check that finds a Result in the wrong state
// can report it and go on.
template <ResultValue T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : held_(std::in_place_index<0>, value) {}        // NOLINT: implicit on purpose
  Result(T&& value) : held_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Kind> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : held_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : held_(std::in_place_index<1>, std::move(err)) {           // NOLINT: implicit on purpose
    if (!*std::get_if<1>(&held_)) detail::result_misuse("made from an absent error");
  }
  Result(const Kind& kind) : held_(std::in_place_index<1>, Error(kind)) {}  // NOLINT: implicit on purpose
  // Nothing is neither a value nor an error: `return {};` and a Result
  // made from nullptr do not compile.
  Result() = delete;
  Result(std::nullptr_t) = delete;

  bool ok() const noexcept { return held_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The error held, or an absent error when a value is held.
  Error status() const noexcept { return ok() ? Error() : *std::get_if<1>(&held_); }

  const Error& error() const& noexcept {
    if (ok()) detail::result_misuse("error() called on a value");
    return *std::get_if<1>(&held_);
  }
  Error error() && noexcept {
    if (ok()) detail::result_misuse("error() called on a value");
    return std::move(*std::get_if<1>(&held_));
  }

  T& value() & noexcept { return get(); }
  const T& value() const& noexcept { return get(); }
  T&& value() && noexcept { return std::move(get()); }
  T& operator*() & noexcept { return get(); }
  const T& operator*() const& noexcept { return get(); }
  T&& operator*() && noexcept { return std::move(get()); }
  T* operator->() noexcept { return &get(); }
  const T* operator->() const noexcept { return &get(); }

 private:
  T& get() noexcept {
    if (!ok()) detail::result_misuse("value accessed on an error");
    return *std::get_if<0>(&held_);
  }
  const T& get() const noexcept {
    if (!ok()) detail::result_misuse("value accessed on an error");
    return *std::get_if<0>(&held_);
  }

  std::variant<T, Error> held_;
};

}  // namespace base
