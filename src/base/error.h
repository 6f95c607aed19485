// Errors as values: a short lower-case text, an optional wrapped cause whose
// text follows ": ", an identity for sentinels and an optional typed detail.
// Immutable and cheap to copy; safe to share between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace ombix::base {

class Error {
 public:
  // A fresh error with its own identity (compare with Is only to itself).
  explicit Error(std::string text);

  // A sentinel: an error value meant to be compared by identity with Is.
  static Error Sentinel(std::string text) { return Error(std::move(text)); }

  // "context: cause", with cause kept for Is and As.
  static Error Wrap(std::string_view context, const Error& cause);

  // An error whose whole text is given, with cause kept for Is and As; for
  // messages where the cause's text stands elsewhere than at the end.
  static Error WithCause(std::string text, const Error& cause);

  // An error that carries a typed value, found again with As<T>.
  template <typename T>
  static Error Typed(std::string text, T value, const Error* cause = nullptr) {
    Error e(std::move(text));
    auto node = std::make_shared<Node>(*e.node_);
    node->identity = node.get();
    node->detail = std::make_shared<T>(std::move(value));
    node->detailType = &typeid(T);
    if (cause) node->cause = cause->node_;
    e.node_ = std::move(node);
    return e;
  }

  // The full text, causes included.
  const std::string& Text() const { return node_->text; }
  const char* c_str() const { return node_->text.c_str(); }

  // The wrapped cause, or nullptr.
  std::shared_ptr<const Error> Cause() const;

  // True when e is this error or one of its causes is (identity, not text).
  bool Is(const Error& target) const;

  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (n->detailType && *n->detailType == typeid(T)) return static_cast<const T*>(n->detail.get());
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    // Identity: the node a sentinel was born with. Copies of an Error share it.
    const Node* identity = nullptr;
    std::shared_ptr<const void> detail;
    const std::type_info* detailType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

// Errorf-like helpers: Errorf("bad %s", x) and Wrapf(cause, "reading %s", path).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// Sentinels shared by every package.
extern const Error ErrNotFound;
extern const Error ErrCancelled;
extern const Error ErrDeadlineExceeded;
extern const Error ErrClosed;

}  // namespace ombix::base

template <>
struct fmt::formatter<ombix::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ombix::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
