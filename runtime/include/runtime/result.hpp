/*
 * A function returns either a plain value or unexpected(e), and both convert implicitly into
 * Result, so the wrapper is what tells an error from a value. Callers test has_value() first, then
 * read value() or error(); reading a missing value throws, while reading a missing error trips an
 * assert. The rvalue overloads move the content out but leave the result in the same state,
 * holding a moved-from object.
 */
#pragma once
// A result-or-error value in the shape of C++23 std::expected, which g++ 12 lacks.
#include <cassert>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvane::runtime {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Decay makes the error own its data type: an lvalue is copied rather than referenced, and a
// string literal becomes a const char*, which Result<T, std::string> then converts.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Thrown only by value() on an error result: a programming fault, not a control path.
class BadResultAccess : public std::logic_error {
 public:
  BadResultAccess() : std::logic_error("result holds an error") {}
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Excluding Result itself keeps the copy of a non-const Result on the copy constructor instead
  // of this template.
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT: implicit like expected
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e).error()) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // Copies the held value even from a temporary, so T must be copyable.
  template <class U>
  T value_or(U&& other) const& { return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other)); }

 private:
  void check() const {
    if (!has_value()) throw BadResultAccess();
  }
  // Index 0 is the value and 1 the error; access by index keeps them apart even when T and E are
  // the same type.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so an empty error_ means success and `return {};` reports it.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> e) : error_(std::in_place, std::move(e).error()) {}  // NOLINT

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (!has_value()) throw BadResultAccess();
  }
  // E need not be default-constructible: channels hand a refused value back as the error.
  E& error() & { assert(!has_value()); return *error_; }
  const E& error() const& { assert(!has_value()); return *error_; }
  E&& error() && { assert(!has_value()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace orvane::runtime
