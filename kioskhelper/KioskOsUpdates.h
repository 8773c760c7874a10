#pragma once
// Debian package updates for the kiosk: a check (apt-get update, then a simulated dist-upgrade
// listing what would be installed) and an installation with live progress from APT's status
// descriptor. At most one check or installation runs, on the runner's own queue.
//
// Threads: Check/Install/Status/Busy from any thread; the work runs on `queue_`
// (com.quorvane.stream.kioskd.osupdates in the daemon); every field below the queue is guarded by
// mutex_ (leaf, never held while a tool runs). Completions run on the runner's queue.

#include "kioskhelper/CommandRunner.h"
#include "kioskhelper/SystemRoot.h"
#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/core/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Quorvane::Kiosk {

class KioskOsUpdates {
public:
  using Completion = std::function<void(nlohmann::json result)>;
  // `queue` outlives the runner and is destroyed (finishing its work) before it.
  KioskOsUpdates(CommandRunner& runner, const SystemRoot& root, Platform::Clock& clock,
                 Platform::SerialQueue& queue);

  bool Busy() const;
  bool Check(Completion done);   // false when busy
  bool Install(Completion done); // false when busy
  nlohmann::json Status() const;

  // The check's listing: one entry per "Inst" line of `apt-get -s dist-upgrade`.
  static nlohmann::json ParseSimulation(const std::string& output);
  // The last percentage of "pmstatus:" / "dlstatus:" lines in a chunk, or -1.
  static double ParseProgress(const std::string& chunk);
  static std::string ErrorText(const std::string& output);

private:
  bool Claim(bool install);
  std::optional<nlohmann::json> List(std::string* error);
  nlohmann::json InstallNow();

  CommandRunner& runner_;
  const SystemRoot& root_;
  Platform::Clock& clock_;
  Platform::SerialQueue& queue_;
  mutable Platform::Mutex mutex_;
  bool checking_ QV_GUARDED_BY(mutex_) = false;
  bool installing_ QV_GUARDED_BY(mutex_) = false;
  bool restartRequired_ QV_GUARDED_BY(mutex_) = false;
  double progress_ QV_GUARDED_BY(mutex_) = -1;
  std::optional<double> lastChecked_ QV_GUARDED_BY(mutex_);
  nlohmann::json updates_ QV_GUARDED_BY(mutex_) = nlohmann::json::array();
  std::optional<std::string> error_ QV_GUARDED_BY(mutex_);
};

std::string IsoUtc(double wallSeconds);

} // namespace Quorvane::Kiosk
