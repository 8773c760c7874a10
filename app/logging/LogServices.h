#pragma once
// What the log shipping needs from the accounts and update parts of the app, behind small
// interfaces until those parts exist: the signed-in user's bearer token, and the update service's
// base address and the installation id.

#include "platform/core/Mutex.h"
#include "platform/settings/Settings.h"

#include <memory>
#include <optional>
#include <string>

namespace Quorvane::Logging {

class TokenSource {
public:
  virtual ~TokenSource() = default;
  // The signed-in user's access token; none when nobody is signed in or the session expired.
  virtual std::optional<std::string> BearerToken() = 0;
};

// The process-wide token source that the remote log asks by default. Until the accounts part
// installs one, nobody counts as signed in.
void SetDefaultTokenSource(std::shared_ptr<TokenSource> source);
std::optional<std::string> DefaultBearerToken();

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
