// std::expected where the standard library has it (libstdc++ 12 with g++,
// libc++ 16 and later). Older pairs, such as clang 14 with libstdc++ 12 whose
// <expected> needs newer concepts support, get this minimal stand-in with the
// same names and the few members the code uses.
#pragma once

#if __has_include(<expected>)
#include <expected>
#endif

#if !defined(__cpp_lib_expected)
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E> class unexpected {
public:
  template <class Err = E>
  requires(!is_same_v<remove_cvref_t<Err>, unexpected>) constexpr explicit unexpected(Err &&e)
      : error_(std::forward<Err>(e)) {}
  constexpr const E &error() const &noexcept { return error_; }
  constexpr E &error() &noexcept { return error_; }
  constexpr E &&error() &&noexcept { return std::move(error_); }

private:
  E error_;
};
template <class E> unexpected(E) -> unexpected<E>;

template <class T, class E> class expected {
public:
  using value_type = T;
  using error_type = E;

  constexpr expected() : v_(in_place_index<0>) {}
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> &&
           is_constructible_v<T, U>) constexpr expected(U &&v)
      : v_(in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G> &u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G> &&u) : v_(in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr T &operator*() & { return std::get<0>(v_); }
  constexpr const T &operator*() const & { return std::get<0>(v_); }
  constexpr T &&operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T *operator->() { return &std::get<0>(v_); }
  constexpr const T *operator->() const { return &std::get<0>(v_); }
  constexpr T &value() & { return std::get<0>(v_); }
  constexpr const T &value() const & { return std::get<0>(v_); }
  constexpr T &&value() && { return std::get<0>(std::move(v_)); }
  constexpr E &error() & { return std::get<1>(v_); }
  constexpr const E &error() const & { return std::get<1>(v_); }
  constexpr E &&error() && { return std::get<1>(std::move(v_)); }
  template <class U> constexpr T value_or(U &&other) const & {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  requires(!is_same_v<U, expected>) friend constexpr bool operator==(const expected &x,
                                                                     const U &v) {
    return x.has_value() && *x == v;
  }

private:
  variant<T, E> v_;
};

template <class E> class expected<void, E> {
public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G> constexpr expected(const unexpected<G> &u) : e_(u.error()) {}
  template <class G> constexpr expected(unexpected<G> &&u) : e_(std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {}
  constexpr E &error() & { return *e_; }
  constexpr const E &error() const & { return *e_; }
  constexpr E &&error() && { return std::move(*e_); }

private:
  optional<E> e_;
};

} // namespace std
#endif
