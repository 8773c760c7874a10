// The power policy: screen blanking through an Xorg drop-in (from the next X start), idle
// suspend through a logind drop-in, and the weekly sleep and wake schedule through two systemd
// timers, the wake one with WakeSystem= (which needs an RTC alarm).
#include "kioskhelper/KioskDaemon.h"
#include "kioskhelper/KioskLog.h"
#include "kioskhelper/KioskPolicies.h"

#include <cstring>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane::Kiosk {
namespace {

using namespace std::chrono_literals;

const char kLogindDropIn[] = "/etc/systemd/logind.conf.d/50-quorvane-kiosk-power.conf";
const char kXorgPowerDropIn[] = "/etc/X11/xorg.conf.d/51-quorvane-kiosk-power.conf";
const char kUnitDir[] = "/etc/systemd/system";
const char* const kTimers[] = {"quorvane-kiosk-sleep.timer", "quorvane-kiosk-wake.timer"};
const char kXSockets[] = "/tmp/.X11-unix";

json FileText(const SystemRoot& root, const char* path) {
  auto text = root.ReadFile(path, 1 << 16);
  return text ? json(*text) : json();
}

// The folder is writable by every account: only names an X server makes (X and its display
// number) count, and only the lowest few, so that what is kept in the state stays valid text of a
// bounded size whatever else is put there.
constexpr size_t kMaxXServers = 16;

std::optional<unsigned> DisplayNumber(const char* name) {
  size_t digits = std::strlen(name) - 1;
  if (name[0] != 'X' || digits < 1 || digits > 4 || (digits > 1 && name[1] == '0'))
    return std::nullopt;
  for (size_t i = 1; i <= digits; ++i)
    if (name[i] < '0' || name[i] > '9')
      return std::nullopt;
  return static_cast<unsigned>(std::stoul(name + 1));
}

// The running X servers: each one's socket and the time it made it (its start); an empty object
// when none runs.
json XServers(const SystemRoot& root) {
  std::map<unsigned, std::string> started;
  const std::string dir = root.Path(kXSockets);
  DIR* listing = opendir(dir.c_str());
  if (!listing)
    return json::object();
  while (dirent* entry = readdir(listing)) {
    struct stat st {};
    std::optional<unsigned> display = DisplayNumber(entry->d_name);
    if (!display || lstat((dir + "/" + entry->d_name).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      continue;
    started[*display] =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (started.size() > kMaxXServers)
      started.erase(std::prev(started.end()));
  }
  closedir(listing);
  json servers = json::object();
  for (const auto& [display, time] : started)
    servers["X" + std::to_string(display)] = time;
  return servers;
}

json Fail(const std::string& word) {
  return {{"ok", false}, {"error", word}};
}

} // namespace

std::string CalendarDays(const json& days) {
  static const char* names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string text;
  for (const auto& day : days)
    text += (text.empty() ? "" : ",") + std::string(names[day.get<int>()]);
  return text;
}

std::string PowerXorgText(const json& policy) {
  std::string minutes = std::to_string(policy["screenOffMinutes"].get<int>());
  std::string text = "Section \"ServerFlags\"\n";
  for (const char* option : {"BlankTime", "StandbyTime", "SuspendTime", "OffTime"})
    text += std::string("    Option \"") + option + "\" \"" + minutes + "\"\n";
  return text + "EndSection\n";
}

std::string PowerLogindText(const json& policy) {
  int minutes = policy["sleepMinutes"].get<int>();
  if (minutes == 0)
    return "[Login]\nIdleAction=ignore\n";
  return "[Login]\nIdleAction=suspend\nIdleActionSec=" + std::to_string(minutes) + "min\n";
}

// Writes the two drop-ins and arms or cancels the schedule; the error word or nothing.
static std::optional<std::string> PowerApply(const SystemRoot& root, CommandRunner& runner,
                                             const json& policy, bool* armed) {
  int dir = root.MakeDirectories("/etc/systemd/logind.conf.d", 0755);
  if (dir >= 0)
    close(dir);
  dir = root.MakeDirectories("/etc/X11/xorg.conf.d", 0755);
  if (dir >= 0)
    close(dir);
  if (!root.WriteFile(kLogindDropIn, PowerLogindText(policy), 0644, root.RootUid(),
                      root.RootGid()) ||
      !root.WriteFile(kXorgPowerDropIn, PowerXorgText(policy), 0644, root.RootUid(),
                      root.RootGid())) {
    KioskLogError("power timeouts refused: the drop-ins could not be written");
    return "failed";
  }
  // logind rereads its configuration on SIGHUP; the X server's blanking applies from its next
  // start, which the payload says.
  RunChecked(runner, "/usr/bin/systemctl", {"kill", "-s", "HUP", "systemd-logind"});
  const auto& schedule = policy["schedule"];
  bool enabled = schedule["enabled"].get<bool>();
  if (!enabled && !*armed)
    return std::nullopt;
  if (!enabled) {
    std::string output;
    if (!RunChecked(runner, "/usr/bin/systemctl", {"disable", "--now", kTimers[0], kTimers[1]},
                    &output))
      return std::nullopt; // still armed: the next application cancels again
    for (const char* timer : kTimers)
      root.RemoveFile(std::string(kUnitDir) + "/" + timer);
    *armed = false;
    return std::nullopt;
  }
  // Waking at a set time needs a real-time-clock alarm.
  if (!root.ReadFile("/sys/class/rtc/rtc0/wakealarm", 4096)) {
    KioskLogError("power repeat refused: no RTC wake alarm");
    return "wake_unavailable";
  }
  std::string days = CalendarDays(schedule["days"]);
  auto timer = [&](const char* what, const std::string& at, bool wake) {
    return "[Unit]\nDescription=Quorvane kiosk " + std::string(what) + " schedule\n\n[Timer]\n" +
           "OnCalendar=" + days + " *-*-* " + at + ":00\n" + (wake ? "WakeSystem=true\n" : "") +
           "Unit=quorvane-kiosk-" + what + ".service\n\n[Install]\nWantedBy=timers.target\n";
  };
  std::string sleepService = "[Unit]\nDescription=Quorvane kiosk scheduled sleep\n\n[Service]\n"
                             "Type=oneshot\nExecStart=/usr/bin/systemctl suspend\n";
  std::string wakeService =
      "[Unit]\nDescription=Quorvane kiosk scheduled wake\n\n[Service]\nType=oneshot\n"
      "ExecStart=/bin/true\n";
  std::string base = kUnitDir;
  if (int unitDir = root.MakeDirectories(kUnitDir, 0755); unitDir >= 0)
    close(unitDir);
  bool written = root.WriteFile(base + "/quorvane-kiosk-sleep.service", sleepService, 0644,
                                root.RootUid(), root.RootGid()) &&
                 root.WriteFile(base + "/quorvane-kiosk-wake.service", wakeService, 0644,
                                root.RootUid(), root.RootGid()) &&
                 root.WriteFile(base + "/" + kTimers[0], timer("sleep", schedule["sleepAt"], false),
                                0644, root.RootUid(), root.RootGid()) &&
                 root.WriteFile(base + "/" + kTimers[1], timer("wake", schedule["wakeAt"], true),
                                0644, root.RootUid(), root.RootGid());
  if (!written || !RunChecked(runner, "/usr/bin/systemctl", {"daemon-reload"}) ||
      !RunChecked(runner, "/usr/bin/systemctl", {"enable", "--now", kTimers[0], kTimers[1]})) {
    KioskLogError("power repeat refused: the timers could not be armed");
    return "wake_unavailable";
  }
  *armed = true;
  return std::nullopt;
}

std::optional<std::string> KioskDaemon::ApplyPower(bool force) {
  if (!Flag("provisioned"))
    return std::nullopt;
  auto policy = Policy("powerLocal");
  if (!policy)
    policy = Policy("power");
  if (!policy)
    return std::nullopt;
  bool unchanged = state_.contains("powerApplied") && state_["powerApplied"] == *policy;
  auto stored = String("powerError");
  if (!force && unchanged && powerApplied_.count() != 0 && BootNow() - powerApplied_ < 600s)
    return stored;
  bool armed = Flag("powerRepeatArmed");
  bool wasArmed = armed;
  NoteScreenBlankingInForce();
  auto error = PowerApply(*env_.root, *env_.runner, *policy, &armed);
  if (!unchanged && error != "failed" && ScreenBlankingWaitsForRestart())
    KioskLog(Format("power: screen off after %d min from the next X start",
                    (*policy)["screenOffMinutes"].get<int>()));
  powerApplied_ = BootNow();
  bool quiet = unchanged && armed == wasArmed && error == stored;
  if (!unchanged) {
    const auto& schedule = (*policy)["schedule"];
    KioskLog(Format("power: screen off %d min, sleep %d min, schedule %s%s",
                    (*policy)["screenOffMinutes"].get<int>(), (*policy)["sleepMinutes"].get<int>(),
                    schedule["enabled"].get<bool>() ? "on" : "off",
                    error ? (": " + *error).c_str() : ""));
  }
  state_["powerApplied"] = *policy;
  state_["powerRepeatArmed"] = armed;
  if (error)
    state_["powerError"] = *error;
  else
    state_.erase("powerError");
  if (!quiet)
    Save();
  return error;
}

// The X server reads its blanking only when it starts. Before every write the drop-in is noted as
// the running servers read it, unless they were already noted: a later write is on disk but not
// in force until they start again. With no X server running, the next start reads what is there.
void KioskDaemon::NoteScreenBlankingInForce() {
  json servers = XServers(*env_.root);
  if (servers.empty()) {
    state_.erase("powerXorgInForce");
    return;
  }
  auto known = state_.find("powerXorgInForce");
  if (known != state_.end() && known->is_object() && known->value("servers", json()) == servers)
    return;
  state_["powerXorgInForce"] = {{"servers", servers},
                                {"text", FileText(*env_.root, kXorgPowerDropIn)}};
}

bool KioskDaemon::ScreenBlankingWaitsForRestart() const {
  auto known = state_.find("powerXorgInForce");
  if (known == state_.end() || !known->is_object())
    return false;
  json servers = XServers(*env_.root);
  if (servers.empty() || known->value("servers", json()) != servers)
    return false; // started since: they read the drop-in as it is now
  return known->value("text", json()) != FileText(*env_.root, kXorgPowerDropIn);
}

void KioskDaemon::PowerRestore() {
  const auto& root = *env_.root;
  if (Flag("powerRepeatArmed")) {
    std::string output;
    if (!RunChecked(*env_.runner, "/usr/bin/systemctl",
                    {"disable", "--now", kTimers[0], kTimers[1]}, &output))
      KioskLogError(Format("power repeat cancel: %s", output.c_str()));
  }
  bool hadFiles = root.ReadFile(kLogindDropIn, 1 << 16) || root.ReadFile(kXorgPowerDropIn, 1 << 16);
  for (const char* name :
       {"quorvane-kiosk-sleep.service", "quorvane-kiosk-wake.service", kTimers[0], kTimers[1]})
    root.RemoveFile(std::string(kUnitDir) + "/" + name);
  root.RemoveFile(kLogindDropIn);
  root.RemoveFile(kXorgPowerDropIn);
  if (hadFiles || Flag("powerRepeatArmed")) {
    RunChecked(*env_.runner, "/usr/bin/systemctl", {"daemon-reload"});
    RunChecked(*env_.runner, "/usr/bin/systemctl", {"kill", "-s", "HUP", "systemd-logind"});
    KioskLog("power settings put back: the helper's drop-ins and timers are removed");
  }
}

json KioskDaemon::PowerPayload() const {
  auto organisation = Policy("power");
  auto local = Policy("powerLocal");
  auto source = String("powerSource");
  auto error = String("powerError");
  return {{"ok", true},
          {"policy", organisation ? *organisation : PowerDefault()},
          {"source", source ? *source : "default"},
          {"local", local ? *local : json()},
          {"effective", local          ? *local
                        : organisation ? *organisation
                                       : PowerDefault()},
          {"error", error ? json(*error) : json()},
          {"appliesAtNextStart",
           ScreenBlankingWaitsForRestart() ? json{"screenOffMinutes"} : json::array()}};
}

json KioskDaemon::PowerSet(const json& request) {
  if (!Flag("provisioned"))
    return Fail("not_provisioned");
  if (request.contains("useOrganisation") && IsTrue(request["useOrganisation"])) {
    state_.erase("powerLocal");
    Save();
    KioskLog("power: local override cleared; following the organisation policy");
    ApplyPower(true);
    return PowerPayload();
  }
  json copy = request;
  if (!copy.contains("schedule")) {
    auto local = Policy("powerLocal");
    auto organisation = Policy("power");
    copy["schedule"] = local          ? (*local)["schedule"]
                       : organisation ? (*organisation)["schedule"]
                                      : PowerDefault()["schedule"];
  }
  auto parsed = PowerParse(copy);
  if (!parsed)
    return Fail("invalid");
  std::optional<json> previous;
  if (state_.contains("powerLocal"))
    previous = state_["powerLocal"];
  state_["powerLocal"] = *parsed;
  auto error = ApplyPower(true);
  auto rollBack = [&] {
    if (previous)
      state_["powerLocal"] = *previous;
    else
      state_.erase("powerLocal");
    Save();
  };
  if (error == "failed") {
    // One drop-in may already hold the refused values: put the previous policy back on disk too.
    rollBack();
    ApplyPower(true);
    return Fail("failed");
  }
  Save();
  if (saveFailed_) {
    // The override is in force but could not be recorded: after a restart the daemon would
    // not know it. Say so rather than pretend it was stored.
    rollBack();
    ApplyPower(true);
    return Fail("failed");
  }
  KioskLog("power: local override set at the terminal");
  json payload = PowerPayload();
  if (error)
    payload["ok"] = false;
  return payload;
}

} // namespace Quorvane::Kiosk
