#include "app/stream/session/ReconnectController.h"

#include "platform/core/Clock.h"

#include <algorithm>

namespace Quorvane::Stream {

namespace {
constexpr double kOverlayAfterSeconds = 2.0;
// Each attempt waits this much longer than the one before, up to five times it.
constexpr double kBaseDelaySeconds = 1.0;
// A reconnected session lost again sooner than this did not really come back: the next loop goes
// on counting, so its delays keep growing.
constexpr double kReconnectSettleSeconds = 10.0;
} // namespace

std::string UrlList(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& url : urls)
    out += (out.empty() ? "" : ", ") + url;
  return out;
}

// The loop's own state: its attempt number, its trouble start and whether it was cancelled.
// The generation tells a loop whose end comes late that a newer session began.
struct ReconnectController::Loop {
  int n = 0;
  double troubleStart = 0;
  bool cancelled = false;
  bool gaveUp = false;
  bool tornDown = false; // the teardown that cancelled it has already run
  bool ended = false;
  uint64_t generation = 0;
  Platform::TimerHandle sleep;
  Platform::TimerHandle mintWait; // a token mint that does not answer is not waited on for ever
};

ReconnectController::ReconnectController(Parts parts)
    : main_(parts.main), clock_(parts.clock), status_(parts.status), live_(parts.live),
      session_(parts.session), owner_(std::move(parts.owner)), log_(std::move(parts.log)) {}

double ReconnectController::NowSeconds() const {
  return std::chrono::duration<double>(clock_.MonotonicNow().time_since_epoch()).count();
}

std::function<void()> ReconnectController::WhileOwned(std::function<void()> step) const {
  return [owner = owner_, step = std::move(step)] {
    if (auto held = owner.lock())
      step();
  };
}

void ReconnectController::Later(std::function<void()> step) {
  main_.Post(WhileOwned(std::move(step)));
}

void ReconnectController::SetMintSessionToken(MintToken mint) {
  Platform::CheckMainThread(main_);
  mint_ = std::move(mint);
}

void ReconnectController::OnSessionsUnsettled(std::function<void()> listener) {
  Platform::CheckMainThread(main_);
  unsettledListener_ = std::move(listener);
}

void ReconnectController::BeginSession(const std::string& machineUuid,
                                       const std::string& sessionToken,
                                       const std::vector<std::string>& rendezvousUrls) {
  Platform::CheckMainThread(main_);
  ++generation_;
  target_.machineUuid = machineUuid;
  target_.sessionToken.emplace(sessionToken);
  target_.rendezvousUrls = rendezvousUrls;
}

void ReconnectController::SessionTornDown() {
  if (auto loop = std::move(task_)) {
    task_.reset();
    CancelLoop(loop, true);
  }
  target_ = {};
  reconnectedOnAttempt_ = 0;
}

void ReconnectController::Start() {
  Platform::CheckMainThread(main_);
  if (task_)
    return;
  if (!live_.streamTroubleStart)
    live_.streamTroubleStart = NowSeconds();
  auto loop = std::make_shared<Loop>();
  loop->troubleStart = *live_.streamTroubleStart;
  loop->generation = generation_;
  task_ = loop;
  ++runningLoops_;
  Later([this, loop] { Begin(loop); });
}

void ReconnectController::Begin(const std::shared_ptr<Loop>& loop) {
  if (loop->cancelled)
    return End(loop);
  // A machine that accepts each session and drops it at once would otherwise be reconnected to
  // every second or so for ever.
  const bool unsettled =
      reconnectedOnAttempt_ > 0 && NowSeconds() - reconnectedAt_ < kReconnectSettleSeconds;
  loop->n = unsettled ? reconnectedOnAttempt_ + 1 : 1;
  reconnectedOnAttempt_ = 0;
  if (unsettled && unsettledListener_)
    unsettledListener_();
  Attempt(loop);
}

void ReconnectController::Attempt(const std::shared_ptr<Loop>& loop) {
  session_.ReconnectShowAttempt(loop->n);
  if (NowSeconds() - loop->troubleStart >= kOverlayAfterSeconds)
    status_.Set(&SessionStatus::showReconnectOverlay, true);
  if (loop->n > 3)
    status_.Set(&SessionStatus::hostUnreachable, true);
  const double delay = kBaseDelaySeconds * std::min(loop->n, 5);
  // The timer holds the loop weakly: the loop owns the timer's handle.
  std::weak_ptr<Loop> weakLoop = loop;
  loop->sleep = main_.PostAfter(std::chrono::milliseconds(static_cast<int64_t>(delay * 1000)),
                                WhileOwned([this, weakLoop] {
                                  if (auto loop = weakLoop.lock())
                                    AfterSleep(loop);
                                }));
}

