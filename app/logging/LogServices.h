#pragma once
// What the log shipping needs from the update part of the app, behind a small interface: the
// update service's base address and the installation id. (The signed-in user's token is handed
// to RemoteLog::Start by the program.)

#include "platform/core/Mutex.h"
#include "platform/settings/Settings.h"

#include <memory>
#include <optional>
#include <string>

namespace Quorvane::Logging {

class UpdateServiceInfo {
public:
  virtual ~UpdateServiceInfo() = default;
  // The update service's base address, as text (not checked here).
  virtual std::string ServiceBase() = 0;
  // The installation id: stored once made, lower-case UUID text.
  virtual std::string InstallId() = 0;
};

// Reads "UpdateEndpoint" and "quorvane.update.installId" from the settings.
class SettingsUpdateServiceInfo final : public UpdateServiceInfo {
public:
  explicit SettingsUpdateServiceInfo(Platform::Settings& settings) : settings_(settings) {}
  std::string ServiceBase() override;
  std::string InstallId() override;

  static constexpr const char* kBuiltInServiceBase = "https://updates.quorvane.app";

private:
  Platform::Settings& settings_;
  Platform::Mutex mutex_; // makes the first InstallId() make exactly one id; leaf lock
};

std::string NewRandomUuid(); // lower-case, version 4

} // namespace Quorvane::Logging
