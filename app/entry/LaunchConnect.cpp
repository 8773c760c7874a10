#include "app/entry/LaunchConnect.h"
#include "platform/core/JsonText.h"

#include <chrono>

namespace Quorvane::Entry {

LaunchConnect::LaunchConnect(Environment env) : env_(std::move(env)) {}

namespace {
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}
} // namespace

void LaunchConnect::Start(const LaunchOptions& options) {
  const bool quits = options.quitAfter > 0 && options.quitAfter <= kLongestQuitDelay;
  if (phase_ != Phase::idle || (!options.connectTarget && !quits))
    return;
  target_ = options.connectTarget;
  quitAfter_ = options.quitAfter;
  // The argument is outside text: the log stays UTF-8 for whoever reads or sends it on.
  if (target_)
    env_.log("[LaunchConnect] --connect " + Platform::ValidUtf8(*target_) +
             " quitAfter=" + FormatSeconds(quitAfter_) + "s");
  else
    env_.log("[LaunchConnect] quitAfter=" + FormatSeconds(quitAfter_) + "s, no --connect");
  phase_ = Phase::waiting;
  waited_ = 0;
  poll_ = env_.main.PostAfter(Millis(kFirstWait), [this] { Poll(); });
}

void LaunchConnect::Poll() {
  Shell::BridgeHandler* shell = env_.shell();
  if (shell) {
    // A delay past any run's length (say 1e300 s) means no quit at all: converting it to a
    // timer's milliseconds would overflow. The delay runs from now, signed in or not.
    if (quitAfter_ > 0 && quitAfter_ <= kLongestQuitDelay) {
      quit_ = env_.main.PostAfter(Millis(quitAfter_), [this] {
        env_.log("[LaunchConnect] quitting after " + FormatSeconds(quitAfter_) + "s");
        env_.requestQuit();
      });
    }
    if (!target_) {
      phase_ = Phase::windowUp;
      return;
    }
    // Asked before anyone signed in, the connect could only fail with the sign-in expired: it
    // waits for the sign-in instead.
    if (!env_.signedIn()) {
      env_.log("[LaunchConnect] waiting for sign-in before connecting to " +
               Platform::ValidUtf8(*target_));
      phase_ = Phase::waitingForSignIn;
      poll_ = env_.main.PostAfter(Millis(kPollInterval), [this] { PollSignIn(); });
      return;
    }
    PollSignIn();
    return;
  }
  waited_ += kPollInterval;
  if (waited_ > kGiveUpAfter) {
    phase_ = Phase::gaveUp;
    env_.log("[LaunchConnect] shell never appeared, giving up");
    return;
  }
  poll_ = env_.main.PostAfter(Millis(kPollInterval), [this] { Poll(); });
}

void LaunchConnect::PollSignIn() {
  Shell::BridgeHandler* shell = env_.shell();
  if (!shell || !env_.signedIn()) {
    poll_ = env_.main.PostAfter(Millis(kPollInterval), [this] { PollSignIn(); });
    return;
  }
  if (phase_ == Phase::waitingForSignIn)
    env_.log("[LaunchConnect] signed in \u2014 connecting");
  phase_ = Phase::connecting;
  // The connect starts as its own main-thread task.
  std::weak_ptr<int> alive = alive_;
  env_.main.Post([this, alive, shell] {
    if (!alive.expired())
      Connect(*shell);
  });
}

void LaunchConnect::Connect(Shell::BridgeHandler& shell) {
  std::weak_ptr<int> alive = alive_;
  shell.Handle("session.connect", Shell::Json::array({*target_}),
               [this, alive](Shell::BridgeResult result) {
                 if (alive.expired())
                   return;
                 if (const auto* value = std::get_if<Shell::Json>(&result))
                   env_.log("[LaunchConnect] session.connect -> " +
                            (value->is_null() ? std::string("nil") : Platform::JsonText(*value)));
                 else
                   env_.log("[LaunchConnect] session.connect failed: " +
                            std::get<Shell::BridgeError>(result).Description());
                 env_.connectAnswered(result);
               });
}

} // namespace Quorvane::Entry
