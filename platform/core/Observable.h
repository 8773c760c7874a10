#pragma once
// Values the user interface watches. An Observable<T> is set on the main thread; each subscriber
// first receives the current value, then every value set afterwards, each delivery posted to the
// main executor in the order of the sets. A Subscription token ends delivery when it is dropped
// (or cancelled): nothing is delivered after that, even a value already posted.
//
// Values() gives a ValueStream<T>, which the operators the shell needs refine: DropFirst,
// RemoveDuplicates, Map and CombineLatest. Operators run on the main thread as values arrive.
//
// Threads: main thread only (Set, Subscribe, dropping tokens); checked in debug builds.

#include "platform/core/MainExecutor.h"
#include "platform/core/Subscription.h"

#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace Quorvane::Platform {

// A set of subscriptions kept by their owner (the shell's `cancellables`).
using SubscriptionBag = std::vector<Subscription>;

template <class T> class ValueStream {
public:
  using Sink = std::function<void(const T&)>;
  using SubscribeFn = std::function<Subscription(Sink)>;

  explicit ValueStream(SubscribeFn subscribe) : subscribe_(std::move(subscribe)) {}

  [[nodiscard]] Subscription Subscribe(Sink sink) const { return subscribe_(std::move(sink)); }

  // Leaves out the first `count` values each subscriber would get.
  ValueStream<T> DropFirst(size_t count = 1) const {
    auto upstream = subscribe_;
    return ValueStream<T>([upstream, count](Sink sink) {
      auto seen = std::make_shared<size_t>(0);
      return upstream([sink = std::move(sink), seen, count](const T& value) {
        if ((*seen)++ >= count)
          sink(value);
      });
    });
  }

  // Passes a value only when it differs from the last one passed.
  ValueStream<T> RemoveDuplicates() const {
    auto upstream = subscribe_;
    return ValueStream<T>([upstream](Sink sink) {
      auto last = std::make_shared<std::optional<T>>();
      return upstream([sink = std::move(sink), last](const T& value) {
        if (*last && **last == value)
          return;
        *last = value;
        sink(value);
      });
    });
  }

  template <class F> auto Map(F transform) const {
    using U = std::decay_t<std::invoke_result_t<F, const T&>>;
    auto upstream = subscribe_;
    return ValueStream<U>([upstream, transform](typename ValueStream<U>::Sink sink) {
      return upstream(
          [sink = std::move(sink), transform](const T& value) { sink(transform(value)); });
    });
  }

private:
  SubscribeFn subscribe_;
};

// A new tuple whenever any input delivers, once every input has delivered at least once.
template <class... Ts> ValueStream<std::tuple<Ts...>> CombineLatest(ValueStream<Ts>... streams) {
  using Tuple = std::tuple<Ts...>;
  return ValueStream<Tuple>([streams...](typename ValueStream<Tuple>::Sink sink) {
    auto latest = std::make_shared<std::tuple<std::optional<Ts>...>>();
    auto shared = std::make_shared<typename ValueStream<Tuple>::Sink>(std::move(sink));
    Subscription all;
    auto emit = [latest, shared] {
      bool complete = std::apply([](const auto&... v) { return (v.has_value() && ...); }, *latest);
      if (complete)
        (*shared)(std::apply([](const auto&... v) { return Tuple(*v...); }, *latest));
    };
    auto subscribeOne = [&]<size_t I>(std::integral_constant<size_t, I>, const auto& stream) {
      all.Add(stream.Subscribe([latest, emit](const auto& value) {
        std::get<I>(*latest) = value;
        emit();
      }));
    };
    [&]<size_t... I>(std::index_sequence<I...>) {
      (subscribeOne(std::integral_constant<size_t, I>{}, streams), ...);
    }
    (std::index_sequence_for<Ts...>{});
    return all;
  });
}

template <class T> class Observable {
public:
  Observable(MainExecutor& executor, T initial)
      : executor_(executor), state_(std::make_shared<State>()) {
    state_->value = std::move(initial);
  }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;
  ~Observable() {
    // Deliveries already posted are dropped with the subscriptions; nothing new is posted.
    for (auto& subscriber : state_->subscribers)
      *subscriber.alive = false;
  }

  const T& Get() const { return state_->value; }

  // Every set is delivered, also one equal to the current value (RemoveDuplicates drops those).
  // On the main thread GLib runs a post at once, so a delivery may subscribe, unsubscribe or even
  // end this value before the next one is made: each goes to those subscribed when it was set, from
  // a copy of the list, with the state held.
  void Set(T value) {
    assert(executor_.IsMainThread());
    MainExecutor& executor = executor_;
    const std::shared_ptr<State> state = state_;
    state->value = std::move(value);
    const std::vector<Subscriber> subscribers = state->subscribers;
    for (const auto& subscriber : subscribers)
      DeliverVia(executor, subscriber, state->value);
  }

  [[nodiscard]] Subscription Subscribe(std::function<void(const T&)> sink) {
    return Values().Subscribe(std::move(sink));
  }

  ValueStream<T> Values() {
    std::weak_ptr<State> weak = state_;
    MainExecutor* executor = &executor_;
    return ValueStream<T>([weak, executor](std::function<void(const T&)> sink) {
      auto state = weak.lock();
      if (!state)
        return Subscription();
      Subscriber subscriber{std::make_shared<bool>(true),
                            std::make_shared<std::function<void(const T&)>>(std::move(sink)),
                            state->nextId++};
      DeliverVia(*executor, subscriber, state->value);
      state->subscribers.push_back(subscriber);
      return Subscription([weak, alive = subscriber.alive, id = subscriber.id] {
        *alive = false;
        if (auto state = weak.lock())
          std::erase_if(state->subscribers, [id](const Subscriber& s) { return s.id == id; });
      });
    });
  }

private:
  struct Subscriber {
    std::shared_ptr<bool> alive;
    std::shared_ptr<std::function<void(const T&)>> sink;
    uint64_t id;
  };
  struct State {
    T value;
    std::vector<Subscriber> subscribers;
    uint64_t nextId = 0;
  };

  static void DeliverVia(MainExecutor& executor, const Subscriber& subscriber, const T& value) {
    executor.Post([alive = subscriber.alive, sink = subscriber.sink, value] {
      if (*alive)
        (*sink)(value);
    });
  }

  MainExecutor& executor_;
  std::shared_ptr<State> state_;
};

} // namespace Quorvane::Platform
