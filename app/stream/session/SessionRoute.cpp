/*
 * Carries the feature parts' commands to the attached link and their texts to the status line.
 * Frame-rate commands sent through SessionCommand are also announced to the followers, while a
 * direct Send announces nothing.
 */
#include "app/stream/session/SessionRoute.h"

#include "app/stream/session/ScreenFacts.h"
#include "wire/FrameRateCommand.h"
#include "wire/StreamMessages.h"

namespace Quorvane::Stream {

namespace {
constexpr std::chrono::milliseconds kStatusLineTime{4000};
} // namespace

SessionRoute::SessionRoute(Platform::MainExecutor& main,
                           Platform::RequiredFn<void(std::string_view)> log,
                           Platform::ScreenProvider& screens)
    : main_(main), log_(std::move(log)), screens_(screens), status_(main),
      connection_(main, ConnectionState{}) {}

void SessionRoute::Send(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) {
  Platform::CheckMainThread(main_);
  // With no link attached the command is dropped, not queued for a later one.
  if (auto link = slot_->Load())
    link->Send(MakeCommandMessage(QuorvaneCommand{command, p1, p2, p3}));
}

void SessionRoute::SessionCommand(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) {
  Send(command, p1, p2, p3);
  if (command != FrameRateCommand::kCommand)
    return;
  // A follower must not add another from inside this call, as growing the vector would invalidate
  // the loop.
  for (const auto& follower : rateFollowers_)
    follower(p1, p3);
}

void SessionRoute::FollowRateSent(RateSent listener) {
  rateFollowers_.push_back(std::move(listener));
}

uint16_t SessionRoute::SettingsDisplayRate() const {
  return PreferredRefreshRate(screens_);
}

// Starts no clear timer, unlike ShowStatusText.
void SessionRoute::TypingInProgress(const std::string& text) {
  status_.Set(&SessionStatus::clipboardStatus, text);
}

void SessionRoute::ShowStatusText(const std::string& text) {
  status_.Set(&SessionStatus::clipboardStatus, text);
  const int gen = ++statusGen_;
  // The handle is this object's: dropped with it, the clear never runs on a route that is gone.
  statusClear_ = main_.PostAfter(kStatusLineTime, [this, gen] {
    // Only the newest text's clear may act: should the clear for text 1 run once text 2 has raised
    // the count to 2, it leaves text 2 in place.
    if (statusGen_ == gen)
      status_.Set(&SessionStatus::clipboardStatus, std::nullopt);
  });
}

} // namespace Quorvane::Stream
