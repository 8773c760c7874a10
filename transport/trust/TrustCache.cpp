/*
 * Keeps signed trust records per tenant in a map and mirrors them on disk, anchors as one file per
 * version under the tenant's "anchors" folder and the list as slice.json. LoadCache reads these
 * files back and puts them through signature, time and name checks before they count. UpsertAnchor
 * decides which version of an anchor is held and collects new ones for WriteTenantFiles, which
 * writes them through a temporary name. Write errors do not stop the work; they gather in
 * writeFailures_ until TakeWriteFailures hands them out. The tenants and that list are shared
 * state under mu_, which the private helpers expect to be held.
 */
#include "transport/trust/TrustCache.h"

#include "transport/base/Encoding.h"
#include "transport/base/FlatJsonObject.h"
#include "transport/crypto/Base64.h"
#include "transport/crypto/Crypto.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane::Transport::Trust {
namespace {

std::string SysText(int err) {
  return std::strerror(err);
}

// Appends to out until end of file; false on a read error or once the text exceeds kMaxTrustFile.
// With 16384-byte chunks the third one passes the limit of 36864, so an endless source is cut off
// after at most three full chunks. On false, out may hold a partial text.
bool ReadAllFd(int fd, std::string& out) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (n == 0)
      return true;
    out.append(chunk, static_cast<size_t>(n));
    if (out.size() > kMaxTrustFile)
      return false;
  }
}

// Raw bytes of a regular file of at most kMaxTrustFile bytes. A symlink, a FIFO or a device is
// refused without reading (and without blocking on it).
bool ReadBounded(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st {};
  // The type is checked on the open descriptor, not on the path, so the file that was checked is
  // the file that is read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAllFd(fd, out);
  ::close(fd);
  return ok;
}

bool StrictBase64(const std::string& text, Bytes& out) {
  if (text.empty() || text.size() % 4 != 0)
    return false;
  if (!Encoding::Base64Decode(text, out))
    return false;
  // Encoding again and comparing admits one spelling per byte string. "AQJ=" stands for the bytes
  // 1, 2 plus stray low bits; encoded again it gives "AQI=", so it is refused.
  return Encoding::Base64Encode(out.data(), out.size()) == text;
}

// absent is kept apart from failed because LoadCache goes on to the slice when a tenant has no
// anchors folder, but skips the tenant when the folder cannot be listed.
enum class ListResult { ok, absent, failed };

// Names of the entries of dir that are directories (wantDirs) or regular files. lstat: a
// symlink is neither, so a planted link cannot lead the cache out of its own directory.
ListResult ListDir(const std::string& dir, bool wantDirs, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d)
    return errno == ENOENT ? ListResult::absent : ListResult::failed;
  // The order of readdir is unspecified; LoadCache sorts the names itself.
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..")
      continue;
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0)
      continue;
    if (wantDirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))
      names.push_back(name);
  }
  ::closedir(d);
  return ListResult::ok;
}

// False for a missing path too, so the callers need no separate check for existence.
bool IsRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Two versions of one anchor may differ in status and issuedAt, which are left out here. A
// difference in the fields compared makes it another anchor under the same id.
bool SameIdentity(const TrustAnchor& a, const TrustAnchor& b) {
  return a.anchorId == b.anchorId && a.tenantId == b.tenantId && a.usages == b.usages &&
         a.kind == b.kind && a.certDer == b.certDer && a.spkiSha256 == b.spkiSha256 &&
         a.notBefore == b.notBefore && a.notAfter == b.notAfter;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

} // namespace

std::string DefaultCacheDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative path is passed over as if the variable were unset, and HOME decides.
  if (xdg && xdg[0] == '/')
    return std::string(xdg) + "/Quorvane/trust";
  const char* home = std::getenv("HOME");
  if (!home || !*home)
    return {};
  return std::string(home) + "/.local/share/Quorvane/trust";
}

std::string ParseV2TenantId(std::string_view text) {
  std::string_view candidate;
  if (text.starts_with("quorvane:v2-"))
    candidate = text.substr(12);
  else if (text.starts_with("v2-"))
    candidate = text.substr(3);
  else
    return {};
  // What follows the prefix must be a lowercase UUID as a whole, so a valid id with text after it
  // gives an empty result as well.
  return IsLowerUuidText(candidate) ? std::string(candidate) : std::string();
}

// Base64 text contains no quote or backslash, so plain joining gives valid JSON. The bytes 1, 2, 3
// with the signature 0xff become {"rec":"AQID","sig":"/w=="}.
std::string TrustFileText(const SignedRecord& r) {
  return "{\"rec\":\"" + Encoding::Base64Encode(r.rec.data(), r.rec.size()) + "\",\"sig\":\"" +
         Encoding::Base64Encode(r.sig.data(), r.sig.size()) + "\"}\n";
}

