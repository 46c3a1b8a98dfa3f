// The part of std::expected the program uses, for standard libraries that lack it.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Wraps an error so that the constructors of expected can tell it from a value; the deduction
// guide below lets unexpected(e) take E from its argument.
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : error_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // Exists only when T has a default constructor, and then holds a default-constructed T.
  constexpr expected() requires std::is_default_constructible_v<T> : data_(std::in_place_index<0>) {}
  // Not chosen for expected itself or for unexpected<E>, so copies and errors reach their own
  // constructors; anything else that builds a T becomes the value.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>> && std::is_constructible_v<T, U>)
  constexpr expected(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}
  // An unexpected of any error type that converts to E builds the error alternative.
  template <class G>
  constexpr expected(const unexpected<G>& e) : data_(std::in_place_index<1>, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : data_(std::in_place_index<1>, std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return data_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Unchecked: on an error, std::get throws std::bad_variant_access.
  constexpr T& operator*() & { return std::get<0>(data_); }
  constexpr const T& operator*() const& { return std::get<0>(data_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(data_)); }
  constexpr T* operator->() { return &std::get<0>(data_); }
  constexpr const T* operator->() const { return &std::get<0>(data_); }
  // The comma runs check() first, so value() aborts on an error instead of throwing.
  constexpr T& value() & { return check(), std::get<0>(data_); }
  constexpr const T& value() const& { return check(), std::get<0>(data_); }
  constexpr T&& value() && { return check(), std::get<0>(std::move(data_)); }
  constexpr E& error() & { return std::get<1>(data_); }
  constexpr const E& error() const& { return std::get<1>(data_); }
  constexpr E&& error() && { return std::get<1>(std::move(data_)); }
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    // Returns a copy of the value, or else the fallback converted to T.
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  constexpr void check() const {
    if (!has_value()) std::abort();
  }
  // Index 0 holds the value and index 1 holds the error; has_value reads the index.
  std::variant<T, E> data_;
};

// The void case keeps a flag instead of a variant. error_ is built even on success, so E must be
// default-constructible.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& e) : error_(e.error()), ok_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : error_(std::move(e).error()), ok_(false) {}

  constexpr bool has_value() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }
  // Does nothing; only value() checks for success and aborts when there is none.
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!ok_) std::abort();
  }
  constexpr E& error() & { return error_; }
  constexpr const E& error() const& { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace std
