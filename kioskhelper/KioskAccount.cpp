// The kiosk account: its creation with the tools of the account database, its upkeep, its
// automatic login through LightDM and the user unit that starts the application in kiosk mode,
// and its removal at teardown.
#include "kioskhelper/ExitPassword.h"
#include "kioskhelper/KioskDaemon.h"
#include "kioskhelper/KioskLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Quorvane::Kiosk {
namespace {

using namespace std::chrono_literals;

const char kLightDmDropIn[] = "/etc/lightdm/lightdm.conf.d/50-quorvane-kiosk.conf";
const char kXorgDropIn[] = "/etc/X11/xorg.conf.d/50-quorvane-kiosk.conf";
const char kUserUnitDir[] = "/etc/systemd/user";
const char kUserUnit[] = "quorvane-kiosk.service";
const char kUserWantsDir[] = "/etc/systemd/user/graphical-session.target.wants";
// Leaves out I, O, l, 0 and 1, which are easily confused. RandomPassword has the length, 57,
// written into its arithmetic, so the two must change together.
const char kPasswordAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
constexpr size_t kMaxDbBytes = 16 << 20;

// Keeps empty fields, including a last one that getline would drop: "sudo:x:27:" gives four parts,
// the fourth empty, so a group without members still passes the field count in Demote. Empty text
// gives no parts at all.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator))
    parts.push_back(part);
  if (!text.empty() && text.back() == separator)
    parts.emplace_back();
  return parts;
}

// Upper case only, as NewUuid writes it; a lower-case UUID in the account database is not taken
// for one of ours.
bool UuidText(const std::string& text) {
  static const std::regex pattern("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return std::regex_match(text, pattern);
}

std::optional<std::string> NewUuid() {
  unsigned char b[16];
  if (!RandomBytes(b, sizeof b))
    return std::nullopt;
  // These two lines set the version 4 and variant bits of a random UUID: a seventh byte of 0xab
  // becomes 0x4b, and the ninth ends up between 0x80 and 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex = HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  for (char& c : hex)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string RandomPassword() {
  std::string password;
  while (password.size() < 32) {
    unsigned char byte = 0;
    // Bytes from 228 up are drawn again, because 228 is 4 times 57: each character then stands for
    // exactly four byte values and none is favoured. For example 227 % 57 is 56, the last
    // character.
    if (!RandomBytes(&byte, 1) || byte >= 228)
      continue;
    password.push_back(kPasswordAlphabet[byte % 57]);
  }
  return password;
}

// The unit names on the way from display-manager.service to the unit it finally stands for. The
// alias may point at another alias (some distributions go through a vendor folder or an
// alternatives link); each step is read inside the root, so an absolute target is taken under it.
std::vector<std::string> DisplayManagerChain(const SystemRoot& root) {
  constexpr int kMaxLinks = 8;
  std::vector<std::string> names;
  std::string at = "/etc/systemd/system/display-manager.service";
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    char target[512];
    ssize_t n = readlink(root.Path(at).c_str(), target, sizeof target);
    // Reading fails at the first path that is not a link, which is the normal end of the chain. A
    // target that fills the buffer may have been cut off, so it ends the walk as well; kMaxLinks
    // stops links that form a loop.
    if (n <= 0 || size_t(n) >= sizeof target)
      break;
    std::string next(target, size_t(n));
    // A relative target is resolved against the folder of the link itself: "lightdm.service" read
    // from /etc/systemd/system/display-manager.service becomes
    // /etc/systemd/system/lightdm.service.
    if (next[0] != '/')
      next = at.substr(0, at.rfind('/') + 1) + next;
    names.push_back(next.substr(next.rfind('/') + 1));
    at = next;
  }
  return names;
}