std::optional<SignedRecord> ReadTrustFile(const std::string& path) {
  std::string text;
  if (!ReadBounded(path, text))
    return std::nullopt;
  // Nothing in the format needs an escape (names and Base64 text), so a file with a backslash
  // was not written by a trust cache and is not read as one.
  std::map<std::string, std::string> members;
  if (text.find('\\') != std::string::npos || !ReadFlatJsonObject(text, members))
    return std::nullopt;
  auto rec = members.find("rec");
  auto sig = members.find("sig");
  // Both members are required; other members are ignored.
  if (rec == members.end() || sig == members.end())
    return std::nullopt;
  SignedRecord out;
  if (!StrictBase64(rec->second, out.rec) || !StrictBase64(sig->second, out.sig))
    return std::nullopt;
  return out;
}

// The digest part gives versions of one anchor separate files, so storing a newer version does not
// overwrite an older one. LoadCache computes the name again to find files whose name does not fit
// their content.
std::string AnchorFileName(const TrustAnchor& anchor, std::span<const uint8_t> rec) {
  uint8_t digest[Crypto::kSha256Size];
  Crypto::Sha256(rec.data(), rec.size(), digest);
  return anchor.anchorId + "-" + Encoding::HexEncode(digest, 8) + ".json";
}

TrustCache::TrustCache(std::string directory, bool allowClockBehind)
    : directory_(std::move(directory)), allowClockBehind_(allowClockBehind) {}

std::string TrustCache::TenantDir(const std::string& tenantId) const {
  return directory_ + "/" + tenantId;
}
std::string TrustCache::AnchorsDir(const std::string& tenantId) const {
  return TenantDir(tenantId) + "/anchors";
}

// A tenant may have an entry with anchors but no list, for instance after loading a folder without
// a usable slice.json. Such a tenant does not count here.
bool TrustCache::HasTenant(const std::string& tenantId) const {
  MutexLock lock(mu_);
  auto it = tenants_.find(tenantId);
  return it != tenants_.end() && it->second.hasSlice;
}

bool TrustCache::IsFresh(const std::string& tenantId, uint64_t now) const {
  MutexLock lock(mu_);
  auto it = tenants_.find(tenantId);
  if (it == tenants_.end() || !it->second.hasSlice)
    return false;
  uint64_t expires = it->second.list.expiresAt;
  // The sum is capped instead of wrapping: an expiresAt within 7 days of UINT64_MAX gives the
  // limit UINT64_MAX, not a small number that would make the list look stale.
  uint64_t limit = expires > UINT64_MAX - kFreshnessGrace ? UINT64_MAX : expires + kFreshnessGrace;
  return now < limit;
}

// Returns 0 when the tenant has no list.
uint64_t TrustCache::ListSeq(const std::string& tenantId) const {
  MutexLock lock(mu_);
  auto it = tenants_.find(tenantId);
  return it != tenants_.end() && it->second.hasSlice ? it->second.list.seq : 0;
}

// Filters by notAfter alone, so revoked anchors are included and callers must look at the status.
// The result is ordered by anchor id, as the map is.
std::vector<AnchorSnapshot> TrustCache::AnchorsValidAt(const std::string& tenantId,
                                                       uint64_t now) const {
  MutexLock lock(mu_);
  std::vector<AnchorSnapshot> out;
  auto it = tenants_.find(tenantId);
  if (it == tenants_.end())
    return out;
  for (const auto& [id, state] : it->second.anchors)
    if (state.record.notAfter > now)
      out.push_back({state.record, state.version, state.newestIssuedAt});
  return out;
}

std::vector<std::string> TrustCache::TakeWriteFailures() {
  MutexLock lock(mu_);
  // Hands the list over and leaves an empty one, so a failure is reported once.
  return std::exchange(writeFailures_, {});
}

// The reference stays valid while other tenants are added, because std::map does not move its
// elements.
TenantTrust& TrustCache::GetOrCreateTenant(const std::string& tenantId) {
  return tenants_[tenantId];
}

// An anchor whose notAfter equals now has already expired. Its files go before its entry, since
// seenVersions, held in the entry, is what tells their names.
void TrustCache::PruneExpired(TenantTrust& tenant, uint64_t now) {
  for (auto it = tenant.anchors.begin(); it != tenant.anchors.end();) {
    const AnchorState& state = it->second;
    if (state.record.notAfter > now) {
      ++it;
      continue;
    }
    if (!directory_.empty()) {
      for (const auto& rec : state.seenVersions)
        ::unlink(
            (AnchorsDir(state.record.tenantId) + "/" + AnchorFileName(state.record, rec)).c_str());
    }
    it = tenant.anchors.erase(it);
  }
}

