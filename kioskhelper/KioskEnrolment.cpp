// Pairing, enrolment restart, the periodic check-in with its policy sync, and the session report.
#include "kioskhelper/ExitPassword.h"
#include "kioskhelper/KioskDaemon.h"
#include "kioskhelper/KioskLog.h"
#include "kioskhelper/KioskPolicies.h"
#include "platform/core/BoundedFile.h"
#include "platform/core/JsonText.h"

#include <fstream>
#include <regex>
#include <sys/utsname.h>
#include <unistd.h>

namespace Quorvane::Kiosk {
namespace {

using namespace std::chrono_literals;

json Fail(const std::string& word) {
  return {{"ok", false}, {"error", word}};
}

bool PairingCodeValid(const std::string& code) {
  if (code.size() != 8)
    return false;
  for (char c : code) {
    bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'O';
    bool digit = c >= '2' && c <= '9';
    if (!letter && !digit)
      return false;
  }
  return true;
}

// The portal's code and the one given by the caller both pass through here, so PairCheckOnce can
// compare them with plain equality. " abcd2345 " becomes "ABCD2345"; a space inside stays and
// makes the code invalid later. A value that is blank or not a string gives an empty text, which
// PairingCodeValid refuses by its size.
std::string NormaliseCode(const json& value) {
  if (!value.is_string())
    return {};
  std::string text = value.get<std::string>();
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return {};
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  for (char& c : text)
    if (c >= 'a' && c <= 'z')
      c = char(c - 'a' + 'A');
  return text;
}

std::string HostName() {
  // The array is zeroed and gethostname is told of one byte less, so the name stays terminated
  // even if it is cut.
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

std::string OsVersion() {
  std::istringstream in(
      Platform::ReadBoundedFile("/etc/os-release", {Platform::kSystemFileBound, true}).text);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test, and 12 is the length of "PRETTY_NAME=". The line
    // PRETTY_NAME="Example 1" on kernel 6.1.0 gives "Example 1 (6.1.0)". If the file is empty or
    // has no such line, the plain "Linux" below is used.
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string value = line.substr(12);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      utsname u{};
      if (uname(&u) == 0)
        value += std::string(" (") + u.release + ")";
      return value;
    }
  }
  return "Linux";
}

// Trims white space and cuts to at most 80 UTF-16 units without splitting a character.
std::string TerminalName(const json& value) {
  if (!value.is_string())
    return {};
  std::string text = Trim(value.get<std::string>());
  size_t units = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the UTF-8 sequence: 0xC3 >> 5 is 6, so two bytes, and 0xE2
    // >> 4 is 14, so three. A four-byte character needs a surrogate pair in UTF-16, so it counts
    // as two units.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    size_t add = length == 4 ? 2 : 1;
    // With 79 units taken, a four-byte character would make 81, so the name ends before it at 79.
    // The second Trim removes white space that the cut may have left at the end.
    if (units + add > 80) {
      // Combining marks that follow belong to the cut character; drop them with it.
      text = Trim(text.substr(0, i));
      break;
    }
    units += add;
    i += length;
  }
  return text;
}

// The portal's list is as long as it likes: the first few hosts ignored are named (cut short),
// the rest only counted.
constexpr size_t kIgnoredHostsNamed = 3;
// An int, because it is passed as the precision of "%.*s". It counts bytes.
constexpr int kHostTextShown = 120;

// Two or more lower-case labels of 1 to 63 characters, with no hyphen at either end:
// "login.example.com" matches, while "localhost", "*.example.com" and "Login.example.com" do not.
// The pattern has no anchors, so it must be used with regex_match. It is built once, on the first
// call.
const std::regex& HostPattern() {
  static const std::regex pattern(
      "[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)+");
  return pattern;
}

} // namespace

// ---- pairing ----

json KioskDaemon::PairBegin() {
  if (String("token"))
    return Fail("already_enrolled");
  // Runs before the request, so a terminal that cannot become a kiosk gets no pairing code. The
  // word Preflight returns goes to the caller as the error.
  if (auto word = Preflight())
    return Fail(*word);
  json body = {{"hostname", HostName()},
               {"platform", "Linux"},
               {"osVersion", OsVersion()},
               {"appVersion", kKioskVersion}};
  auto result = Portal().Json("POST", "/api/kiosk/pair", body, "");
  auto code = result.body.find("pairingCode");
  if (result.Success() && code != result.body.end() && code->is_string()) {
    // Replaces the code of an earlier call, so just the latest one can be checked. The reply below
    // carries the portal's own spelling; the normalised form is kept for comparing.
    pendingCode_ = NormaliseCode(*code);
    auto expires = result.body.find("expiresInSeconds");
    double seconds =
        expires != result.body.end() && expires->is_number() ? expires->get<double>() : 900.0;
    // Written as a negated range so that NaN fails it too. Anything outside 0 to 604800 s falls
    // back to 900.
    if (!(seconds >= 0 && seconds <= 86400 * 7))
      seconds = 900;
    return {{"ok", true}, {"code", *code}, {"expiresInSeconds", seconds}};
  }
  return Fail(result.reached ? "pairing_failed" : "unreachable");
}

