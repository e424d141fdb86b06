// weburl::expected / weburl::unexpected: std::expected where the standard
// library provides it, a minimal stand-in otherwise.
//
// Why: the fuzzing configuration builds this library with clang++ 14 against
// libstdc++ 12, whose <expected> is only enabled for __cpp_concepts >= 202002L
// (clang 14 reports 201907L). With GCC 12 (every other build) weburl::expected
// *is* std::expected (a using-declaration, not a new type), so code outside
// this library may keep writing std::expected<weburl::Url, weburl::Failure>.
// The stand-in is only ever compiled in a configuration where std::expected
// does not exist, so the two can never meet in one program.
#pragma once

#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>

namespace weburl {
using std::expected;
using std::unexpected;
}  // namespace weburl

#else
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace weburl {

template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : error_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }

 private:
  E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

// The subset of std::expected this project uses: construction from a value or
// an unexpected, has_value/operator bool, value access, error().
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() : v_(std::in_place_index<0>) {}
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, expected> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>>>
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& value() & { check(); return std::get<0>(v_); }
  constexpr const T& value() const& { check(); return std::get<0>(v_); }
  constexpr T&& value() && { check(); return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & noexcept { return std::get<0>(v_); }
  constexpr const T& operator*() const& noexcept { return std::get<0>(v_); }
  constexpr T&& operator*() && noexcept { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() noexcept { return &std::get<0>(v_); }
  constexpr const T* operator->() const noexcept { return &std::get<0>(v_); }
  constexpr const E& error() const& noexcept { return std::get<1>(v_); }
  constexpr E& error() & noexcept { return std::get<1>(v_); }
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(d));
  }

 private:
  constexpr void check() const {
    if (!has_value()) std::abort();  // no bad_expected_access in the stand-in
  }
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false), error_(u.error()) {}

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr void value() const {
    if (!has_) std::abort();
  }
  constexpr void operator*() const noexcept {}
  constexpr const E& error() const& noexcept { return error_; }

 private:
  bool has_ = true;
  E error_{};
};

}  // namespace weburl
#endif
