#pragma once
// An organisation's branding of the sign-in page (name, subtitle, background photos): the last
// tenant's branding is remembered, and its photos are kept in a cache where each file is named by
// the SHA-256 digest of its bytes and checked against it on every read and download. On a kiosk
// terminal the kiosk helper's system-wide branding cache is read instead, and nothing is written.
//
// Threads: main thread only; photo downloads run on the worker queue and finish on the main
// executor (they hold the store weakly: a store that is gone drops their result).

#include "app/account/AccountLog.h"
#include "app/account/ApiClient.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"
#include "platform/settings/Settings.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Quorvane::Account {

struct BrandingPhoto {
  std::string sha256; // 64 lower-case hexadecimal digits
  std::string contentType = "image/jpeg";
  int64_t width = 0, height = 0;
  std::string credit;

  static std::optional<BrandingPhoto> FromDictionary(const nlohmann::json& value);
  static bool IsDigestName(const std::string& name);
  bool operator==(const BrandingPhoto&) const = default;
};

struct TenantBranding {
  std::string displayName; // never empty
  std::string signInSubtitle;
  std::vector<BrandingPhoto> photos;

  static std::optional<TenantBranding> FromDictionary(const nlohmann::json& value);
  nlohmann::json Dictionary() const;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const std::string& bytes);

class BrandingStore : public std::enable_shared_from_this<BrandingStore> {
public:
  static constexpr const char* kRememberedKey = "quorvane.branding.lastTenant";
  static constexpr const char* kPhotoUrlPrefix = "quorvane-app://branding/";
  static constexpr double kDownloadTimeout = 20;

  struct Environment {
    // Required by type: main, worker, settings, api, isKioskSession, log (designated
    // initialisers in this order). Optional: appSupportRoot; kioskFolder is a value.
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::SerialQueue*> worker;
    Platform::Required<Platform::Settings*> settings;
    ApiClient::Environment api;
    // The user's application-support root; none: no photo cache.
    std::optional<std::filesystem::path> appSupportRoot{};
    // The kiosk helper's branding folder (branding.json and the photos).
    std::filesystem::path kioskFolder{};
    Platform::RequiredFn<bool()> isKioskSession;
    Platform::Required<LogSink> log;
  };

  static std::shared_ptr<BrandingStore> Create(Environment env);

  void Remember(const std::string& tenantId, const TenantBranding& branding);
  std::optional<nlohmann::json> RememberedRecord() const;
  std::optional<TenantBranding> RememberedBranding();
  std::optional<std::string> LastTenantId() const;
  void ForgetRemembered();
  std::optional<std::string> CachedPhoto(const std::string& sha256);
  void PrefetchPhotos(const std::vector<BrandingPhoto>& photos, std::string_view token,
                      const std::string& tenantId);
  // The download path of a photo; the tenant id is one escaped path segment.
  static std::string PhotoPath(const std::string& tenantId, const std::string& sha256);

  std::optional<std::filesystem::path> PhotoFolder() const;
  size_t DownloadsUnderWay() const { return prefetching_.size(); }

private:
  explicit BrandingStore(Environment env);
  bool Kiosk() const { return env_.isKioskSession(); }
  std::optional<nlohmann::json> KioskRecord() const;
  void Stored(const BrandingPhoto& photo, const ApiClient::Result& answer);

  Environment env_;
  std::shared_ptr<ApiClient> api_; // shared with downloads under way
  std::set<std::string> prefetching_;
};

} // namespace Quorvane::Account