// An unknown anchor id is no conflict.
bool TrustCache::AnchorConflicts(const TenantTrust& tenant, const TrustAnchor& anchor) {
  auto it = tenant.anchors.find(anchor.anchorId);
  return it != tenant.anchors.end() && !SameIdentity(it->second.record, anchor);
}

// Returns false for a changed identity and nothing else. A repeated version and a status
// regression return true too; the caller tells them apart by regressed and by whether toWrite
// grew. toWrite is null while loading, when the files already exist.
bool TrustCache::UpsertAnchor(TenantTrust& tenant, const TrustAnchor& anchor,
                              const SignedRecord& version, std::vector<std::string>& regressed,
                              std::vector<SignedRecord>* toWrite) {
  auto it = tenant.anchors.find(anchor.anchorId);
  if (it == tenant.anchors.end()) {
    AnchorState s{anchor, version, anchor.issuedAt, {version.rec}};
    tenant.anchors.emplace(anchor.anchorId, std::move(s));
    if (toWrite)
      toWrite->push_back(version);
    return true;
  }
  AnchorState& held = it->second;
  if (!SameIdentity(held.record, anchor))
    return false;
  int heldRank = StatusRank(held.record.status);
  int newRank = StatusRank(anchor.status);
  // Checked before the version is recorded, so a regressing one is neither marked as seen nor
  // written, however new it is.
  if (heldRank > newRank) {
    regressed.push_back(anchor.anchorId);
    return true;
  }
  // Identity of a version rests on the record bytes; the same record with another signature counts
  // as seen.
  if (!held.seenVersions.insert(version.rec).second)
    return true;
  if (toWrite)
    toWrite->push_back(version);
  held.newestIssuedAt = std::max(held.newestIssuedAt, anchor.issuedAt);
  // A higher status wins even with an older issue time. If a version issued at 13:00 is held and a
  // revocation issued at 12:00 arrives, the record becomes the revoked one while newestIssuedAt
  // stays at 13:00. With equal status the later issue time wins, and an older version is stored
  // but not made current.
  if (newRank > heldRank || anchor.issuedAt > held.record.issuedAt) {
    held.record = anchor;
    held.version = version;
  }
  return true;
}

// Writes to "<path>.tmp" and renames it, so a failed or broken-off write leaves the previous file
// whole. LoadCache passes over a leftover temporary file among the anchors, as its name does not
// end in ".json".
void TrustCache::WriteTrustFile(const std::string& path, const SignedRecord& record) {
  std::string text = TrustFileText(record);
  std::string tmp = path + ".tmp";
  std::string error;
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write. O_NONBLOCK: a
  // FIFO planted there would hold the connect in open() until some reader came, which none does;
  // whatever opens is written only when it is a regular file.
  int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd < 0) {
    error = "open " + SysText(errno);
  } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Marks the descriptor as closed so that the write block below is skipped.
    fd = -1;
    error = "open: not a regular file";
  }
  if (fd >= 0) {
    size_t done = 0;
    // write may take less than it was given, so the loop continues from done. A return of 0 is
    // treated as an I/O error, which keeps the loop from spinning.
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        error = "write " + SysText(n < 0 ? errno : EIO);
        break;
      }
      done += static_cast<size_t>(n);
    }
    // The content has to reach the disk before the rename; otherwise a crash could leave the final
    // name on an empty or partial file.
    if (error.empty() && ::fsync(fd) != 0)
      error = "write " + SysText(errno);
    if (::close(fd) != 0 && error.empty())
      error = "close " + SysText(errno);
    if (error.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
      error = "rename " + SysText(errno);
    if (!error.empty())
      ::unlink(tmp.c_str());
  }
  if (!error.empty())
    writeFailures_.push_back(path + ": " + error);
}

