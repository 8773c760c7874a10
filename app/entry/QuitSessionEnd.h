#pragma once
// A quit while a session is up: the session ends first as the user's own disconnect (the page's
// "session.disconnect"), so the shell logs, tells the page and ships "user_disconnected" rather
// than a lost transport; the quit goes on once the shell has seen the session end, or after a
// short grace when it never does.
//
// Threads: main thread only.

#include "app/shell/Bridge.h"
#include "app/shell/ShellServices.h"
#include "platform/core/MainExecutor.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace Quorvane::Entry {

class QuitSessionEnd {
public:
  static constexpr std::chrono::milliseconds kGrace{2000};
  QuitSessionEnd(Platform::MainExecutor& main, Shell::StreamSession& session)
      : main_(main), session_(session) {}

  // `shell` none (no shell yet) or no session up: `then` at once.
  void End(Shell::BridgeHandler* shell, std::function<void()> then);

private:
  void Finish();

  Platform::MainExecutor& main_;
  Shell::StreamSession& session_;
  std::function<void()> then_;
  Platform::Subscription watch_;
  Platform::TimerHandle deadline_;
};

} // namespace Quorvane::Entry