// A finished provisioning outranks a stored lastError. With neither, the caller learns that the
// terminal is paired but not yet provisioned, and can ask again.
json KioskDaemon::PairResult() const {
  if (Flag("provisioned"))
    return {{"ok", true}, {"paired", true}, {"provisioned", true}};
  if (auto error = String("lastError"))
    return Fail(*error);
  return {{"ok", true}, {"paired", true}, {"provisioned", false}};
}

// Once a token is stored the given code is not looked at: the call retries an unfinished Provision
// and reports where things stand. That lets the caller go on polling after the claim, when
// pendingCode_ is already gone.
json KioskDaemon::PairCheckOnce(const json& given) {
  if (String("token")) {
    if (!Flag("provisioned"))
      Provision();
    return PairResult();
  }
  std::string code = NormaliseCode(given);
  if (!PairingCodeValid(code))
    return Fail("invalid_code");
  if (!pendingCode_ || *pendingCode_ != code)
    return Fail("unknown_code");
  // The code is a credential until it is claimed: logs show the path without it.
  auto result =
      Portal().Json("GET", "/api/kiosk/pair/" + code, std::nullopt, "", "/api/kiosk/pair/<code>");
  if (!result.reached)
    return Fail("unreachable");
  // Not claimed yet: pendingCode_ stays, so the same code can be polled again. The 404, 410 and
  // 409 answers below drop it, and a further check with that code then gets "unknown_code" without
  // a request.
  if (result.status == 202)
    return {{"ok", true}, {"paired", false}};
  if (result.status == 404 || result.status == 410) {
    pendingCode_.reset();
    return Fail("expired");
  }
  if (result.status == 409) {
    pendingCode_.reset();
    return Fail("claimed");
  }
  auto token = result.body.find("deviceToken");
  // The token must be a string of 1 to 4096 bytes. This is tested before anything is changed, so
  // an unusable answer leaves both state_ and the pending code as they were.
  if (!result.Success() || token == result.body.end() || !token->is_string() ||
      token->get_ref<const std::string&>().empty() ||
      token->get_ref<const std::string&>().size() > 4096)
    return Fail("pairing_failed");
  pendingCode_.reset();
  // Marks that this run claimed the token, so PairCheck restarts the machine once provisioning is
  // done. If Provision does not finish now, the flag stays set for the later poll that completes
  // it. A terminal that already had its token does not set it.
  restartOnProvision_ = true;
  state_["token"] = *token;
  state_["provisioned"] = false;
  state_.erase("lastError");
  Save();
  KioskLog("enrolled by the portal");
  // CheckIn reads the token back from state_, so it must come after the assignments above. On an
  // "enrolled" answer it fetches the settings and provisions. A result of 2 does not undo the
  // pairing: the timer set below tries again in 30 s.
  if (CheckIn() == 1)
    return Fail("revoked");
  interval_ = 30;
  ScheduleCheckInAfter(30);
  return PairResult();
}

json KioskDaemon::PairCheck(const json& code) {
  json reply = PairCheckOnce(code);
  if (reply.value("provisioned", false) == true) {
    // The flag is cleared before scheduling, so repeated polls do not push the restart further
    // away; they just report the time left.
    if (restartOnProvision_) {
      restartOnProvision_ = false;
      ScheduleRestart();
    }
    if (restartAt_.count() != 0) {
      auto left = restartAt_ - BootNow();
      // Nanoseconds rounded up to whole seconds: 6.5 s left is reported as 7, and an overdue
      // restart as 0.
      long long seconds = left.count() <= 0 ? 0 : (left.count() + 999999999) / 1000000000;
      reply["restarting"] = true;
      reply["restartInSeconds"] = seconds;
    }
  }
  return reply;
}

