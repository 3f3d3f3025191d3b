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
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error;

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
  constexpr explicit Kind(std::string_view message) noexcept
      : ErrorNode(false), message_(message) {}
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

  // An Error referring to `node` (which may be null), adding a reference
  // when the node is counted. For a freshly allocated node (reference count
  // 0) this takes ownership.
  static Error from_node(const ErrorNode* node) noexcept {
    Error e;
    e.node_ = node;
    e.retain();
    return e;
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

// A value or an error: exactly one of the two is meaningful. On success the
// error is absent.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit on purpose
  Result(const Kind& kind) : err_(kind) {}       // NOLINT: implicit on purpose

  explicit operator bool() const noexcept { return !err_; }
  const Error& error() const noexcept { return err_; }
  T& value() & noexcept { return value_; }
  const T& value() const& noexcept { return value_; }
  T&& value() && noexcept { return std::move(value_); }
  T& operator*() & noexcept { return value_; }
  T* operator->() noexcept { return &value_; }

 private:
  T value_{};
  Error err_;
};

}  // namespace base
