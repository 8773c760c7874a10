// The maintenance password check with its lockout, the "maintenance" and "unlock" commands, and
// the unlock token that every settings command presents.
#include "kioskhelper/ExitPassword.h"
#include "kioskhelper/KioskDaemon.h"
#include "kioskhelper/KioskLog.h"

namespace Quorvane::Kiosk {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxFailures = 5;
constexpr double kLockSeconds = 300;
constexpr auto kTokenLifetime = 600s;
// After a wrong password, the next checks ask the portal again only once this much time has
// passed since the last check-in started, so a run of wrong passwords cannot keep the daemon's
// queue waiting on the portal, yet a check after a right one (or after a pause) still sees a
// changed password or a revocation at once.
constexpr auto kCheckInFresh = 30s;

json Fail(const std::string& word) {
  return {{"ok", false}, {"error", word}};
}

} // namespace

// Each caller (uid) has its own count and lock, so wrong passwords typed under another account
// never lock out the kiosk account or an administrator. Older files kept one shared count.
json& KioskDaemon::LockoutOf(uint32_t uid) {
  state_.erase("maintenanceFailures");
  state_.erase("maintenanceLockedUntil");
  auto& all = state_["maintenanceLockouts"];
  if (!all.is_object())
    all = json::object();
  auto& mine = all[std::to_string(uid)];
  if (!mine.is_object())
    mine = json::object();
  return mine;
}

void KioskDaemon::ClearLockout(uint32_t uid) {
  auto all = state_.find("maintenanceLockouts");
  if (all != state_.end() && all->is_object()) {
    all->erase(std::to_string(uid));
    if (all->empty())
      state_.erase(all);
  }
}

bool KioskDaemon::MaintenanceLocked(uint32_t uid) {
  auto& lockout = LockoutOf(uid);
  auto until = lockout.find("lockedUntil");
  if (until == lockout.end() || !until->is_number())
    return false;
  double now = env_.clock->WallSeconds();
  double value = until->get<double>();
  if (!(now < value))
    return false;
  if (value - now > kLockSeconds) { // the clock was set back or the value altered
    lockout["lockedUntil"] = now + kLockSeconds;
    Save();
  }
  return true;
}

std::optional<std::string> KioskDaemon::CheckMaintenancePassword(const json& given, uint32_t uid) {
  if (MaintenanceLocked(uid))
    return "locked";
  if (!String("token") || !Flag("provisioned"))
    return "not_provisioned";
  bool fresh = lastPasswordWrong_ && lastCheckIn_ && BootNow() - *lastCheckIn_ < kCheckInFresh;
  if (!fresh && CheckIn() == 1)
    return "not_enrolled";
  auto stored = state_.find("exitPassword");
  if (stored == state_.end() || !IsExitPasswordRecord(*stored))
    return "unreachable";
  auto& lockout = LockoutOf(uid);
  int64_t count = 1;
  if (auto it = lockout.find("failures"); it != lockout.end() && it->is_number_integer())
    count = std::clamp<int64_t>(it->get<int64_t>(), 0, kMaxFailures) + 1;
  lockout["failures"] = count;
  Save();
  lastPasswordWrong_ = !VerifyExitPassword(*stored, NormaliseExitPassword(given));
  if (!lastPasswordWrong_) {
    ClearLockout(uid);
    Save();
    return std::nullopt;
  }
  if (count >= kMaxFailures) {
    lockout["failures"] = 0;
    lockout["lockedUntil"] = env_.clock->WallSeconds() + kLockSeconds;
    Save();
    KioskLogError(Format("maintenance: %ld wrong passwords; refusing for %.0f s",
                         long(kMaxFailures), kLockSeconds));
  } else {
    KioskLog(Format("maintenance refused: wrong password (%ld of %ld)", long(count),
                    long(kMaxFailures)));
  }
  return "wrong_password";
}

json KioskDaemon::Maintenance(const json& request, const KioskPeer& peer) {
  bool hasToken = request.contains("unlockToken");
  if (hasToken && Unlocked(request["unlockToken"], peer)) {
    if (!String("token") || !Flag("provisioned"))
      return Fail("not_provisioned");
  } else if (hasToken && !request.contains("password")) {
    return Fail("not_unlocked");
  } else if (auto word = CheckMaintenancePassword(
                 request.contains("password") ? request["password"] : json(), peer.uid)) {
    return Fail(*word);
  }
  DropUnlockToken();
  // Leaving kiosk mode only works when the automatic login is really off; otherwise the kiosk
  // account would be signed straight back in.
  if (!DisableAutoLogin()) {
    KioskLogError("maintenance: auto-login could not be turned off");
    return Fail("failed");
  }
  state_["maintenance"] = true;
  Save();
  KioskLog("maintenance: auto-login skipped until the next restart");
  uint32_t uid = 0;
  if (OwnAccount(&uid)) {
    std::weak_ptr<bool> alive = alive_;
    env_.queue->PostAfter(1s, [this, alive, uid] {
      auto still = alive.lock();
      if (still && *still)
        LogOut(uid);
    });
  }
  return {{"ok", true}};
}

json KioskDaemon::Unlock(const json& password, const KioskPeer& peer) {
  uint32_t uid = 0;
  if (!OwnAccount(&uid) || peer.uid != uid)
    return Fail("not_permitted");
  if (auto word = CheckMaintenancePassword(password, peer.uid))
    return Fail(*word);
  unsigned char bytes[16];
  if (!RandomBytes(bytes, sizeof bytes))
    return Fail("failed");
  unlockToken_ = HexEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
  unlockPeer_ = peer;
  unlockExpires_ = BootNow() + kTokenLifetime;
  KioskLog(Format("terminal settings unlocked for %llu s (uid %u, session %s)", 600ULL, peer.uid,
                  peer.session.empty() ? "none" : peer.session.c_str()));
  return {{"ok", true}, {"unlockToken", *unlockToken_}, {"expiresInSeconds", 600}};
}

bool KioskDaemon::Unlocked(const json& token, const KioskPeer& peer) {
  if (!unlockToken_)
    return false;
  if (BootNow() >= unlockExpires_) {
    DropUnlockToken();
    KioskLog("terminal settings unlock expired");
    return false;
  }
  if (!token.is_string())
    return false;
  const auto& given = token.get_ref<const std::string&>();
  if (!(peer == unlockPeer_))
    return false;
  return ConstantTimeEquals(given, *unlockToken_);
}

void KioskDaemon::DropUnlockToken() {
  unlockToken_.reset();
  unlockPeer_ = {};
  unlockExpires_ = std::chrono::nanoseconds(0);
}

} // namespace Quorvane::Kiosk