// The kiosk logs in through LightDM's automatic login: without LightDM, or with another display
// manager starting the desktop, the terminal would come up at a login screen nobody can pass.
std::optional<std::string> DisplayManagerProblem(const SystemRoot& root) {
  if (access(root.Path("/usr/sbin/lightdm").c_str(), X_OK) != 0 &&
      access(root.Path("/usr/bin/lightdm").c_str(), X_OK) != 0) {
    KioskLogError("LightDM is not installed; a kiosk terminal logs in through it");
    return "lightdm_missing";
  }
  const auto chain = DisplayManagerChain(root);
  // Any step of the chain may carry the name, not just the last, so a LightDM unit that is itself
  // a link to another file still counts.
  if (std::find(chain.begin(), chain.end(), "lightdm.service") == chain.end()) {
    KioskLogError(Format("the display manager is %s, not LightDM; a kiosk terminal logs in "
                         "through LightDM",
                         chain.empty() ? "none" : chain.back().c_str()));
    return "lightdm_not_display_manager";
  }
  return std::nullopt;
}

// The value of `key=` in INI text, the last one winning; comments ignored.
std::optional<std::string> IniValue(const std::string& text, const std::string& key) {
  std::optional<std::string> value;
  for (auto line : Split(text, '\n')) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';')
      continue;
    // A section heading such as "[Seat:*]" has no equals sign and is passed over, so the key
    // counts in whichever section it stands.
    auto equals = line.find('=');
    if (equals != std::string::npos && Trim(line.substr(0, equals)) == key)
      value = Trim(line.substr(equals + 1));
  }
  return value;
}

// Paths safe to put on an ExecStart line: absolute, no white space, quotes or specifiers.
bool UnitSafePath(const std::string& path) {
  if (path.size() < 2 || path.front() != '/')
    return false;
  for (char c : path)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
          c == '.' || c == '_' || c == '+' || c == '-'))
      return false;
  return path.find("/../") == std::string::npos;
}

} // namespace

// Reads the passwd file inside the root directly, so a test root works like the real one. The UUID
// is looked for in the last comma-separated part of the comment field, where ProvisionOnce puts
// it; generatedUid stays empty when that part is not a UUID.
std::optional<KioskDaemon::Account> KioskDaemon::LookUpAccount() const {
  auto passwd = env_.root->ReadFile("/etc/passwd", kMaxDbBytes);
  if (!passwd)
    return std::nullopt;
  for (const auto& line : Split(*passwd, '\n')) {
    auto fields = Split(line, ':');
    if (fields.size() < 7 || fields[0] != kKioskAccountName)
      continue;
    Account account;
    char* end = nullptr;
    account.uid = uint32_t(std::strtoul(fields[2].c_str(), &end, 10));
    account.gid = uint32_t(std::strtoul(fields[3].c_str(), &end, 10));
    account.home = fields[5];
    auto gecos = Split(fields[4], ',');
    if (!gecos.empty() && UuidText(gecos.back()))
      account.generatedUid = gecos.back();
    return account;
  }
  return std::nullopt;
}

// The account is ours only when the UUID in its passwd entry equals the one in the saved state;
// the name alone proves nothing. uid is filled in for an account of that name even when the answer
// is false, so callers must look at the result first.
bool KioskDaemon::OwnAccount(uint32_t* uid) const {
  auto account = LookUpAccount();
  if (account && uid)
    *uid = account->uid;
  auto stored = String("generatedUID");
  return account && stored && !account->generatedUid.empty() && *stored == account->generatedUid;
}

// Forgets an account that has vanished or been replaced by another of the same name. With
// generatedUID gone, Preflight reports such a replacement as "account_exists" instead of adopting
// it.
void KioskDaemon::ReconcileAccount() {
  auto stored = String("generatedUID");
  if (!stored || OwnAccount())
    return;
  KioskLogError(Format("the %s account this helper created (%s) is gone", kKioskAccountName,
                       stored->c_str()));
  state_.erase("generatedUID");
  state_.erase("password");
  state_["provisioned"] = false;
  Save();
}

