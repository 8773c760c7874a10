// The OS update policy: installation inside the organisation's window while nobody uses the
// terminal, and the two commands of the terminal settings.
#include "kioskhelper/KioskDaemon.h"
#include "kioskhelper/KioskLog.h"
#include "kioskhelper/KioskPolicies.h"

#include <ctime>

namespace Quorvane::Kiosk {
namespace {

using namespace std::chrono_literals;

json Fail(const std::string& word) {
  return {{"ok", false}, {"error", word}};
}

} // namespace

std::optional<std::string> KioskDaemon::WindowKey(const json& window) const {
  return UpdateWindowKey(window, env_.clock->WallSeconds());
}

// Replaces the whole osUpdates record and saves it. Fields the result lacks get defaults:
// {"result": "ok"} alone is stored with pending 0, restartRequired false and a null error.
void KioskDaemon::RecordUpdateRun(const json& result) {
  state_["osUpdates"] = {
      {"lastRunAt", IsoUtc(env_.clock->WallSeconds())},
      {"lastResult", result.value("result", "failed")},
      {"pending", result.contains("pending") && result["pending"].is_number_integer()
                      ? result["pending"].get<int64_t>()
                      : 0},
      {"restartRequired", result.value("restartRequired", false)},
      {"error", result.contains("error") ? result["error"] : json()}};
  Save();
}

void KioskDaemon::EnforceUpdates() {
  auto policy = Policy("updates");
  if (!policy || !(*policy)["automatic"].get<bool>() || !Flag("provisioned"))
    return;
  auto key = WindowKey((*policy)["window"]);
  // The key is the date the window opened, so a 22:00 to 02:00 window keeps one key across
  // midnight and a finished run is not repeated in it.
  if (!key || String("updatesWindowDone") == key || os_->Busy())
    return;
  auto now = BootNow();
  if (updatesRetry_.count() != 0 && now < updatesRetry_)
    return;
  // Set before the check for users, so deferrals and installs alike are spaced: an attempt at 1000
  // s of boot time holds back the next until 1900 s.
  updatesRetry_ = now + 900s;
  if (UserBusy()) {
    KioskLog(Format("OS updates deferred: %s", userLive_ ? "a stream session is live"
                                                         : "someone is signed in at the terminal"));
    // The record is replaced as a whole, so the last known pending count is carried over;
    // otherwise a deferral would reset it to 0. The window is not marked done, so a later pass may
    // still install.
    auto previous = state_.find("osUpdates");
    int64_t pending = previous != state_.end() && previous->is_object()
                          ? previous->value("pending", int64_t(0))
                          : 0;
    RecordUpdateRun({{"result", "deferred"}, {"pending", pending}});
    return;
  }
  KioskLog(Format("OS updates: the %s window is open; installing", key->c_str()));
  std::weak_ptr<bool> alive = alive_;
  std::string windowKey = *key;
  os_->Install([this, alive, windowKey](json result) {
    env_.queue->Post([this, alive, windowKey, result] {
      // The posted step checks the token before it calls a member, so a result that arrives after
      // alive_ has been released or set to false is dropped.
      auto still = alive.lock();
      if (still && *still)
        FinishWindowRun(result, windowKey);
    });
  });
}

void KioskDaemon::FinishWindowRun(const json& result, const std::string& key) {
  // Marked done whatever the result, so a failed install waits for the next window. The key is the
  // one from the start of the install, and it must be set before RecordUpdateRun, which saves the
  // state.
  state_["updatesWindowDone"] = key;
  RecordUpdateRun(result);
  if (result.value("result", "") != "ok" || !result.value("restartRequired", false))
    return;
  auto policy = Policy("updates");
  // Worked out afresh because an install can outlast its window. A policy that has gone gives no
  // key, which counts as closed.
  auto now = policy ? WindowKey((*policy)["window"]) : std::nullopt;
  if (now != key) {
    KioskLogError("OS updates need a restart, but the window has closed; it waits for the next "
                  "restart");
  } else if (UserBusy()) {
    KioskLog("OS updates need a restart, but the terminal is in use; it waits for the next "
             "restart");
  } else {
    KioskLog("OS updates need a restart; restarting inside the window");
    auto reboot = env_.runner->Run({"/usr/bin/systemctl", {"reboot"}});
    if (reboot.status != 0)
      KioskLogError(Format("systemctl reboot refused: %s", reboot.Text().c_str()));
  }
}

json KioskDaemon::OsUpdates(const json& request) {
  if (request.contains("check") && IsTrue(request["check"]) && !os_->Check(nullptr))
    return Fail("busy");
  json reply = os_->Status();
  auto policy = Policy("updates");
  reply["policy"] = policy ? *policy : UpdatesDefault();
  return reply;
}

json KioskDaemon::OsInstall() {
  std::weak_ptr<bool> alive = alive_;
  // Unlike a window run, this only records the result: it neither marks the window done nor
  // restarts the machine.
  bool started = os_->Install([this, alive](json result) {
    env_.queue->Post([this, alive, result] {
      auto still = alive.lock();
      if (still && *still)
        RecordUpdateRun(result);
    });
  });
  if (!started)
    return Fail("busy");
  KioskLog("OS updates: install started at the terminal");
  return {{"ok", true}};
}

} // namespace Quorvane::Kiosk
