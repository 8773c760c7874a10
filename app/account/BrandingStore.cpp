#include "app/account/BrandingStore.h"
#include "platform/core/BoundedFile.h"

#include "app/account/AccountTask.h"
#include "app/account/AuthSystemClient.h"
#include "base/WipingAllocator.h"
#include "platform/core/JsonText.h"

#include <openssl/base.h>
#ifndef OPENSSL_IS_BORINGSSL
#error "photo digests come from BoringSSL"
#endif
#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace Quorvane::Account {

namespace {
std::string Text(const nlohmann::json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}
int64_t Integer(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end())
    return 0;
  if (it->is_number_integer())
    return it->get<int64_t>();
  if (it->is_number_unsigned())
    return it->get<uint64_t>() > uint64_t(INT64_MAX) ? 0 : int64_t(it->get<uint64_t>());
  return 0;
}
// The helper's cache and this app's own: regular files only, each within a photo's bound.
std::optional<std::string> ReadFile(const std::filesystem::path& file) {
  constexpr size_t kFileBound = 32u << 20;
  auto read = Platform::ReadBoundedFile(file, {kFileBound, false});
  if (!read.Ok())
    return std::nullopt;
  return std::move(read.text);
}
// A temporary file beside the target, flushed and renamed over it: a reader sees the old file or
// the whole new one.
bool WriteAtomically(const std::filesystem::path& file, const std::string& bytes) {
  std::string temp = file.string() + ".tmp-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0)
    return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    done += size_t(n);
  }
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), file.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}
} // namespace

std::string Sha256Hex(const std::string& bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool BrandingPhoto::IsDigestName(const std::string& name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<BrandingPhoto> BrandingPhoto::FromDictionary(const nlohmann::json& value) {
  if (!value.is_object())
    return std::nullopt;
  BrandingPhoto p;
  p.sha256 = Text(value, "sha256", "");
  if (!IsDigestName(p.sha256))
    return std::nullopt;
  p.contentType = Text(value, "contentType", "image/jpeg");
  p.width = Integer(value, "width");
  p.height = Integer(value, "height");
  p.credit = Text(value, "credit", "");
  return p;
}

std::optional<TenantBranding> TenantBranding::FromDictionary(const nlohmann::json& value) {
  if (!value.is_object())
    return std::nullopt;
  TenantBranding b;
  b.displayName = Text(value, "displayName", "");
  if (b.displayName.empty())
    return std::nullopt;
  b.signInSubtitle = Text(value, "signInSubtitle", "");
  auto photos = value.find("photos");
  if (photos != value.end() && photos->is_array() &&
      std::all_of(photos->begin(), photos->end(), [](const auto& p) { return p.is_object(); }))
    for (const auto& p : *photos)
      if (auto photo = BrandingPhoto::FromDictionary(p))
        b.photos.push_back(*photo);
  return b;
}

nlohmann::json TenantBranding::Dictionary() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : photos)
    list.push_back({{"sha256", p.sha256},
                    {"contentType", p.contentType},
                    {"width", p.width},
                    {"height", p.height},
                    {"credit", p.credit},
                    {"url", BrandingStore::kPhotoUrlPrefix + p.sha256}});
  return {{"displayName", displayName}, {"signInSubtitle", signInSubtitle}, {"photos", list}};
}

std::shared_ptr<BrandingStore> BrandingStore::Create(Environment env) {
  return std::shared_ptr<BrandingStore>(new BrandingStore(std::move(env)));
}

BrandingStore::BrandingStore(Environment env)
    : env_(std::move(env)), api_(std::make_shared<ApiClient>(env_.api, kDownloadTimeout)) {}

std::string BrandingStore::PhotoPath(const std::string& tenantId, const std::string& sha256) {
  // The tenant id comes from the service's answer: escaped, a "/" or "?" in it cannot point the
  // request at another route.
  return "/api/branding/" + AuthSystemClient::EncodePathSegment(tenantId) + "/photos/" + sha256;
}

