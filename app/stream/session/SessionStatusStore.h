#pragma once
// The session's status record on its one observable: set a field, or edit several at once, and
// the views hear of a new record only when it differs from the last.
//
// Threads: main thread only (the observable's rule).

#include "app/stream/session/SessionStatus.h"
#include "platform/core/Observable.h"

#include <type_traits>
#include <utility>

namespace Quorvane::Stream {

class SessionStatusStore {
public:
  explicit SessionStatusStore(Platform::MainExecutor& main) : value_(main, SessionStatus{}) {}

  const SessionStatus& Get() const { return value_.Get(); }
  Platform::Observable<SessionStatus>& Observable() { return value_; }

  template <class V> void Set(V SessionStatus::*field, std::type_identity_t<V> value) {
    if (value_.Get().*field == value)
      return;
    SessionStatus next = value_.Get();
    next.*field = std::move(value);
    value_.Set(std::move(next));
  }
  template <class F> void Edit(F&& edit) {
    SessionStatus next = value_.Get();
    std::forward<F>(edit)(next);
    if (!(next == value_.Get()))
      value_.Set(std::move(next));
  }

private:
  Platform::Observable<SessionStatus> value_;
};

} // namespace Quorvane::Stream
