// Result<T, E>: a value or an error, the one error-carrying return type of ormek.
// Errors are values: components return Result instead of throwing across their
// boundaries. The shape follows std::expected (C++23), which g++ 12 lacks in C++20.
#pragma once

#include <cassert>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesk_core {

// Wraps an error so that it converts into any Result<T, E> with a compatible E.
template <class E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};
template <class E>
Err(E) -> Err<E>;

namespace detail {
[[noreturn]] void result_access_failed(const char* what) noexcept;
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  bool has_value() const noexcept { return ok(); }
  explicit operator bool() const noexcept { return ok(); }

  // Precondition: ok(). Violations abort with a message rather than read garbage.
  T& value() & { check_value(); return *std::get_if<0>(&v_); }
  const T& value() const& { check_value(); return *std::get_if<0>(&v_); }
  T&& value() && { check_value(); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Precondition: !ok().
  E& error() & { check_error(); return *std::get_if<1>(&v_); }
  const E& error() const& { check_error(); return *std::get_if<1>(&v_); }
  E&& error() && { check_error(); return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? *std::get_if<0>(&v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // Maps the value, keeps the error.
  template <class F>
  auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
    if (ok()) return std::forward<F>(f)(std::move(*std::get_if<0>(&v_)));
    return Err(std::move(*std::get_if<1>(&v_)));
  }
  // Maps the error, keeps the value.
  template <class F>
  auto map_err(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (ok()) return std::move(*std::get_if<0>(&v_));
    return Err(std::forward<F>(f)(std::move(*std::get_if<1>(&v_))));
  }

 private:
  void check_value() const {
    if (!ok()) detail::result_access_failed("Result::value() on an error");
  }
  void check_error() const {
    if (ok()) detail::result_access_failed("Result::error() on a value");
  }
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Err<G> e) : err_(std::move(e.error)), has_err_(true) {}

  bool ok() const noexcept { return !has_err_; }
  bool has_value() const noexcept { return ok(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (has_err_) detail::result_access_failed("Result::value() on an error");
  }
  E& error() & { check_error(); return err_; }
  const E& error() const& { check_error(); return err_; }
  E&& error() && { check_error(); return std::move(err_); }

  template <class F>
  auto map_err(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    if (ok()) return {};
    return Err(std::forward<F>(f)(std::move(err_)));
  }

 private:
  void check_error() const {
    if (!has_err_) detail::result_access_failed("Result::error() on a value");
  }
  E err_{};
  bool has_err_ = false;
};

}  // namespace vesk_core

// Propagates an error: `auto x = VESK_TRY(f());` evaluates to the value, or returns the
// error from the enclosing function (whose Result error type must accept it).
#define VESK_TRY(expr)                                                   \
  ({                                                                     \
    auto&& vesk_try_r_ = (expr);                                         \
    if (!vesk_try_r_.ok()) return ::vesk_core::Err(std::move(vesk_try_r_).error()); \
    std::move(vesk_try_r_).value();                                      \
  })

// For Result<void, E>: returns the error, or continues.
#define VESK_TRY_VOID(expr)                                              \
  do {                                                                   \
    auto&& vesk_try_r_ = (expr);                                         \
    if (!vesk_try_r_.ok()) return ::vesk_core::Err(std::move(vesk_try_r_).error()); \
  } while (0)