void KioskDaemon::ScheduleRestart() {
  // A restartAt_ other than zero means that a restart is pending; PairCheck, RestartNowRequest and
  // RestartNow all go by it.
  restartAt_ = BootNow() + 10s;
  KioskLog(Format("enrolled: restarting into kiosk mode in %llu s", 10ULL));
  std::weak_ptr<bool> alive = alive_;
  // The task may run after the daemon is gone, so it looks at alive before touching any member. It
  // also does nothing if an earlier RestartNow has already set restartAt_ back to zero.
  env_.queue->PostAfter(10s, [this, alive] {
    auto still = alive.lock();
    if (still && *still && restartAt_.count() != 0 && BootNow() >= restartAt_)
      RestartNow("enrolled");
  });
}

// Both the 10 s timer and a request can end up here. Zeroing restartAt_ before the command makes
// the second arrival a no-op, so one scheduled restart gives one reboot command. A refused reboot
// is logged and leaves nothing pending.
void KioskDaemon::RestartNow(const std::string& reason) {
  if (restartAt_.count() == 0)
    return;
  restartAt_ = std::chrono::nanoseconds(0);
  KioskLog(Format("restarting into kiosk mode (%s)", reason.c_str()));
  auto result = env_.runner->Run({"/usr/bin/systemctl", {"reboot"}});
  if (result.status != 0)
    KioskLogError(Format("systemctl reboot refused: %s", result.Text().c_str()));
}

json KioskDaemon::RestartNowRequest(const KioskPeer& peer) {
  uint32_t uid = 0;
  if (OwnAccount(&uid) && peer.uid == uid)
    return Fail("not_permitted");
  if (restartAt_.count() == 0)
    return Fail("not_pending");
  std::weak_ptr<bool> alive = alive_;
  // Posted rather than called, so the reboot command does not run inside the request that still
  // has to be answered.
  env_.queue->Post([this, alive] {
    auto still = alive.lock();
    if (still && *still)
      RestartNow("Restart now");
  });
  return {{"ok", true}};
}

// ---- check-in ----

std::optional<json> KioskDaemon::Policy(const char* key) const {
  // The stored value is parsed again on each read, so the caller gets nothing both for a missing
  // key and for an entry the parser refuses. Every key other than "updates", such as "powerLocal",
  // is read as a power policy.
  auto it = state_.find(key);
  if (it == state_.end())
    return std::nullopt;
  return std::string(key) == "updates" ? UpdatesParse(*it) : PowerParse(*it);
}

// Returns 0 when an "enrolled" answer was applied, 1 when there is no token or the terminal was
// torn down, and 2 when the caller should try again later. TimerFired stops on 1 and backs off on
// 2.
int KioskDaemon::CheckIn() {
  auto token = String("token");
  if (!token)
    return 1;
  lastCheckIn_ = BootNow();
  auto local = Policy("powerLocal");
  auto updates = state_.find("osUpdates");
  // The four keys are sent each time, with null for a value that is missing.
  json body = {{"appVersion", kKioskVersion},
               {"powerLocal", local ? *local : json()},
               {"powerError", String("powerError") ? json(*String("powerError")) : json()},
               {"osUpdates", updates != state_.end() && updates->is_object() ? *updates : json()}};
  auto result = Portal().Json("POST", "/api/kiosk/check-in", body, *token);
  auto status = result.body.find("status");
  std::string word =
      status != result.body.end() && status->is_string() ? status->get<std::string>() : "";
  // The status 401 alone decides nothing; the word in the body must be "revoked" or "unknown". Any
  // other refusal ends at the bottom as if the portal had not been reached, and the enrolment
  // stays.
  if (result.reached && result.status == 401 && word == "revoked") {
    Teardown("the portal revoked this device");
    return 1;
  }
  if (result.reached && result.status == 401 && word == "unknown") {
    // The day counts on the boot clock: a wall-clock step cannot end or stretch it. Each gap
    // between answers counts at most 900 s, so time spent switched off does not count.
    auto now = BootNow();
    double total = 0;
    if (auto it = state_.find("tokenUnknownSeconds"); it != state_.end() && it->is_number())
      total = std::max(0.0, it->get<double>());
    // The first such answer starts the count at zero. An unreachable portal neither adds to the
    // count nor ends it; an "enrolled" answer clears it.
    bool first = !state_.contains("tokenUnknownSince");
    if (first) {
      state_["tokenUnknownSince"] = env_.clock->WallSeconds();
      state_["tokenUnknownSeconds"] = 0;
      lastUnknownAnswer_ = now;
      Save();
      KioskLogError(Format("check-in: AuthSystem does not know this device's token; tearing down "
                           "if that lasts %.0f h",
                           24.0));
      return 2;
    }
    // The total is kept in state_, but the time of the last answer is just in memory, so the first
    // answer after a daemon start adds nothing. A gap of 600 s adds 600 and one of 5000 s adds
    // 900. With gaps of 600 s, the 144th reaches exactly 86400 and the 145th tears down.
    if (lastUnknownAnswer_) {
      double step = std::chrono::duration<double>(now - *lastUnknownAnswer_).count();
      total += std::clamp(step, 0.0, 900.0);
    }
    lastUnknownAnswer_ = now;
    if (total > 86400) {
      Teardown("AuthSystem has not known this device's token for over a day");
      return 1;
    }
    state_["tokenUnknownSeconds"] = total;
    Save();
    return 2;
  }
  if (result.Success() && word == "enrolled") {
    if (state_.contains("tokenUnknownSince") || state_.contains("tokenUnknownSeconds")) {
      state_.erase("tokenUnknownSince");
      state_.erase("tokenUnknownSeconds");
      lastUnknownAnswer_.reset();
      Save();
    }
    // The settings are stored first, so that Enforce, Provision and ApplyPower run with this
    // answer's values already in state_.
    SyncSignIn(result.body);
    SyncTerminalName(result.body);
    SyncBranding(result.body, *token);
    SyncPolicies(result.body);
    SyncExitPassword(result.body);
    Enforce();
    if (!Flag("provisioned"))
      Provision();
    ApplyPower(false);
    return 0;
  }
  if (result.reached)
    KioskLog(Format("check-in: HTTP %ld treated as unreachable", result.status));
  return 2;
}