void ReconnectController::AfterSleep(const std::shared_ptr<Loop>& loop) {
  if (loop->cancelled)
    return End(loop);
  if (!target_.machineUuid || !target_.rendezvousUrls) {
    log_("[StreamManager] no broker session to reconnect \u2014 giving up");
    loop->gaveUp = true;
    return End(loop);
  }
  if (!mint_)
    return Connect(loop, std::nullopt);
  // The mint and its time-out both answer on the main executor; the first one wins.
  auto answered = std::make_shared<bool>(false);
  auto proceed = [this, owner = owner_, answered](const std::shared_ptr<Loop>& loop,
                                                  std::optional<std::string> token) {
    if (*answered)
      return;
    *answered = true;
    loop->mintWait.Cancel();
    if (auto held = owner.lock())
      Connect(loop, std::move(token));
  };
  // The timer holds the loop weakly, as the sleep's does.
  std::weak_ptr<Loop> weakLoop = loop;
  loop->mintWait =
      main_.PostAfter(kMintWait, WhileOwned([this, weakLoop, proceed] {
                        auto loop = weakLoop.lock();
                        if (!loop)
                          return;
                        log_("[StreamManager] no fresh session token within " +
                             std::to_string(kMintWait.count()) + " s \u2014 trying the stored one");
                        proceed(loop, std::nullopt);
                      }));
  mint_(*target_.machineUuid,
        [loop, proceed](std::optional<std::string> token) { proceed(loop, std::move(token)); });
}

void ReconnectController::Connect(const std::shared_ptr<Loop>& loop,
                                  std::optional<std::string> minted) {
  // A cancel while the token was being minted: no attempt is started.
  if (loop->cancelled)
    return End(loop);
  if (!target_.machineUuid || !target_.rendezvousUrls) {
    loop->gaveUp = true;
    return End(loop);
  }
  if (minted && !minted->empty()) {
    target_.sessionToken.emplace(*minted);
    WipeString(*minted);
  } else {
    log_("[StreamManager] reconnect has no way to mint a session token \u2014 the stored one will "
         "be refused");
  }
  // The attempt's copy of the token, zeroed once the link has taken its own.
  std::string token(target_.sessionToken ? target_.sessionToken->View() : std::string_view());
  const std::string machine = *target_.machineUuid;
  const auto urls = *target_.rendezvousUrls;
  log_("[StreamManager] Reconnect attempt " + std::to_string(loop->n) + " via broker " +
       UrlList(urls));
  session_.ReconnectConnectOnce(machine, token, urls, [this, owner = owner_, loop](bool ok) {
    if (auto held = owner.lock())
      AfterAttempt(loop, ok);
  });
  WipeString(token);
}

void ReconnectController::AfterAttempt(const std::shared_ptr<Loop>& loop, bool ok) {
  if (loop->cancelled)
    return End(loop);
  if (ok) {
    live_.reconfigArmed = false;
    status_.Edit([](SessionStatus& s) {
      s.restartReturning = s.hostRebooting;
      s.hostRebooting = s.hostUnreachable = s.desktopReconfiguring = false;
    });
    log_("[StreamManager] Reconnected on attempt " + std::to_string(loop->n) + " (broker)");
    reconnectedOnAttempt_ = loop->n;
    reconnectedAt_ = NowSeconds();
    loop->ended = true;
    --runningLoops_;
    if (task_ == loop)
      task_.reset();
    return;
  }
  log_("[StreamManager] Reconnect attempt " + std::to_string(loop->n) +
       " failed: broker session not established");
  if (loop->cancelled)
    return End(loop);
  ++loop->n;
  Attempt(loop);
}

void ReconnectController::CancelLoop(const std::shared_ptr<Loop>& loop, bool tornDown) {
  if (loop->cancelled)
    return;
  loop->cancelled = true;
  loop->tornDown = tornDown;
  if (!loop->ended)
    --runningLoops_;
  // A loop asleep wakes and runs its end; one waiting for a token or an attempt runs it when
  // that completes.
  if (loop->sleep.Active()) {
    loop->sleep.Cancel();
    Later([this, loop] { End(loop); });
  }
}

void ReconnectController::End(const std::shared_ptr<Loop>& loop) {
  if (loop->ended)
    return;
  loop->ended = true;
  if (!loop->cancelled)
    --runningLoops_;
  // A loop whose session was replaced by a newer connect, or whose teardown already ran, only
  // logs.
  if (loop->generation == generation_ && !loop->tornDown) {
    if (!status_.Get().sessionEndCode && !live_.userInitiatedDisconnect)
      status_.Set(&SessionStatus::sessionEndCode,
                  loop->gaveUp ? "transport_closed" : "user_disconnected");
    session_.ReconnectEndSession(false);
  }
  if (task_ == loop)
    task_.reset();
  log_("[StreamManager] Reconnection cancelled after " + std::to_string(loop->n) + " attempts");
}

void ReconnectController::Cancel() {
  Platform::CheckMainThread(main_);
  // The loop is told it was cancelled and that the teardown below is done for it; it still wakes
  // and writes its end line.
  auto loop = std::move(task_);
  task_.reset();
  if (loop)
    CancelLoop(loop, true);
  session_.ReconnectAbandonAttempt();
  status_.Edit([](SessionStatus& s) {
    s.hostRebooting = s.restartReturning = s.hostUnreachable = s.showReconnectOverlay = false;
  });
  // The person gave up waiting for the session to come back: told as that, not as a disconnect.
  if (!status_.Get().sessionEndCode)
    status_.Set(&SessionStatus::sessionEndCode, "reconnect_cancelled");
  session_.ReconnectEndSession(true);
}

} // namespace Quorvane::Stream
