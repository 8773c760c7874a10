#pragma once
// A collaborator a part cannot work without: a hook (a std::function), a pointer (plain or
// shared) or a text (a
// folder's name, say) that has no empty state a part could test for. It has no default, so an
// environment struct that holds one cannot be brace-made without it: the compiler, not a list kept
// beside the struct, catches the wiring that forgot one. A value that is empty when given (an empty
// std::function passed on, a null pointer, an empty text) stops the program at once, naming the
// collaborator's type, as the part would otherwise fail far from the wiring at its first use. It
// stops rather than throws: parts are made inside the toolkit's start callback, which no exception
// may cross.
//
// A feature that may be off keeps a plain std::function or pointer, named "...IfEnabled" or
// "optional...", and its part tests it.
//
// Threads: as the wrapped value.

#include <concepts>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <type_traits>
#include <utility>

namespace Quorvane::Platform {

template <class T> class Required {
public:
  Required() = delete;
  // A literal "none" is refused by the compiler.
  Required(std::nullptr_t) = delete;

  template <class U>
  requires(!std::same_as<std::remove_cvref_t<U>, Required> && std::constructible_from<T, U&&>)
      Required(U&& value)
      : value_(std::forward<U>(value)) { // NOLINT: converts like the value
    if (IsEmpty(value_))
      RefuseEmpty();
  }

  template <class... Args>
  requires std::invocable<const T&, Args...>
  decltype(auto) operator()(Args&&... args) const {
    return std::invoke(value_, std::forward<Args>(args)...);
  }

  auto operator->() const requires std::is_pointer_v<T> { return value_; }
  // A smart pointer's arrow, for a collaborator held shared.
  const T& operator->() const
      requires(!std::is_pointer_v<T> && requires(const T& t) { t.operator->(); }) {
    return value_;
  }
  auto& operator*() const requires std::is_pointer_v<T> { return *value_; }

  const T& Get() const { return value_; }
  operator const T&() const { return value_; } // NOLINT: passes on as the plain value

private:
  static bool IsEmpty(const T& value) {
    if constexpr (requires { value.empty(); })
      return value.empty();
    else
      return !static_cast<bool>(value);
  }
  [[noreturn]] static void RefuseEmpty() {
    std::fprintf(stderr, "a required collaborator was given empty: %s\n", __PRETTY_FUNCTION__);
    std::abort();
  }

  T value_;
};

// A required hook of the given signature.
template <class Signature> using RequiredFn = Required<std::function<Signature>>;

} // namespace Quorvane::Platform