void KioskDaemon::SyncSignIn(const json& body) {
  // Starting from the defaults means that an answer without "signIn" puts them back, unlike
  // SyncPolicies, where a missing key keeps what is stored.
  json options = {{"microsoft", true}, {"email", false}, {"extraHosts", json::array()}};
  auto signIn = body.find("signIn");
  if (signIn != body.end() && signIn->is_object()) {
    auto flag = [&](const char* key, bool fallback) {
      auto it = signIn->find(key);
      if (it == signIn->end())
        return fallback;
      if (it->is_boolean())
        return it->get<bool>();
      if (it->is_number())
        return it->get<double>() != 0;
      return fallback;
    };
    options["microsoft"] = flag("microsoft", true);
    options["email"] = flag("email", false);
    auto hosts = signIn->find("extraHosts");
    if (hosts != signIn->end() && hosts->is_array()) {
      size_t ignored = 0;
      for (const auto& host : *hosts) {
        auto& taken = options["extraHosts"];
        // The order matters: get_ref throws on a value that is not a string, and the length limit
        // keeps long texts away from the regex. A duplicate or an eleventh host counts as ignored.
        bool ok = host.is_string() && host.get_ref<const std::string&>().size() <= 253 &&
                  std::regex_match(host.get<std::string>(), HostPattern()) && taken.size() < 10 &&
                  std::find(taken.begin(), taken.end(), host) == taken.end();
        if (ok)
          taken.push_back(host);
        else if (++ignored <= kIgnoredHostsNamed)
          KioskLogError(Format(
              "sign-in: ignoring extra host %.*s", kHostTextShown,
              (host.is_string() ? host.get<std::string>() : Platform::JsonText(host)).c_str()));
      }
      // With five hosts ignored, three are named above and this line says "2 more like this".
      if (ignored > kIgnoredHostsNamed)
        KioskLogError(Format("sign-in: ignoring extra hosts: %zu more like this",
                             ignored - kIgnoredHostsNamed));
    }
  }
  if (state_.contains("signIn") && state_["signIn"] == options)
    return;
  state_["signIn"] = options;
  Save();
  std::string hosts;
  for (const auto& host : options["extraHosts"])
    hosts += (hosts.empty() ? "" : ",") + host.get<std::string>();
  KioskLog(Format("sign-in: microsoft=%d email=%d extraHosts=%s",
                  options["microsoft"].get<bool>() ? 1 : 0, options["email"].get<bool>() ? 1 : 0,
                  hosts.c_str()));
}

void KioskDaemon::SyncTerminalName(const json& body) {
  std::string name = body.contains("name") ? TerminalName(body["name"]) : std::string();
  auto stored = String("terminalName");
  // Nothing to do if there is neither a new nor a stored name, or if both are equal. A name that
  // is missing, blank or not a string otherwise clears the stored one.
  if ((name.empty() && !state_.contains("terminalName")) || (stored && *stored == name))
    return;
  if (name.empty())
    state_.erase("terminalName");
  else
    state_["terminalName"] = name;
  Save();
  KioskLog(Format("terminal name: %s", name.empty() ? "(none)" : name.c_str()));
}

