/*
 * Keeps the kiosk's state as one JSON object in memory, backed by a root-owned file, and answers
 * commands from it. Start comes first: it prepares the directory, loads the file, reconciles the
 * account and, if a token is stored, arms a check-in. Handle then picks a handler by command name
 * and demands an unlock token for the settings commands. Save writes the file and publishes a
 * snapshot; Status reads that snapshot alone, which is why it can run outside the queue that owns
 * the state.
 */
#include "kioskhelper/KioskDaemon.h"
#include "platform/core/JsonText.h"

#include "kioskhelper/ExitPassword.h"
#include "kioskhelper/KioskLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane::Kiosk {

namespace {

const std::string kStateFile = std::string(kKioskStateDir) + "/state.json";
constexpr size_t kMaxStateBytes = 1 << 20;

json DefaultSignIn() {
  return {{"microsoft", true}, {"email", false}, {"extraHosts", json::array()}};
}

json Fail(const char* word) {
  return {{"ok", false}, {"error", word}};
}

} // namespace

KioskDaemon::KioskDaemon(KioskEnvironment env) : env_(std::move(env)) {
  // Reads env_ rather than env, which has been moved from by now.
  os_ = std::make_unique<KioskOsUpdates>(*env_.runner, *env_.root, *env_.clock,
                                         env_.updatesQueue ? *env_.updatesQueue : *env_.queue);
}

// Clears the flag that posted work shares, so that work still holding the pointer can tell the
// daemon is gone.
KioskDaemon::~KioskDaemon() {
  *alive_ = false;
}

