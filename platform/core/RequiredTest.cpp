#include "platform/core/Required.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

using Quorvane::Platform::Required;
using Quorvane::Platform::RequiredFn;

namespace {

struct Counter {
  int count = 0;
  void Bump() { ++count; }
};

// The shape of a part's environment: two collaborators it needs and a feature that may be off.
struct Environment {
  RequiredFn<void(std::string_view)> log;
  Required<Counter*> counter;
  std::function<void()> notifyIfEnabled{};
};

constexpr auto Log = [](std::string_view) {};

// The same shape held as plain members, which the checks below must find makeable: a check that
// refused everything would prove nothing.
struct LooseEnvironment {
  std::function<void(std::string_view)> log;
  Counter* counter = nullptr;
  std::function<void()> notifyIfEnabled{};
};

// What the compiler refuses: each check here would be a wiring that forgot a collaborator.
static_assert(!std::is_default_constructible_v<Required<Counter*>>);
static_assert(!std::is_default_constructible_v<RequiredFn<void()>>);
static_assert(!std::is_constructible_v<RequiredFn<void()>, std::nullptr_t>);
static_assert(!std::is_constructible_v<Required<Counter*>, std::nullptr_t>);
static_assert(!std::is_constructible_v<RequiredFn<void()>, int>, "only what the hook can hold");
// Each made dependent on the struct, so that a refusal reads as false rather than stopping the
// build here.
template <class E> constexpr bool kMadeFromNothing = requires {
  E{};
};
template <class E> constexpr bool kRequiredWithoutCounter = requires {
  E{.log = Log};
};
template <class E> constexpr bool kRequiredWithoutLog = requires(Counter* c) {
  E{.counter = c};
};
template <class E> constexpr bool kMadeWithBoth = requires(Counter* c) {
  E{.log = Log, .counter = c};
};
static_assert(!kMadeFromNothing<Environment>);
static_assert(!kRequiredWithoutCounter<Environment>);
static_assert(!kRequiredWithoutLog<Environment>);
static_assert(kMadeWithBoth<Environment>, "every required one given, the option left off");
static_assert(kMadeFromNothing<LooseEnvironment> && kRequiredWithoutCounter<LooseEnvironment> &&
              kRequiredWithoutLog<LooseEnvironment>);

} // namespace

TEST(Required, ForwardsCallsAndPointerAccessToWhatItWasGiven) {
  std::string seen;
  Counter counter;
  Environment env{.log = [&](std::string_view line) { seen += line; }, .counter = &counter};
  env.log("made");
  env.counter->Bump();
  (*env.counter).Bump();
  EXPECT_EQ(seen, "made");
  EXPECT_EQ(counter.count, 2);
  EXPECT_EQ(env.counter.Get(), &counter);
  // It passes on as the plain value where one is taken.
  const std::function<void(std::string_view)> plain = env.log;
  plain(" again");
  EXPECT_EQ(seen, "made again");
  // A shared one reaches its object through the arrow too.
  const Required<std::shared_ptr<Counter>> shared = std::make_shared<Counter>();
  shared->Bump();
  EXPECT_EQ(shared.Get()->count, 1);
  // A copy holds the same collaborator.
  Environment copy = env;
  copy.counter->Bump();
  EXPECT_EQ(counter.count, 3);
}

TEST(RequiredDeathTest, StopsWhenGivenAnEmptyHookOrANullPointer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::function<void()> emptyHook;
  EXPECT_DEATH(RequiredFn<void()>{emptyHook}, "a required collaborator was given empty");
  Counter* none = nullptr;
  EXPECT_DEATH(Required<Counter*>{none}, "a required collaborator was given empty.*Counter");
  EXPECT_DEATH(Required<std::string>{""}, "a required collaborator was given empty.*string");
  EXPECT_DEATH(Required<std::shared_ptr<Counter>>{std::shared_ptr<Counter>()},
               "a required collaborator was given empty");
  EXPECT_EQ(Required<std::string>{"/run/a"}.Get(), "/run/a");
}