std::optional<std::filesystem::path> BrandingStore::PhotoFolder() const {
  if (!env_.appSupportRoot)
    return std::nullopt;
  auto folder = *env_.appSupportRoot / "Quorvane" / "Branding";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

void BrandingStore::Remember(const std::string& tenantId, const TenantBranding& branding) {
  if (Kiosk())
    return;
  nlohmann::json record = branding.Dictionary();
  record["tenantId"] = tenantId;
  env_.settings->Set(kRememberedKey, std::move(record));
}

std::optional<nlohmann::json> BrandingStore::KioskRecord() const {
  auto text = ReadFile(env_.kioskFolder / "branding.json");
  if (!text)
    return std::nullopt;
  auto parsed = Platform::ParseJson(*text);
  if (parsed.is_discarded())
    return std::nullopt;
  return parsed;
}

std::optional<nlohmann::json> BrandingStore::RememberedRecord() const {
  if (Kiosk())
    return KioskRecord();
  return env_.settings->Get(kRememberedKey);
}

std::optional<TenantBranding> BrandingStore::RememberedBranding() {
  auto record = RememberedRecord();
  if (!record)
    return std::nullopt;
  auto branding = TenantBranding::FromDictionary(*record);
  if (!branding)
    return std::nullopt;
  std::vector<BrandingPhoto> kept;
  for (const auto& p : branding->photos)
    if (CachedPhoto(p.sha256))
      kept.push_back(p);
  branding->photos = std::move(kept);
  return branding;
}

std::optional<std::string> BrandingStore::LastTenantId() const {
  auto record = RememberedRecord();
  if (!record || !record->is_object())
    return std::nullopt;
  auto it = record->find("tenantId");
  if (it == record->end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

void BrandingStore::ForgetRemembered() {
  if (Kiosk())
    return;
  env_.settings->Remove(kRememberedKey);
  if (env_.appSupportRoot) {
    std::error_code ignored;
    std::filesystem::remove_all(*env_.appSupportRoot / "Quorvane" / "Branding", ignored);
  }
}

std::optional<std::string> BrandingStore::CachedPhoto(const std::string& sha256) {
  if (!BrandingPhoto::IsDigestName(sha256))
    return std::nullopt;
  if (Kiosk()) {
    auto bytes = ReadFile(env_.kioskFolder / sha256);
    if (bytes && Sha256Hex(*bytes) == sha256)
      return bytes;
    return std::nullopt;
  }
  auto folder = PhotoFolder();
  if (!folder)
    return std::nullopt;
  auto file = *folder / sha256;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec))
    return std::nullopt;
  auto bytes = ReadFile(file);
  if (!bytes)
    return std::nullopt;
  if (Sha256Hex(*bytes) == sha256)
    return bytes;
  env_.log("[Branding] cached photo " + sha256.substr(0, 12) +
           " failed verification \u2014 discarding");
  std::filesystem::remove(file, ec);
  return std::nullopt;
}

void BrandingStore::PrefetchPhotos(const std::vector<BrandingPhoto>& photos, std::string_view token,
                                   const std::string& tenantId) {
  if (tenantId.empty() || Kiosk())
    return;
  // The token waits for the worker in one block, zeroed when the last fetch goes.
  auto held = std::make_shared<const WipedString>(token);
  for (const auto& photo : photos) {
    if (CachedPhoto(photo.sha256) || prefetching_.count(photo.sha256))
      continue;
    prefetching_.insert(photo.sha256);
    std::weak_ptr<BrandingStore> weak = weak_from_this();
    std::string path = PhotoPath(tenantId, photo.sha256);
    RunAccountTask<ApiClient::Result>(
        *env_.worker, *env_.main,
        [api = api_, path, held](const CancelHandle& cancel) {
          std::string bearer(held->View());
          ApiClient::Result answer = api->Request("GET", ApiClient::Host::auth, path, std::nullopt,
                                                  bearer, ApiClient::NewTraceId(), cancel);
          WipeString(bearer);
          return answer;
        },
        [weak, photo](ApiClient::Result answer) {
          if (auto self = weak.lock()) {
            self->Stored(photo, answer);
            self->prefetching_.erase(photo.sha256);
          }
        });
  }
}

void BrandingStore::Stored(const BrandingPhoto& photo, const ApiClient::Result& answer) {
  std::string name = photo.sha256.substr(0, 12);
  if (!answer.answered || answer.status < 200 || answer.status > 299 || answer.data.empty()) {
    env_.log("[Branding] could not fetch photo " + name + " \u2014 HTTP " +
             std::to_string(answer.answered ? answer.status : 0));
    return;
  }
  if (Sha256Hex(answer.data) != photo.sha256) {
    env_.log("[Branding] SECURITY: fetched photo did not match its digest " + name +
             " \u2014 discarded");
    return;
  }
  auto folder = PhotoFolder();
  if (!folder)
    return;
  WriteAtomically(*folder / photo.sha256, answer.data);
  env_.log("[Branding] cached photo " + name + " (" + std::to_string(answer.data.size()) +
           " bytes)");
}

} // namespace Quorvane::Account
