// The system-wide branding cache the kiosk application reads: branding.json and the photos it
// names, each stored only when its bytes match the SHA-256 digest that is its name.
#include "kioskhelper/KioskBranding.h"
#include "kioskhelper/ExitPassword.h"
#include "kioskhelper/KioskDaemon.h"
#include "kioskhelper/KioskLog.h"
#include "kioskhelper/KioskPolicies.h"
#include "platform/core/JsonText.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane::Kiosk {
namespace {

const std::string kBrandingDir = std::string(kKioskStateDir) + "/Branding";

// The digest becomes both a file name and part of a request path, so only 64 lower-case hex digits
// pass; slashes and dots cannot get in, and each digest has a single spelling.
bool DigestText(const json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().size() != 64)
    return false;
  for (char c : value.get_ref<const std::string&>())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

std::string Sha256Hex(const std::string& bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

} // namespace

// Reduces the portal's branding to a fixed shape in which missing or mistyped fields become
// defaults. Without a non-empty display name there is no projection, which BrandingApply takes as
// the order to clear the cache.
std::optional<json> BrandingProjection(const json& branding, const json& tenantId) {
  if (!branding.is_object() || !branding.contains("displayName") ||
      !branding["displayName"].is_string() ||
      branding["displayName"].get_ref<const std::string&>().empty())
    return std::nullopt;
  json photos = json::array();
  std::set<std::string> seen;
  if (branding.contains("photos") && branding["photos"].is_array()) {
    for (const auto& photo : branding["photos"]) {
      // The digest is checked before it is inserted, and a failed insert means a duplicate, so the
      // first entry with a given digest wins.
      if (!photo.is_object() || !photo.contains("sha256") || !DigestText(photo["sha256"]) ||
          !seen.insert(photo["sha256"].get<std::string>()).second)
        continue;
      // Tested after the skips above, so invalid and repeated entries do not use up the limit.
      if (photos.size() >= kMaxBrandingPhotos)
        break; // the cache stays bounded whatever the portal lists
      // The range is checked before the cast, since converting a double that does not fit is
      // undefined. 1920.7 becomes 1920; -5 and anything above a million become 0.
      auto dimension = [&](const char* key) -> int64_t {
        if (!photo.contains(key) || !photo[key].is_number())
          return 0;
        double value = photo[key].get<double>();
        return std::isfinite(value) && value >= 0 && value <= 1e6 ? int64_t(value) : 0;
      };
      auto text = [&](const char* key, const char* fallback) {
        return photo.contains(key) && photo[key].is_string() &&
                       !photo[key].get_ref<const std::string&>().empty()
                   ? photo[key].get<std::string>()
                   : std::string(fallback);
      };
      photos.push_back({{"sha256", photo["sha256"]},
                        {"contentType", text("contentType", "image/jpeg")},
                        {"width", dimension("width")},
                        {"height", dimension("height")},
                        {"credit", photo.contains("credit") && photo["credit"].is_string()
                                       ? photo["credit"].get<std::string>()
                                       : std::string()}});
    }
  }
  return json{{"tenantId", tenantId.is_string() ? tenantId.get<std::string>() : std::string()},
              {"displayName", branding["displayName"]},
              {"signInSubtitle",
               branding.contains("signInSubtitle") && branding["signInSubtitle"].is_string()
                   ? branding["signInSubtitle"].get<std::string>()
                   : std::string()},
              {"photos", photos}};
}

// The files go first because unlinkat removes only an empty directory. If the directory is absent
// or something is left in it, the removal fails quietly and nothing is logged.
void BrandingClear(const SystemRoot& root) {
  auto names = root.ListFiles(kBrandingDir);
  for (const auto& name : names)
    root.RemoveFile(kBrandingDir + "/" + name);
  int parent = root.OpenDirectory(kKioskStateDir);
  if (parent < 0)
    return;
  if (unlinkat(parent, "Branding", AT_REMOVEDIR) == 0)
    KioskLog("branding: cache cleared");
  close(parent);
}

// Brings the cache in line with the projection: photos first, then branding.json, then the removal
// of whatever is not listed. One failed photo does not stop the rest; the result is false, but all
// that could be stored is kept.
bool BrandingApply(const SystemRoot& root, const std::optional<json>& projection,
                   const PhotoFetcher& fetch) {
  if (!projection) {
    BrandingClear(root);
    return true;
  }
  int parent = root.OpenDirectory(kKioskStateDir);
  if (parent < 0)
    return false;
  // Failure is normal here when the directory already exists; the result only tells whether this
  // call made it.
  bool created = mkdirat(parent, "Branding", 0755) == 0;
  // O_NOFOLLOW refuses a link in place of the directory, and the open descriptor ties the checks
  // and writes below to the same directory.
  int dir = openat(parent, "Branding", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(parent);
  if (dir < 0) {
    if (errno != ENOENT)
      KioskLogError(Format("cannot open %s: %s", kBrandingDir.c_str(), std::strerror(errno)));
    return false;
  }
  // Only a directory made just now is given its owner; an existing one must already have the right
  // owner to pass the next check.
  if (created)
    (void)fchown(dir, root.RootUid(), root.RootGid());
  struct stat st {};
  if (fstat(dir, &st) != 0 || st.st_uid != root.RootUid()) {
    KioskLogError(Format("%s is not owned by uid %u; leaving it alone", kBrandingDir.c_str(),
                         unsigned(root.RootUid())));
    close(dir);
    return false;
  }
  // The umask may have taken bits from the mode given to mkdirat, and the kiosk application has to
  // be able to read the cache.
  if ((st.st_mode & 07777) != 0755)
    (void)fchmod(dir, 0755);
  bool ok = true;
  std::set<std::string> keep = {"branding.json"};
  for (const auto& photo : (*projection)["photos"]) {
    std::string digest = photo["sha256"];
    keep.insert(digest);
    struct stat existing {};
    // A regular file under the digest's name counts as cached and is not hashed again, which
    // relies on bytes being verified before they are written. A link is not a regular file, so its
    // photo is fetched anew.
    if (fstatat(dir, digest.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(existing.st_mode))
      continue;
    auto bytes = fetch(digest);
    if (!bytes) {
      ok = false;
      continue;
    }
    // The bytes must match before anything is written, because later runs go by the name alone.
    if (Sha256Hex(*bytes) != digest) {
      ok = false;
      KioskLogError(Format("branding: SECURITY: photo %s did not match its digest; discarded",
                           digest.substr(0, 12).c_str()));
      continue;
    }
    if (root.WriteAt(dir, digest, *bytes, 0644, root.RootUid(), root.RootGid()))
      KioskLog(Format("branding: cached photo %s (%zu bytes)", digest.substr(0, 12).c_str(),
                      bytes->size()));
    else
      ok = false;
  }
  std::string text = Platform::JsonText(*projection);
  // The file is rewritten only when its text differs; one that is missing or cannot be read within
  // 1 MiB counts as different.
  auto current = root.ReadFile(kBrandingDir + "/branding.json", 1 << 20);
  if ((!current || *current != text) &&
      !root.WriteAt(dir, "branding.json", text, 0644, root.RootUid(), root.RootGid()))
    ok = false;
  close(dir);
  // The sweep comes last, so photos named by the old branding.json stay until the new one has been
  // dealt with.
  for (const auto& name : root.ListFiles(kBrandingDir))
    if (!keep.count(name))
      root.RemoveFile(kBrandingDir + "/" + name);
  return ok;
}

// A body without branding gives a null value, hence no projection, and so clears the cache without
// fetching anything.
bool KioskDaemon::SyncBranding(const json& body, const std::string& token) {
  auto projection = BrandingProjection(body.contains("branding") ? body["branding"] : json(),
                                       body.contains("tenantId") ? body["tenantId"] : json());
  auto portal = Portal();
  return BrandingApply(*env_.root, projection, [&](const std::string& digest) {
    auto result = portal.GetData("/api/kiosk/branding/photos/" + digest, token);
    // An empty body counts as a failed fetch even when the request itself succeeded.
    if (result.Success() && result.data && !result.data->empty()) {
      brandingFailed_.erase(digest);
      return std::optional<std::string>(*result.data);
    }
    // Each digest is logged once when it starts failing; a later success erases it from the set,
    // so a new failure is logged again.
    if (brandingFailed_.insert(digest).second)
      KioskLogError(Format("branding: could not fetch photo %s (HTTP %ld)",
                           digest.substr(0, 12).c_str(), result.status));
    return std::optional<std::string>();
  });
}

void KioskDaemon::ClearBranding() {
  BrandingClear(*env_.root);
}

} // namespace Quorvane::Kiosk
