#pragma once
// A field of the session controller that the user interface watches. It reads and assigns like
// the plain value, so the controller's code stays as it is; every assignment is also told to the
// views through an Observable<T>, made when the first view asks for it. Change handlers are not
// run from here: the controller runs them in its setters.
//
// Threads: main thread only (assignments and Observe()).

#include "platform/core/Observable.h"

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace Quorvane::Stream {

template <class T> class Published {
public:
  Published() = default;
  Published(T initial) : value_(std::move(initial)) {} // NOLINT: reads like the plain value
  Published(const Published&) = delete;
  Published& operator=(const Published& other) { return *this = other.value_; }

  Published& operator=(T value) {
    value_ = std::move(value);
    if (feed_)
      feed_->Set(value_);
    return *this;
  }
  // Assigns (and tells the views) only a value that differs.
  void Update(T value) {
    if (!(value_ == value))
      *this = std::move(value);
  }
  operator const T&() const { return value_; } // NOLINT: reads like the plain value
  const T& get() const { return value_; }
  // Like the plain field: an optional's arrow reaches its value, anything else's the field.
  auto operator->() const {
    if constexpr (requires(const T& t) { t.has_value(); })
      return value_.operator->();
    else
      return &value_;
  }

  // A change in place (a map's entry, say), told to the views as one assignment.
  template <class F> void Modify(F&& change) {
    T copy = value_;
    std::forward<F>(change)(copy);
    *this = std::move(copy);
  }
  // A container's own reads, for container fields.
  auto begin() const requires requires(const T& t) { t.begin(); }
  { return value_.begin(); }
  auto end() const requires requires(const T& t) { t.end(); }
  { return value_.end(); }
  auto size() const requires requires(const T& t) { t.size(); }
  { return value_.size(); }
  bool empty() const requires requires(const T& t) { t.empty(); }
  { return value_.empty(); }
  template <class K> decltype(auto) at(const K& key) const requires requires(const T& t) {
    t.at(key);
  }
  { return value_.at(key); }

  // The views' feed: the current value first, then every later assignment. Const, so that an
  // owner can hand its views the field to read and watch without handing them its assignments.
  Platform::Observable<T>& Observe(Platform::MainExecutor& main) const {
    if (!feed_)
      feed_ = std::make_unique<Platform::Observable<T>>(main, value_);
    return *feed_;
  }

  // The optional's own reads and its reset, for optional fields.
  bool has_value() const requires requires(const T& t) { t.has_value(); }
  { return value_.has_value(); }
  template <class U> auto value_or(U&& fallback) const requires requires(const T& t) {
    t.value_or(std::forward<U>(fallback));
  }
  { return value_.value_or(std::forward<U>(fallback)); }
  void reset() requires requires(T& t) { t.reset(); }
  { *this = T{}; }
  explicit operator bool() const requires requires(const T& t) { t.has_value(); }
  { return value_.has_value(); }
  decltype(auto) operator*() const requires requires(const T& t) { *t; }
  { return *value_; }

  // Compares like the plain value (an optional field against a number, too, by the value's own
  // conversion). Not a template: a constrained one recurses without end under clang.
  friend bool operator==(const Published& a, const T& b) { return a.value_ == b; }
  // An integer field against another integer type (a literal, mostly), converted as above: clang
  // finds the friend above (converting the literal) and the built-in comparison of the field's
  // converted value equally good, and refuses the comparison as ambiguous.
  template <std::integral U>
  requires(std::integral<T> && !std::same_as<U, T>) friend bool operator==(const Published& a,
                                                                           U b) {
    return a.value_ == static_cast<T>(b);
  }

private:
  T value_{};
  mutable std::unique_ptr<Platform::Observable<T>> feed_;
};

} // namespace Quorvane::Stream
