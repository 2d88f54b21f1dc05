// quarn::Expected and quarn::Unexpected: std::expected and std::unexpected
// where the standard library has them (libstdc++ 12 with g++, libc++ 16 and
// later). Older pairs, such as clang 14 with libstdc++ 12 whose <expected>
// needs newer concepts support, get a minimal stand-in of our own with the
// same member names and the few members the code uses; its value() on an
// error throws BadExpectedAccess as the real one does.
#pragma once

#if __has_include(<expected>)
#include <expected>
#endif

#if defined(__cpp_lib_expected)

namespace quarn {
// Result and QUARN_TRY in core/error.hpp name only these aliases, so they compile the same whether
// the standard types or the ones below stand behind them.
template <class T, class E> using Expected = std::expected<T, E>;
template <class E> using Unexpected = std::unexpected<E>;
template <class E> using BadExpectedAccess = std::bad_expected_access<E>;
} // namespace quarn

#else

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarn {
namespace expected_standin {

template <class E> class bad_expected_access : public std::exception {
public:
  // Takes the error by value and moves it in, so the exception owns its copy and outlives the
  // Expected that threw it.
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  [[nodiscard]] const char *what() const noexcept override { return "bad access to Expected"; }
  [[nodiscard]] const E &error() const &noexcept { return error_; }

private:
  E error_;
};

template <class E> class unexpected {
public:
  // Without the constraint this template would be a better match than the copy constructor for a
  // non-const unexpected, and would try to build E from the wrapper itself.
  template <class Err = E>
  requires(!std::is_same_v<std::remove_cvref_t<Err>, unexpected>) constexpr explicit unexpected(
      Err &&e)
      : error_(std::forward<Err>(e)) {}
  constexpr const E &error() const &noexcept { return error_; }
  constexpr E &error() &noexcept { return error_; }
  constexpr E &&error() &&noexcept { return std::move(error_); }

private:
  E error_;
};
template <class E> unexpected(E) -> unexpected<E>;

// Holds the value at variant index 0 or the error at index 1. Constructors and accessors select by
// index, not by type, so the two stay distinct even when T and E are the same type.
template <class T, class E> class expected {
public:
  using value_type = T;
  using error_type = E;

  // The default state is success with a value-initialised T, not an error.
  constexpr expected() : v_(std::in_place_index<0>) {}
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           std::is_constructible_v<T, U>) constexpr expected(U &&v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G> &u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G> &&u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Unchecked: get_if yields nullptr when the error is held, so test has_value() first or go
  // through value().
  constexpr T &operator*() & { return *std::get_if<0>(&v_); }
  constexpr const T &operator*() const & { return *std::get_if<0>(&v_); }
  constexpr T &&operator*() && { return std::move(*std::get_if<0>(&v_)); }
  constexpr T *operator->() { return std::get_if<0>(&v_); }
  constexpr const T *operator->() const { return std::get_if<0>(&v_); }
  // The comma runs checked() first, so a held error throws before the dereference is reached.
  constexpr T &value() & { return checked(), **this; }
  constexpr const T &value() const & { return checked(), **this; }
  constexpr T &&value() && { return checked(), std::move(**this); }
  // The mirror of operator*: valid only while the error is held.
  constexpr E &error() & { return *std::get_if<1>(&v_); }
  constexpr const E &error() const & { return *std::get_if<1>(&v_); }
  constexpr E &&error() && { return std::move(*std::get_if<1>(&v_)); }
  template <class U> constexpr T value_or(U &&other) const & {
    // The fallback is converted to T only when there is an error; a held value is copied out.
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  // Compares with a plain value. An error equals no value, and the has_value() test must come
  // first because *x is unchecked.
  template <class U>
  requires(!std::is_same_v<U, expected>) friend constexpr bool operator==(const expected &x,
                                                                          const U &v) {
    return x.has_value() && *x == v;
  }

private:
  constexpr void checked() const {
    // error() is const here, so the exception gets a copy and this object keeps its error.
    if (!has_value()) throw bad_expected_access<E>(error());
  }

  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is stored as the absence of an error: an empty optional
// means has_value().
template <class E> class expected<void, E> {
public:
  using value_type = void;
  using error_type = E;

  // The empty optional makes this success, which is what "return {};" yields in a function
  // returning Result<void>.
  constexpr expected() = default;
  template <class G> constexpr expected(const unexpected<G> &u) : e_(u.error()) {}
  template <class G> constexpr expected(unexpected<G> &&u) : e_(std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>(*e_);
  }
  // Valid only after has_value() returned false; the optional is empty otherwise.
  constexpr E &error() & { return *e_; }
  constexpr const E &error() const & { return *e_; }
  constexpr E &&error() && { return std::move(*e_); }

private:
  std::optional<E> e_;
};

} // namespace expected_standin

template <class T, class E> using Expected = expected_standin::expected<T, E>;
template <class E> using Unexpected = expected_standin::unexpected<E>;
template <class E> using BadExpectedAccess = expected_standin::bad_expected_access<E>;

} // namespace quarn

#endif
