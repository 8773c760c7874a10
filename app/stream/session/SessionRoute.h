#pragma once
// The session as its feature parts reach it: a command on the attached link (none is sent
// without one), whether the session is connected, its log, its status record with the status
// line, its figures, and the rate of the screens it is shown on. It is made before the session
// controller, so the program builds the feature parts on it first and the controller is then made
// with them; the controller attaches the link to it and keeps its status and connection state.
//
// Threads: main thread only, but for the link slot, which the capture threads and the media side
// read from any thread (see TransportSlot).
// Lifetime: a member of the feature parts (SessionFeatureParts), which the controller holds; its
// timer goes with it. Released on the main thread.

#include "app/stream/link/TransportSlot.h"
#include "app/stream/session/ConnectionState.h"
#include "app/stream/session/SessionStatusStore.h"
#include "app/stream/session/SettingsController.h"
#include "app/stream/session/StreamStats.h"
#include "app/stream/session/TypingController.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Observable.h"
#include "platform/core/Required.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Platform {
class ScreenProvider;
}

namespace Quorvane::Stream {

class SessionRoute final : public SettingsSession, public TypingSession {
public:
  using Log = std::function<void(std::string_view)>;
  // A frame-rate command on its way out: the rate and its third parameter.
  using RateSent = std::function<void(uint16_t rate, uint16_t p3)>;

  SessionRoute(Platform::MainExecutor& main, Platform::RequiredFn<void(std::string_view)> log,
               Platform::ScreenProvider& screens);
  SessionRoute(const SessionRoute&) = delete;
  SessionRoute& operator=(const SessionRoute&) = delete;

  // The attached link: set from session up to teardown by the controller. Shared, so that the
  // capture threads and the media side read it without holding anything else of the session.
  const std::shared_ptr<TransportSlot>& Slot() const { return slot_; }
  SessionStatusStore& StatusStore() { return status_; }
  Platform::Observable<ConnectionState>& Connection() { return connection_; }
  bool Connected() const { return connection_.Get().kind == ConnectionState::Kind::connected; }
  StreamMetrics& Metrics() { return metrics_; }
  Platform::MainExecutor& Main() const { return main_; }
  void Write(std::string_view line) const { log_(line); }
  // The log itself, for a part that may outlive the session's parts (a decode lane's line).
  const Platform::RequiredFn<void(std::string_view)>& LogHook() const { return log_; }

  // A stream command on the attached link; nothing without one.
  void Send(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3);
  // The status line's text, cleared a few seconds later unless another replaced it.
  void ShowStatusText(const std::string& text);
  // Told of each frame-rate command a feature part sends, in the order followed: whoever asks for
  // a rate, the parts that count from it hear of it. Followed as the parts are made.
  void FollowRateSent(RateSent listener);

  // CommandSession and SettingsSession.
  void SessionCommand(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) override;
  void SessionLog(const std::string& line) override { Write(line); }
  const Platform::MainExecutor& SessionMain() const override { return main_; }
  bool SettingsLinkAttached() const override { return static_cast<bool>(*slot_); }
  bool SettingsConnected() const override { return Connected(); }
  uint16_t SettingsDisplayRate() const override;
  // TypingSession.
  bool TypingConnected() const override { return Connected(); }
  void TypingInProgress(const std::string& text) override;
  void TypingStatus(const std::string& text) override { ShowStatusText(text); }

private:
  Platform::MainExecutor& main_;
  Platform::RequiredFn<void(std::string_view)> log_;
  Platform::ScreenProvider& screens_;
  std::shared_ptr<TransportSlot> slot_ = std::make_shared<TransportSlot>();
  SessionStatusStore status_;
  Platform::Observable<ConnectionState> connection_;
  StreamMetrics metrics_;
  std::vector<RateSent> rateFollowers_;
  Platform::TimerHandle statusClear_;
  int statusGen_ = 0;
};

} // namespace Quorvane::Stream