// Brings the given anchor versions and, if slice is not null, the list to disk. A folder problem
// ends the call with one failure, while a failed file does not keep the others from being written.
void TrustCache::WriteTenantFiles(const std::string& tenantId,
                                  const std::vector<SignedRecord>& versions,
                                  const SignedRecord* slice) {
  if (directory_.empty() || (!slice && versions.empty()))
    return;
  std::string a = AnchorsDir(tenantId);
  // Creates the parents one by one: for "/d/t/anchors" it makes "/d" and "/d/t". Starting at 1
  // skips the leading slash. Results are ignored because existing folders are normal and the check
  // below finds a folder that could not be made.
  for (size_t i = 1; i < a.size(); ++i)
    if (a[i] == '/')
      ::mkdir(a.substr(0, i).c_str(), 0700);
  // The tenant's own folders must be real folders, not links planted to lead writes elsewhere.
  if (!IsRealDir(TenantDir(tenantId))) {
    writeFailures_.push_back(a + ": mkdir " + SysText(ENOTDIR));
    return;
  }
  if (::mkdir(a.c_str(), 0700) != 0 && errno != EEXIST) {
    writeFailures_.push_back(a + ": mkdir " + SysText(errno));
    return;
  }
  // EEXIST says just that the name is taken, possibly by a file or a link, so the type is checked
  // as well.
  if (!IsRealDir(a)) {
    writeFailures_.push_back(a + ": mkdir " + SysText(ENOTDIR));
    return;
  }
  for (const auto& v : versions) {
    TrustAnchor anchor;
    // The file name needs the anchor id, which comes from the parsed record.
    if (!ParseTrustAnchor(v.rec, anchor))
      continue;
    WriteTrustFile(a + "/" + AnchorFileName(anchor, v.rec), v);
  }
  if (slice)
    WriteTrustFile(TenantDir(tenantId) + "/slice.json", *slice);
  // Syncs the folder so that the names the renames put there last through a crash, not just the
  // file contents.
  int dfd = ::open(a.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::vector<std::string> TrustCache::LoadCache(const SigningKeySet& listKeys,
                                               const SigningKeySet& anchorKeys, uint64_t now) {
  std::vector<std::string> dropped;
  if (directory_.empty())
    return dropped;
  std::vector<std::string> names;
  if (ListDir(directory_, true, names) != ListResult::ok)
    return dropped;
  // A fixed order makes the outcome repeatable: of two conflicting files the one with the smaller
  // name is kept.
  std::sort(names.begin(), names.end());

  MutexLock lock(mu_);
  for (const auto& n : names) {
    if (!IsLowerUuidText(n))
      continue;
    std::vector<std::string> files;
    if (ListDir(AnchorsDir(n), false, files) == ListResult::failed)
      continue;
    TenantTrust& tenant = GetOrCreateTenant(n);
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      if (!EndsWith(f, ".json"))
        continue;
      std::string p = AnchorsDir(n) + "/" + f;
      std::string reason;
      TrustAnchor anchor;
      // The first check that fails gives the reason. The signature is verified before the record
      // is parsed, and the later checks depend on the fields that parsing fills in.
      std::optional<SignedRecord> rec = ReadTrustFile(p);
      if (!rec)
        reason = "unreadable";
      else if (!VerifyWithKeys(anchorKeys, rec->rec, rec->sig))
        reason = "bad_signature";
      else if (!ParseTrustAnchor(rec->rec, anchor))
        reason = "malformed";
      else if (CheckIssuedAt(anchor.issuedAt, now, allowClockBehind_) == TimeRule::inFuture)
        reason = "issued_in_future";
      else if (anchor.tenantId != n || AnchorFileName(anchor, rec->rec) != f)
        reason = "misfiled";
      // An expired file that passed the checks above is deleted without a note. Files dropped for
      // a reason stay on disk.
      if (reason.empty() && anchor.notAfter <= now) {
        ::unlink(p.c_str());
        continue;
      }
      if (reason.empty()) {
        std::vector<std::string> regressed;
        // A regression is not reported here, since an active version and its later revocation
        // normally lie side by side on disk.
        if (!UpsertAnchor(tenant, anchor, *rec, regressed, nullptr))
          reason = "anchor_conflict";
      }
      if (!reason.empty())
        dropped.push_back(n + "/" + f + ": " + reason);
    }

    std::string slicePath = TenantDir(n) + "/slice.json";
    std::optional<SignedRecord> slice = ReadTrustFile(slicePath);
    if (!slice) {
      std::string raw;
      // ReadTrustFile does not say why it failed. Reading the raw bytes separates a file with
      // unusable content, which is noted, from one that is missing, a link or too large, which is
      // not.
      if (ReadBounded(slicePath, raw))
        dropped.push_back(n + "/slice.json: unreadable");
      continue;
    }
    TrustList list;
    bool behind = false;
    std::string reason =
        VerifyTrustList(listKeys, anchorKeys, *slice, {now, allowClockBehind_}, list, behind);
    if (reason.empty() && list.tenantId != n)
      reason = "wrong_tenant";
    if (reason.empty()) {
      // Looks at the whole list before anything is merged, so a refused list leaves the tenant's
      // anchors as the files gave them.
      for (const auto& e : list.entries)
        if (AnchorConflicts(tenant, e.anchor))
          reason = "anchor_conflict";
    }
    if (!reason.empty()) {
      dropped.push_back(n + "/slice.json: " + reason);
      continue;
    }
    std::vector<std::string> regressed;
    for (const auto& e : list.entries)
      if (e.anchor.notAfter > now)
        UpsertAnchor(tenant, e.anchor, {e.rec, e.sig}, regressed, nullptr);
    tenant.slice = std::move(*slice);
    tenant.list = std::move(list);
    tenant.hasSlice = true;
  }
  return dropped;
}

} // namespace Quorvane::Transport::Trust