// Empty text counts as absent: a stored token of "" reads as not enrolled.
std::optional<std::string> KioskDaemon::String(const char* key) const {
  auto it = state_.find(key);
  if (it == state_.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

// A number is true unless it is zero, so 1 and true read alike; text such as "true" and a missing
// key are false.
bool KioskDaemon::Flag(const char* key) const {
  auto it = state_.find(key);
  if (it == state_.end())
    return false;
  if (it->is_boolean())
    return it->get<bool>();
  if (it->is_number())
    return it->get<double>() != 0;
  return false;
}

std::string KioskDaemon::AuthBaseUrl() const {
  return String("authBaseUrl").value_or(kKioskDefaultAuthBaseUrl);
}

KioskPortal KioskDaemon::Portal() const {
  return KioskPortal(*env_.http, AuthBaseUrl(), env_.allowLoopbackHttp);
}

void KioskDaemon::EnsureStateDir() {
  const auto& root = *env_.root;
  int parent = root.MakeDirectories("/var/lib/quorvane", 0755);
  if (parent >= 0) {
    // The result is not checked because an existing directory is fine; the openat below decides.
    // O_NOFOLLOW makes a link fail there, and owner and mode are then corrected through the
    // descriptor, so the path is not resolved a second time.
    mkdirat(parent, "kiosk", 0711);
    int dir = openat(parent, "kiosk", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dir >= 0 && fstat(dir, &st) == 0) {
      if (st.st_uid != root.RootUid() || st.st_gid != root.RootGid())
        (void)fchown(dir, root.RootUid(), root.RootGid());
      if ((st.st_mode & 07777) != 0711)
        (void)fchmod(dir, 0711);
      close(dir);
      close(parent);
      return;
    }
    if (dir >= 0)
      close(dir);
    close(parent);
  }
  KioskLogError(Format("%s is not a directory", kKioskStateDir));
}

void KioskDaemon::Load() {
  const auto& root = *env_.root;
  auto bytes = root.ReadFile(kStateFile, kMaxStateBytes, root.RootUid(), mode_t(0600));
  if (!bytes) {
    struct stat st {};
    // A missing file is the normal first start and stays silent. lstat does not follow links, so
    // even a dangling link is reported.
    if (lstat(root.Path(kStateFile).c_str(), &st) == 0)
      KioskLogError(Format("%s is not a regular file of root's with mode 0600; starting unenrolled",
                           kStateFile.c_str()));
    return;
  }
  auto parsed = Platform::ParseJson(*bytes);
  if (parsed.is_discarded() || !parsed.is_object()) {
    KioskLogError(Format("%s is unreadable; starting unenrolled", kStateFile.c_str()));
    return;
  }
  state_ = std::move(parsed);
  // Older files kept the maintenance password in the clear: hash it now.
  if (auto it = state_.find("exitPassword"); it != state_.end() && !IsExitPasswordRecord(*it)) {
    std::string clear = NormaliseExitPassword(*it);
    json record = clear.empty() ? json() : HashExitPassword(clear);
    // Null means that no password text was left or that hashing gave no record. The key is then
    // erased, so clear text is not kept as a fallback.
    if (record.is_null())
      state_.erase("exitPassword");
    else
      state_["exitPassword"] = record;
    // Saved at once so that the clear text leaves the disk too, not just memory.
    Save();
  }
}

// A failed write is remembered in saveFailed_, and Handle tries again before its next command.
// Publishing happens either way, so status follows memory, not the file.
void KioskDaemon::Save() {
  const std::string bytes = Platform::JsonText(state_);
  const auto& root = *env_.root;
  saveFailed_ = !root.WriteFile(kStateFile, bytes, 0600, root.RootUid(), root.RootGid());
  Publish();
}

void KioskDaemon::Publish() {
  json status = {{"ok", true},
                 {"enrolled", String("token") ? 1 : 0},
                 {"provisioned", Flag("provisioned")},
                 {"maintenance", Flag("maintenance")},
                 {"account", kKioskAccountName},
                 {"terminalName", String("terminalName").value_or("")}};
  auto signIn = state_.find("signIn");
  status["signIn"] = signIn != state_.end() && signIn->is_object() ? *signIn : DefaultSignIn();
  if (auto error = String("lastError"))
    status["error"] = *error;
  uint32_t uid = 0;
  // The uid goes in only while the account is the daemon's own; Status uses it for a comparison
  // and strips it from the reply.
  if (OwnAccount(&uid))
    status["uid"] = uid;
  // The snapshot is finished before the lock is taken, and only the pointer is swapped under it. A
  // reader that copied the old pointer keeps the old object alive.
  auto shared = std::make_shared<const json>(std::move(status));
  Platform::MutexLock lock(publishedMutex_);
  published_ = std::move(shared);
}

// Copies what may stay instead of erasing what must go, so keys unknown here vanish too. With keep
// false, a state of authBaseUrl, generatedUID and token shrinks to authBaseUrl.
void KioskDaemon::WipeKeepingAccount(bool keep) {
  json fresh = json::object();
  for (const char* key : {"authBaseUrl", "generatedUID"}) {
    if (state_.contains(key) && (keep || std::strcmp(key, "authBaseUrl") == 0))
      fresh[key] = state_[key];
  }
  state_ = std::move(fresh);
  Save();
}

void KioskDaemon::Start() {
  EnsureStateDir();
  Load();
  ReconcileAccount();
  Enforce();
  // A maintenance flag found in the file ends here. It is cleared on an unprovisioned terminal as
  // well, where there is no auto-login to restore.
  if (Flag("maintenance")) {
    if (Flag("provisioned") && EnableAutoLogin())
      KioskLog("maintenance over: auto-login restored");
    state_["maintenance"] = false;
    Save();
  }
  const char* what = !String("token")      ? "not enrolled"
                     : Flag("provisioned") ? "enrolled, provisioned"
                                           : "enrolled";
  KioskLog(Format("started: %s", what));
  // The steps above may have had nothing to save; without this call Status would go on answering
  // "starting".
  Publish();
  if (String("token"))
    ScheduleCheckInAfter(0);
}

json KioskDaemon::Status(uint32_t uid) const {
  std::shared_ptr<const json> published;
  {
    Platform::MutexLock lock(publishedMutex_);
    published = published_;
  }
  if (!published)
    return Fail("starting");
  json reply = *published;
  auto own = reply.find("uid");
  // With 1001 published, caller 1001 gets kioskSession 1 and caller 4242 gets 0; neither sees the
  // uid itself.
  bool mine = own != reply.end() && own->is_number_unsigned() && own->get<uint32_t>() == uid;
  reply.erase("uid");
  reply["kioskSession"] = mine ? 1 : 0;
  return reply;
}

std::optional<uint32_t> KioskDaemon::KioskAccountUid() const {
  Platform::MutexLock lock(publishedMutex_);
  if (!published_)
    return std::nullopt;
  auto own = published_->find("uid");
  if (own == published_->end() || !own->is_number_unsigned())
    return std::nullopt;
  return own->get<uint32_t>();
}

json KioskDaemon::Handle(const json& request, const KioskPeer& peer) {
  if (saveFailed_)
    Save(); // a change that could not be written earlier is written now
  // A missing cmd or one that is not text becomes empty, matches no branch and ends as
  // unknown_command.
  std::string cmd = request.contains("cmd") && request["cmd"].is_string()
                        ? request["cmd"].get<std::string>()
                        : std::string();
  auto token = request.contains("unlockToken") ? request["unlockToken"] : json();
  auto field = [&](const char* key) { return request.contains(key) ? request[key] : json(); };
  // The token is checked before the handler runs, so a refused request never gets as far as having
  // its other fields examined.
  auto gated = [&](auto handler) -> json {
    if (!Unlocked(token, peer))
      return Fail("not_unlocked");
    return handler();
  };
  if (cmd == "status")
    return Status(peer.uid);
  if (cmd == "pair.begin")
    return PairBegin();
  if (cmd == "pair.check")
    return PairCheck(field("code"));
  if (cmd == "restart.now")
    return RestartNowRequest(peer);
  if (cmd == "maintenance")
    return Maintenance(request, peer);
  if (cmd == "unlock")
    return Unlock(field("password"), peer);
  if (cmd == "net.set")
    return gated([&] { return NetSet(request); });
  if (cmd == "time.zone")
    return gated([&] { return TimeZone(request); });
  if (cmd == "time.sync")
    return gated([&] { return TimeSync(); });
  if (cmd == "time.get")
    return gated([&] {
      auto last = state_.find("lastTimeSync");
      return json{{"ok", true},
                  {"lastSync", last != state_.end() && last->is_object() ? *last : json()}};
    });
  if (cmd == "power.get")
    return gated([&] { return PowerPayload(); });
  if (cmd == "power.set")
    return gated([&] { return PowerSet(request); });
  if (cmd == "proxy.set")
    return gated([&] { return ProxySet(request); });
  if (cmd == "os.updates")
    return gated([&] { return OsUpdates(request); });
  if (cmd == "os.install")
    return gated([&] { return OsInstall(); });
  if (cmd == "session.report")
    return SessionReport(request, peer);
  return Fail("unknown_command");
}

} // namespace Quorvane::Kiosk