// Takes the kiosk account out of the administrative groups. Only the member list in the fourth
// field is examined, and the file is read once, before any gpasswd call changes it.
void KioskDaemon::Demote() {
  auto groups = env_.root->ReadFile("/etc/group", kMaxDbBytes);
  if (!groups)
    return;
  for (const char* group : {"sudo", "wheel", "adm"}) {
    for (const auto& line : Split(*groups, '\n')) {
      auto fields = Split(line, ':');
      if (fields.size() < 4 || fields[0] != group)
        continue;
      auto members = Split(fields[3], ',');
      if (std::find(members.begin(), members.end(), kKioskAccountName) == members.end())
        continue;
      KioskLog(Format("%s was in %s; removing it", kKioskAccountName, group));
      RunChecked(*env_.runner, "/usr/bin/gpasswd", {"-d", kKioskAccountName, group});
    }
  }
}

// An account of the same name that this helper did not create keeps its groups.
void KioskDaemon::Enforce() {
  if (OwnAccount())
    Demote();
}

// Looks for reasons not to provision, changing nothing, and returns the first one as an error
// word. ProvisionOnce calls it before it touches the system, so a refusal here leaves no half-made
// account.
std::optional<std::string> KioskDaemon::Preflight() {
  // A disk that asks for a passphrase at boot would stop the unattended start-up.
  if (auto crypttab = env_.root->ReadFile("/etc/crypttab", 1 << 20)) {
    for (auto line : Split(*crypttab, '\n')) {
      line = Trim(line);
      if (line.empty() || line[0] == '#')
        continue;
      std::istringstream fields(line);
      std::string name, device, keyFile, options;
      fields >> name >> device >> keyFile >> options;
      // In crypttab a missing key file, "none" or "-" means that the passphrase is asked for. A
      // line such as "data /dev/sdb1 none luks" therefore blocks provisioning, while one with a
      // key file or with noauto does not.
      bool asks = keyFile.empty() || keyFile == "none" || keyFile == "-";
      if (asks && options.find("noauto") == std::string::npos)
        return "filevault_on";
    }
  }
  auto account = LookUpAccount();
  auto stored = String("generatedUID");
  // An account with the stored UUID is our own from an earlier run and may be provisioned again;
  // one without it belongs to somebody else.
  if (account && (!stored || account->generatedUid != *stored))
    return "account_exists";
  auto user = AutoLoginUser();
  if (user && *user != kKioskAccountName)
    return "autologin_in_use";
  return DisplayManagerProblem(*env_.root);
}