void KioskDaemon::SyncPolicies(const json& body) {
  bool changed = false;
  for (auto [key, sourceKey] : {std::pair{"power", "powerSource"}, {"updates", "updatesSource"}}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
      continue;
    // An invalid policy is logged and skipped, so the last valid one stays in force.
    auto policy = std::string(key) == "updates" ? UpdatesParse(*it) : PowerParse(*it);
    if (!policy) {
      KioskLogError(Format("check-in: ignoring an invalid %s policy", key));
      continue;
    }
    auto source = body.find(sourceKey);
    std::string from =
        source != body.end() && source->is_string() && (*source == "device" || *source == "tenant")
            ? source->get<std::string>()
            : "default";
    // A change of source alone also counts as a change, even if the policy is the same. Unchanged
    // pairs cause neither a log line nor a write.
    if (state_.contains(key) && state_[key] == *policy && state_.contains(sourceKey) &&
        state_[sourceKey] == from)
      continue;
    state_[key] = *policy;
    state_[sourceKey] = from;
    changed = true;
    KioskLog(
        Format("%s policy from %s: %s", key, from.c_str(), Platform::JsonText(*policy).c_str()));
  }
  if (changed)
    Save();
}

void KioskDaemon::SyncExitPassword(const json& body) {
  auto it = body.find("exitPassword");
  if (it == body.end() || !it->is_string())
    return;
  std::string normalised = NormaliseExitPassword(*it);
  auto stored = state_.find("exitPassword");
  // A string that normalises to nothing removes the password, while a missing key or another type
  // returned above and left it alone.
  if (normalised.empty()) {
    if (stored != state_.end()) {
      state_.erase("exitPassword");
      Save();
    }
    return;
  }
  // Just the hash record is stored, so an unchanged password is recognised by verifying it. That
  // spares a new hash and a write at every check-in.
  if (stored != state_.end() && VerifyExitPassword(*stored, normalised))
    return;
  json record = HashExitPassword(normalised);
  if (record.is_null())
    return;
  state_["exitPassword"] = record;
  Save();
}

void KioskDaemon::ScheduleCheckInAfter(double seconds) {
  // Each call takes a new generation, so a timer queued earlier finds a different number when it
  // fires and does nothing. This keeps a single chain of check-ins after pairing reschedules it.
  uint64_t generation = ++timerGeneration_;
  timerArmed_ = true;
  std::weak_ptr<bool> alive = alive_;
  auto delay = std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, seconds) * 1000));
  env_.queue->PostAfter(delay, [this, alive, generation] {
    auto still = alive.lock();
    if (still && *still && timerArmed_ && generation == timerGeneration_)
      TimerFired();
  });
}

void KioskDaemon::TimerFired() {
  if (!String("token"))
    return;
  if (saveFailed_)
    Save();
  int outcome = CheckIn();
  if (outcome == 1)
    return;
  // Failures double the wait from 30 s to 60, 120, 240 and 480, then hold it at 600; one good
  // check-in brings it back to 30. The returns above schedule nothing, which ends the chain on a
  // terminal without a token.
  interval_ = outcome == 2 ? std::min(interval_ * 2, 600.0) : 30.0;
  EnforceUpdates();
  ScheduleCheckInAfter(interval_);
}

json KioskDaemon::SessionReport(const json& request, const KioskPeer& peer) {
  uint32_t uid = 0;
  // The reverse of RestartNowRequest: here the kiosk account is the one caller accepted, since the
  // report describes its own session.
  if (!OwnAccount(&uid) || peer.uid != uid)
    return Fail("not_permitted");
  bool live = request.contains("live") && IsTrue(request["live"]);
  bool signedIn = request.contains("signedIn") && IsTrue(request["signedIn"]);
  // Compared before the members are overwritten, so a line is logged for the first report and for
  // changes, not for each repeat.
  if (userReport_.count() == 0 || live != userLive_ || signedIn != userSignedIn_)
    KioskLog(Format("kiosk session: stream %s, %s", live ? "live" : "idle",
                    signedIn ? "signed in" : "signed out"));
  userLive_ = live;
  userSignedIn_ = signedIn;
  userReport_ = BootNow();
  return {{"ok", true}};
}

// A report counts for 150 s. If the session stops reporting, it ceases to be busy after that,
// whatever it said last.
bool KioskDaemon::UserBusy() const {
  return userReport_.count() != 0 && BootNow() - userReport_ <= std::chrono::seconds(150) &&
         (userLive_ || userSignedIn_);
}

} // namespace Quorvane::Kiosk
