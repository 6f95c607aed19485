// Result<T>: a value or an Error, with the interface of std::expected<T, Error>
// (has_value, value, error, *, ->) so that a later move to it is a rename.
// TRY(expr) returns the error of a failed Result from the enclosing function.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace ombix::base {

namespace detail {
// Reading the value of a failure, or the error of a success, is a fault of
// the caller: it ends the program with the same message in every build,
// instead of reading what is not there.
[[noreturn]] inline void BadResultAccess(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}
inline constexpr char kValueOfFailure[] = "Result::value() on a failure";
inline constexpr char kErrorOfSuccess[] = "Result::error() on a success";
}  // namespace detail

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(google-explicit-constructor)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Result> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  Result(const Error& e) : v_(std::in_place_index<1>, e) {}  // NOLINT
  Result(Error&& e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { check(); return *std::get_if<0>(&v_); }
  const T& value() const& { check(); return *std::get_if<0>(&v_); }
  T&& value() && { check(); return std::move(*std::get_if<0>(&v_)); }
  const Error& error() const {
    if (has_value()) detail::BadResultAccess(detail::kErrorOfSuccess);
    return *std::get_if<1>(&v_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& other) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(other)); }

 private:
  void check() const {
    if (!has_value()) detail::BadResultAccess(detail::kValueOfFailure);
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(const Error& e) : e_(e) {}  // NOLINT
  Result(Error&& e) : e_(std::move(e)) {}  // NOLINT
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) detail::BadResultAccess(detail::kValueOfFailure);
  }
  const Error& error() const {
    if (has_value()) detail::BadResultAccess(detail::kErrorOfSuccess);
    return *e_;
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// The error of a Result as an optional, for code that stores "no error".
template <typename T>
std::optional<Error> ErrorOf(const Result<T>& r) {
  if (r.has_value()) return std::nullopt;
  return r.error();
}

namespace detail {
template <typename T>
decltype(auto) TakeValue(Result<T>&& r) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(r).value();
  }
}
}  // namespace detail

}  // namespace ombix::base

// Evaluates expr (a Result); on failure returns its error from the enclosing
// function, else yields the value. Uses a statement expression (g++ and clang).
#define TRY(expr)                                                        \
  ({                                                                     \
    auto _ombix_try_result = (expr);                                     \
    if (!_ombix_try_result.has_value()) return _ombix_try_result.error(); \
    ::ombix::base::detail::TakeValue(std::move(_ombix_try_result));      \
  })