// Works through directory descriptors and O_NOFOLLOW, because the kiosk account can change its own
// home: a link planted as .config must not lead a root process to write or change ownership
// elsewhere.
bool KioskDaemon::PrepareHome(const Account& account) {
  int home = env_.root->OpenDirectory(account.home);
  struct stat st {};
  int config = -1;
  bool ok = home >= 0 && fstat(home, &st) == 0 && st.st_uid == account.uid;
  if (ok) {
    if (mkdirat(home, ".config", 0700) == 0) {
      // Only a directory just made here is given to the account. If mkdirat fails because .config
      // exists, its owner is left alone and the check below decides whether it is acceptable.
      int made = openat(home, ".config", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (made >= 0 && fchown(made, account.uid, account.gid) != 0) {
        close(made);
        made = -1;
      }
      if (made >= 0)
        close(made);
    }
    // Opened afresh for both cases, new and existing. A failed fchown above also shows up here,
    // since the directory then still belongs to root.
    config = openat(home, ".config", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ok = config >= 0 && fstat(config, &st) == 0 && st.st_uid == account.uid;
  }
  if (home >= 0)
    close(home);
  if (!ok) {
    KioskLogError(
        Format("%s/.config is not a real directory the kiosk account owns", account.home.c_str()));
    if (config >= 0)
      close(config);
    return false;
  }
  // The desktop's first-login assistant would otherwise stand in front of the kiosk shell.
  bool written = env_.root->WriteAt(config, "gnome-initial-setup-done", "yes\n", 0600, account.uid,
                                    account.gid);
  close(config);
  return written;
}

// Can be run again at any time: an existing account of ours is kept, and the later steps bring
// groups, home, unit and login back in line. Returns an error word at the first step that fails,
// or nothing on success. Automatic login comes last, so the terminal does not sign in before the
// rest is in place.
std::optional<std::string> KioskDaemon::ProvisionOnce() {
  // InstallShellUnit writes this path unquoted into ExecStart, so it has to pass UnitSafePath
  // before anything else happens.
  if (env_.appExecutable.empty() || !UnitSafePath(env_.appExecutable))
    return "not_installed";
  if (auto word = Preflight())
    return word;
  auto account = LookUpAccount();
  bool created = false;
  if (!account) {
    auto uuid = NewUuid();
    if (!uuid)
      return "account_create_failed";
    std::vector<std::string> args = {
        "-m", "-U", "-s", "/bin/bash", "-c", "Quorvane,,,," + *uuid, kKioskAccountName};
    if (!env_.root->IsRealRoot())
      args.insert(args.begin(), {"-P", env_.root->Root()});
    RunChecked(*env_.runner, "/usr/sbin/useradd", args);
    account = LookUpAccount();
    // The result of useradd is judged by reading the account back. The fresh UUID proves that this
    // call made the entry, not another program at the same moment.
    if (!account || account->generatedUid != *uuid)
      return "account_create_failed";
    // Recorded and saved before the password is set, so that after an interruption the account is
    // still recognised as ours and not refused as "account_exists".
    state_["generatedUID"] = *uuid;
    state_.erase("password");
    Save();
    KioskLog(Format("created %s (uid %u, %s)", kKioskAccountName, account->uid, uuid->c_str()));
    created = true;
  }
  if (created) {
    // Nobody ever types it (the kiosk signs in automatically); it is set so that the account
    // has no empty or locked password, passed on standard input and then forgotten.
    Command command{"/usr/sbin/chpasswd", {}};
    command.input = std::string(kKioskAccountName) + ":" + RandomPassword() + "\n";
    if (env_.runner->Run(command).status != 0) {
      KioskLogError(Format("cannot set the %s password: chpasswd failed", kKioskAccountName));
      // The record is dropped only when the account is really gone; otherwise it stays, so that a
      // later teardown can still find and delete the account.
      if (DeleteAccount()) {
        state_.erase("generatedUID");
        Save();
      }
      return "account_password_failed";
    }
  }
  Demote();
  if (!PrepareHome(*account))
    return "home_failed";
  if (!InstallShellUnit())
    return "launch_agent_failed";
  // During maintenance everything but automatic login is set up.
  if (Flag("maintenance"))
    return std::nullopt;
  if (!EnableAutoLogin())
    return "autologin_failed";
  return std::nullopt;
}

// Runs ProvisionOnce and records the outcome in lastError and provisioned. A refusal is logged
// only when its word differs from the last one, so repeated attempts do not fill the log.
void KioskDaemon::Provision() {
  auto word = ProvisionOnce();
  if (word) {
    if (String("lastError") != word)
      KioskLogError(Format("provisioning refused: %s", word->c_str()));
    // A terminal that failed a step must not go on signing in to an incomplete kiosk at the next
    // boot.
    DisableAutoLogin();
    state_["lastError"] = *word;
    state_["provisioned"] = false;
  } else {
    KioskLog(Format("provisioned: %s signs in at boot", kKioskAccountName));
    state_.erase("lastError");
    state_["provisioned"] = true;
  }
  Save();
}

// "closing" counts as active because processes of the user may still be running then. For a user
// who is not logged in loginctl fails or reports another state, and both give false.
bool KioskDaemon::SessionActive(uint32_t uid) {
  auto result = env_.runner->Run(
      {"/usr/bin/loginctl", {"show-user", std::to_string(uid), "-p", "State", "--value"}});
  std::string state = result.Text();
  return result.status == 0 && (state == "active" || state == "online" || state == "closing");
}

// Ends the session in two stages and returns once the user is out or both waits have run out: 150
// polls of 100 ms, about 15 s, after the polite request, then 100 polls, about 10 s, after
// SIGKILL. The time the loginctl calls take comes on top.
void KioskDaemon::LogOut(uint32_t uid) {
  if (!SessionActive(uid))
    return;
  KioskLog(Format("logging out %s (uid %u)", kKioskAccountName, uid));
  env_.runner->Run({"/usr/bin/loginctl", {"terminate-user", std::to_string(uid)}});
  auto waitFor = [&](int tries) {
    for (int i = 0; i < tries; ++i) {
      if (!SessionActive(uid))
        return true;
      env_.sleep(100ms);
    }
    return !SessionActive(uid);
  };
  if (waitFor(150))
    return;
  KioskLogError(Format("user %u is still logged in; killing its processes", uid));
  env_.runner->Run({"/usr/bin/pkill", {"-KILL", "-U", std::to_string(uid)}});
  if (!waitFor(100))
    KioskLogError(Format("user %u did not log out", uid));
}

// Success means that the entry has left the passwd file, whatever userdel returned: it can report
// an error over leftover files although the account itself is gone.
bool KioskDaemon::DeleteAccount() {
  std::vector<std::string> args = {"-r", kKioskAccountName};
  if (!env_.root->IsRealRoot())
    args.insert(args.begin(), {"-P", env_.root->Root()});
  RunChecked(*env_.runner, "/usr/sbin/userdel", args);
  return !LookUpAccount();
}

// Undoes provisioning step by step and carries on when a step fails, so one stuck part does not
// keep the others in place.
void KioskDaemon::Teardown(const std::string& reason) {
  KioskLog(Format("tearing down (%s)", reason.c_str()));
  PowerRestore();
  uint32_t uid = 0;
  // Has to be asked before WipeKeepingAccount, because ownership is decided by the generatedUID in
  // the saved state.
  bool own = OwnAccount(&uid);
  // Comes before LogOut; otherwise LightDM could sign the account straight back in, and userdel
  // refuses to remove a user with running processes.
  DisableAutoLogin();
  RemoveShellUnit();
  bool deleteFailed = false;
  if (own) {
    LogOut(uid);
    deleteFailed = !DeleteAccount();
    if (deleteFailed)
      KioskLogError(Format("%s could not be deleted; it is kept on record", kKioskAccountName));
  }
  WipeKeepingAccount(deleteFailed);
  DropUnlockToken();
  ClearBranding();
  ++timerGeneration_;
  timerArmed_ = false;
}

// ---- automatic login ----

std::optional<std::string> KioskDaemon::AutoLoginUser() const {
  // LightDM reads these in this order; a later value wins.
  std::vector<std::string> files;
  for (const char* dir : {"/usr/share/lightdm/lightdm.conf.d", "/etc/lightdm/lightdm.conf.d"})
    for (const auto& name : env_.root->ListFiles(dir))
      if (name.size() > 5 && name.substr(name.size() - 5) == ".conf")
        files.push_back(std::string(dir) + "/" + name);
  files.push_back("/etc/lightdm/lightdm.conf");
  std::optional<std::string> user;
  for (const auto& file : files)
    if (auto text = env_.root->ReadFile(file, 1 << 20))
      if (auto value = IniValue(*text, "autologin-user"))
        user = *value;
  // An empty "autologin-user=" in a later file switches off a name set earlier, so it counts as no
  // user.
  if (user && user->empty())
    user.reset();
  return user;
}

// Writes the X server restrictions first and the LightDM drop-in last, and takes the first back if
// the second fails: automatic login is not switched on without the keyboard restrictions.
bool KioskDaemon::EnableAutoLogin() {
  auto user = AutoLoginUser();
  if (user && *user != kKioskAccountName) {
    KioskLogError(Format("auto-login is set for %s; leaving it alone", user->c_str()));
    return false;
  }
  const auto& root = *env_.root;
  std::string lightdm = std::string("[Seat:*]\nautologin-user=") + kKioskAccountName +
                        "\nautologin-user-timeout=0\nautologin-session=quorvane-kiosk\n";
  // No switching to a text console and no killing the X server from the keyboard while the
  // kiosk runs.
  std::string xorg = "Section \"ServerFlags\"\n    Option \"DontVTSwitch\" \"true\"\n"
                     "    Option \"DontZap\" \"true\"\nEndSection\n";
  // The returned descriptors are not needed and are closed at once; whether the folders are usable
  // shows in the WriteFile calls below.
  int dir = root.MakeDirectories("/etc/X11/xorg.conf.d", 0755);
  if (dir >= 0)
    close(dir);
  dir = root.MakeDirectories("/etc/lightdm/lightdm.conf.d", 0755);
  if (dir >= 0)
    close(dir);
  if (!root.WriteFile(kXorgDropIn, xorg, 0644, root.RootUid(), root.RootGid()))
    return false;
  if (!root.WriteFile(kLightDmDropIn, lightdm, 0644, root.RootUid(), root.RootGid())) {
    root.RemoveFile(kXorgDropIn);
    return false;
  }
  return true;
}

// True means that the kiosk account is no longer signed in automatically and both drop-ins were
// removed, or that it was not the automatic login user to begin with. Another user's automatic
// login is left untouched.
bool KioskDaemon::DisableAutoLogin() {
  auto user = AutoLoginUser();
  if (!user || *user != kKioskAccountName)
    return true;
  const auto& root = *env_.root;
  bool removed = root.RemoveFile(kLightDmDropIn);
  // RemoveFile stands on the left of && so that the second file is removed even when the first
  // removal failed.
  removed = root.RemoveFile(kXorgDropIn) && removed;
  auto after = AutoLoginUser();
  if (after && *after == kKioskAccountName) {
    KioskLogError("auto-login for the kiosk account is set outside the helper's drop-in");
    return false;
  }
  return removed;
}

// Units in this folder apply to every user's systemd instance, so ConditionUser is what confines
// the shell to the kiosk account. With Restart=on-failure a crash brings the application back,
// while a clean exit ends it.
bool KioskDaemon::InstallShellUnit() {
  const auto& root = *env_.root;
  std::string unit = std::string("[Unit]\nDescription=Quorvane Stream kiosk shell\n"
                                 "ConditionUser=") +
                     kKioskAccountName +
                     "\nPartOf=graphical-session.target\nAfter=graphical-session.target\n\n"
                     "[Service]\nExecStart=" +
                     env_.appExecutable +
                     " --kiosk-shell\nRestart=on-failure\n\n"
                     "[Install]\nWantedBy=graphical-session.target\n";
  int dir = root.MakeDirectories(kUserWantsDir, 0755);
  if (dir < 0)
    return false;
  close(dir);
  // The unit is enabled by creating the link in the wants folder directly, which needs no running
  // user session. The file is written first so that the link never points at nothing;
  // RemoveShellUnit goes the other way round.
  return root.WriteFile(std::string(kUserUnitDir) + "/" + kUserUnit, unit, 0644, root.RootUid(),
                        root.RootGid()) &&
         root.Symlink(kUserWantsDir, kUserUnit, std::string(kUserUnitDir) + "/" + kUserUnit);
}

void KioskDaemon::RemoveShellUnit() {
  env_.root->RemoveFile(std::string(kUserWantsDir) + "/" + kUserUnit);
  env_.root->RemoveFile(std::string(kUserUnitDir) + "/" + kUserUnit);
}

} // namespace Quorvane::Kiosk
