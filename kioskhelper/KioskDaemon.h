#pragma once
// The kiosk daemon's core object: the state file, the command table and every command handler.
// The socket service (KioskServer) hands it requests; everything but "status" runs on its queue.
//
// Threads: all fields are owned by `queue` (the daemon's serial queue, label
// com.quorvane.stream.kioskd) except `published_`, which is replaced whole under publishedMutex_
// and read from connection threads by Status(). The environment's pieces are thread-safe.

#include "kioskhelper/CommandRunner.h"
#include "kioskhelper/KioskOsUpdates.h"
#include "kioskhelper/KioskPortal.h"
#include "kioskhelper/SystemRoot.h"
#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/core/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace Quorvane::Kiosk {

using nlohmann::json;

inline constexpr char kKioskVersion[] = "2026.10.15";
inline constexpr char kKioskAccountName[] = "QuorvaneKiosk";
inline constexpr char kKioskStateDir[] = "/var/lib/quorvane/kiosk";
// The maker's auth service, which also serves the portal's kiosk endpoints.
inline constexpr char kKioskDefaultAuthBaseUrl[] = "https://auth.quorvane.example";

// The caller of one request, from the kernel: effective uid and login session.
struct KioskPeer {
  uint32_t uid = 0;
  std::string session;
  bool operator==(const KioskPeer&) const = default;
};

struct KioskEnvironment {
  SystemRoot* root = nullptr;
  CommandRunner* runner = nullptr;
  Platform::HttpClient* http = nullptr;
  Platform::Clock* clock = nullptr;
  Platform::SerialQueue* queue = nullptr;
  // The update runner's own queue; the daemon's queue when none is given (tests).
  Platform::SerialQueue* updatesQueue = nullptr;
  // Waits between polls (logout, time sync); tests pass one that moves a fake clock.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The application executable the user unit starts; empty: not installed.
  std::string appExecutable;
  // Allows http:// portal addresses on loopback (the lab); never set in production.
  bool allowLoopbackHttp = false;
};

class KioskDaemon {
public:
  explicit KioskDaemon(KioskEnvironment env);
  ~KioskDaemon();

  // On the queue, before any request.
  void Start();
  // Any thread: the "status" reply for a caller.
  json Status(uint32_t uid) const;
  // Any thread: the kiosk account's uid while it is the daemon's own (as last published).
  std::optional<uint32_t> KioskAccountUid() const;
  // On the queue: one command.
  json Handle(const json& request, const KioskPeer& peer);

  // The state as it is in memory (tests, on the queue).
  const json& State() const { return state_; }

private:
  friend class KioskDaemonTestAccess;

  // State store.
  std::optional<std::string> String(const char* key) const;
  bool Flag(const char* key) const;
  std::string AuthBaseUrl() const;
  void EnsureStateDir();
  void Load();
  void Save();
  void Publish();
  void WipeKeepingAccount(bool keep);

  // Pairing and enrolment.
  json PairBegin();
  json PairCheck(const json& code);
  json PairCheckOnce(const json& code);
  json PairResult() const;
  void ScheduleRestart();
  void RestartNow(const std::string& reason);
  json RestartNowRequest(const KioskPeer& peer);

  // Account.
  struct Account {
    uint32_t uid = 0, gid = 0;
    std::string home, generatedUid;
  };
  std::optional<Account> LookUpAccount() const;
  bool OwnAccount(uint32_t* uid = nullptr) const;
  void ReconcileAccount();
  void Enforce();
  std::optional<std::string> Preflight();
  std::optional<std::string> ProvisionOnce();
  void Provision();
  void Teardown(const std::string& reason);
  bool SessionActive(uint32_t uid);
  void LogOut(uint32_t uid);
  bool DeleteAccount();
  void Demote();
  bool PrepareHome(const Account& account);

  // Automatic login and the kiosk shell unit.
  std::optional<std::string> AutoLoginUser() const;
  bool EnableAutoLogin();
  bool DisableAutoLogin();
  bool InstallShellUnit();
  void RemoveShellUnit();

  // Maintenance and unlock.
  json& LockoutOf(uint32_t uid);
  void ClearLockout(uint32_t uid);
  bool MaintenanceLocked(uint32_t uid);
  std::optional<std::string> CheckMaintenancePassword(const json& given, uint32_t uid);
  json Maintenance(const json& request, const KioskPeer& peer);
  json Unlock(const json& password, const KioskPeer& peer);
  bool Unlocked(const json& token, const KioskPeer& peer);
  void DropUnlockToken();

  // Branding cache.
  bool SyncBranding(const json& body, const std::string& token);
  void ClearBranding();

  // Check-in.
  int CheckIn();
  void ScheduleCheckInAfter(double seconds);
  void TimerFired();
  void SyncSignIn(const json& body);
  void SyncTerminalName(const json& body);
  void SyncPolicies(const json& body);
  void SyncExitPassword(const json& body);
  std::optional<json> Policy(const char* key) const;
  json SessionReport(const json& request, const KioskPeer& peer);
  bool UserBusy() const;

  // Power.
  std::optional<std::string> ApplyPower(bool force);
  json PowerPayload() const;
  // The screen blanking the running X servers started with, and whether a later one waits.
  void NoteScreenBlankingInForce();
  bool ScreenBlankingWaitsForRestart() const;
  json PowerSet(const json& request);
  void PowerRestore();

  // Appliers without daemon state.
  json NetSet(const json& request);
  json TimeZone(const json& request);
  json TimeSync();
  json ProxySet(const json& request);

  // OS updates.
  void EnforceUpdates();
  void FinishWindowRun(const json& result, const std::string& key);
  void RecordUpdateRun(const json& result);
  json OsUpdates(const json& request);
  json OsInstall();
  std::optional<std::string> WindowKey(const json& window) const;

  // Helpers.
  std::chrono::nanoseconds BootNow() const { return env_.clock->BootNow(); }
  KioskPortal Portal() const;

  KioskEnvironment env_;
  json state_ = json::object();
  double interval_ = 30;
  uint64_t timerGeneration_ = 0; // a posted check-in runs only if no newer one was armed
  bool timerArmed_ = false;
  bool saveFailed_ = false;
  std::set<std::string> brandingFailed_;
  std::unique_ptr<KioskOsUpdates> os_;
  std::chrono::nanoseconds updatesRetry_{0};
  std::optional<std::string> pendingCode_;
  std::optional<std::string> unlockToken_;
  KioskPeer unlockPeer_;
  std::chrono::nanoseconds unlockExpires_{0};
  bool userLive_ = false, userSignedIn_ = false;
  std::chrono::nanoseconds userReport_{0};
  std::optional<std::chrono::nanoseconds> lastCheckIn_; // boot clock, at the start of each one
  bool lastPasswordWrong_ = false; // the latest maintenance password check, whoever asked
  std::chrono::nanoseconds powerApplied_{0};
  std::chrono::nanoseconds restartAt_{0};
  bool restartOnProvision_ = false;
  std::optional<std::chrono::nanoseconds> lastUnknownAnswer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // weak handle for posted work

  mutable Platform::Mutex publishedMutex_; // leaf lock
  std::shared_ptr<const json> published_ QV_GUARDED_BY(publishedMutex_);
};

} // namespace Quorvane::Kiosk
