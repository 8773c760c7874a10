/*
 * Drives apt-get to find and install Debian package upgrades and turns its text output into JSON.
 * Check and Install each take the single busy slot through Claim and then post the work to queue_.
 * Both run List, which refreshes the package index and simulates a dist-upgrade; an installation
 * then goes on to the real upgrade. The posted work gives the slot back before it calls the
 * completion. Status can be read meanwhile, since results, progress and errors pass through fields
 * under mutex_.
 */
#include "kioskhelper/KioskOsUpdates.h"

#include "kioskhelper/KioskLog.h"

#include <algorithm>
#include <ctime>
#include <sstream>
#include <string_view>

namespace Quorvane::Kiosk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char kAptGet[] = "/usr/bin/apt-get";

// The noninteractive frontend keeps debconf from stopping at a question that nobody is there to
// answer.
Command Apt(std::vector<std::string> args, std::chrono::milliseconds timeout) {
  Command command(kAptGet, std::move(args), std::nullopt, timeout);
  command.env = {"DEBIAN_FRONTEND=noninteractive"};
  return command;
}

} // namespace

// Fractions of a second are cut off, so 86400.9 gives 1970-01-02T00:00:00Z.
std::string IsoUtc(double wallSeconds) {
  time_t t = time_t(wallSeconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

KioskOsUpdates::KioskOsUpdates(CommandRunner& runner, const SystemRoot& root,
                               Platform::Clock& clock, Platform::SerialQueue& queue)
    : runner_(runner), root_(root), clock_(clock), queue_(queue) {}

bool KioskOsUpdates::Busy() const {
  Platform::MutexLock lock(mutex_);
  return checking_ || installing_;
}

// Tests and sets the flag under one lock, so two callers cannot both win. Success also wipes the
// progress and error of the previous run, while a refusal changes nothing. Whoever gets true must
// see that the flag is cleared again, or every later call is refused.
bool KioskOsUpdates::Claim(bool install) {
  Platform::MutexLock lock(mutex_);
  if (checking_ || installing_)
    return false;
  (install ? installing_ : checking_) = true;
  progress_ = -1;
  error_.reset();
  return true;
}

json KioskOsUpdates::Status() const {
  Platform::MutexLock lock(mutex_);
  // The internal -1 for "no percentage yet" is reported as 0. A check that never succeeded and an
  // absent error both appear as null.
  return {{"ok", true},
          {"checking", checking_},
          {"installing", installing_},
          {"progress", progress_ >= 0 ? progress_ : 0.0},
          {"restartRequired", restartRequired_},
          {"lastChecked", lastChecked_ ? json(IsoUtc(*lastChecked_)) : json()},
          {"updates", updates_},
          {"error", error_ ? json(*error_) : json()}};
}

// The sample line below gives id "libfoo1" and title "libfoo1 1.0-2". Lines that do not start with
// "Inst " are skipped.
json KioskOsUpdates::ParseSimulation(const std::string& output) {
  // Inst libfoo1 [1.0-1] (1.0-2 Debian:12.5/stable-security [amd64]); cut by hand, one pass.
  auto word = [](std::string_view text) {
    // find_first_of gives npos when no blank follows; min turns that into the whole remaining
    // text.
    return text.substr(0, std::min(text.size(), text.find_first_of(" \t\r\n\v\f")));
  };
  json entries = json::array();
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest(line);
    if (rest.substr(0, 5) != "Inst ")
      continue;
    rest.remove_prefix(5);
    const std::string name(word(rest));
    if (name.empty())
      continue;
    rest.remove_prefix(name.size());
    // The bracketed installed version is optional, as a newly added package has none. If the
    // closing bracket is missing, nothing is removed, the version stays empty and the title is the
    // bare name.
    if (rest.substr(0, 2) == " [") {
      const size_t close = rest.find(']');
      if (close != std::string_view::npos)
        rest.remove_prefix(close + 1);
    }
    std::string version;
    if (rest.substr(0, 2) == " (")
      version = std::string(word(rest.substr(2)));
    // These are prefix matches, so systemd-sysv and libc6-dev also mark the entry as needing a
    // restart.
    bool kernel = name.rfind("linux-image-", 0) == 0 || name.rfind("systemd", 0) == 0 ||
                  name.rfind("libc6", 0) == 0;
    entries.push_back({{"id", name},
                       {"title", version.empty() ? name : name + " " + version},
                       {"sizeBytes", 0},
                       {"restartRequired", kernel}});
  }
  return entries;
}

// Malformed or cut-off entries are skipped and leave the earlier result in place, but a
// well-formed number above 100 sets it back to -1.
double KioskOsUpdates::ParseProgress(const std::string& chunk) {
  // pmstatus:dpkg-exec:45.4545:Running dpkg; found by hand, one pass.
  double last = -1;
  auto digit = [&](size_t i) { return i < chunk.size() && chunk[i] >= '0' && chunk[i] <= '9'; };
  for (size_t at = chunk.find("status:"); at != std::string::npos;
       at = chunk.find("status:", at + 1)) {
    // The test for at < 2 comes first because at - 2 would otherwise wrap around.
    if (at < 2 || (chunk.compare(at - 2, 2, "pm") != 0 && chunk.compare(at - 2, 2, "dl") != 0))
      continue;
    // Skips the seven characters of "status:" and then the package field. Stopping at a newline
    // too keeps a short line from borrowing a number from the next one.
    size_t i = chunk.find_first_of(":\n", at + 7);
    if (i == std::string::npos || chunk[i] != ':')
      continue;
    const size_t start = ++i;
    // Reads up to four digits so that a number such as 1000 is noticed and refused below, not
    // shortened to 100.
    while (digit(i) && i - start < 4)
      ++i;
    if (i == start || i - start > 3)
      continue;
    if (i < chunk.size() && chunk[i] == '.' && digit(i + 1))
      for (++i; digit(i); ++i) {
      }
    // Without the closing colon the number may have been split between chunks: 45 could arrive as
    // 4.
    if (i >= chunk.size() || chunk[i] != ':')
      continue;
    const double value = std::stod(chunk.substr(start, i - start));
    last = value >= 0 && value <= 100 ? value : -1;
    at = i;
  }
  return last;
}

// Yields the fixed code "busy_elsewhere" when another process holds the apt lock, otherwise the
// last line of the output within 200 bytes, or "failed" when there is only blank text.
std::string KioskOsUpdates::ErrorText(const std::string& output) {
  std::string lower = output;
  for (char& c : lower)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("could not get lock") != std::string::npos)
    return "busy_elsewhere";
  auto text = Trim(output);
  auto newline = text.rfind('\n');
  std::string last = Trim(newline == std::string::npos ? text : text.substr(newline + 1));
  if (last.empty())
    return "failed";
  if (last.size() <= 200)
    return last;
  // Cut before a character that would not fit whole: the text goes into JSON, which a split
  // character would make unwritable (and with it the whole state file).
  size_t cut = 200;
  // last[cut] is the first byte left out. If it is a UTF-8 continuation byte, the cut moves back
  // to the start of that character: with a three-byte character at bytes 199 to 201, cut goes from
  // 200 to 199.
  while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xc0) == 0x80)
    --cut;
  return last.substr(0, cut);
}

// On failure updates_ and lastChecked_ keep the values of the last good check. The busy flags are
// left to the caller.
std::optional<json> KioskOsUpdates::List(std::string* error) {
  auto refresh = runner_.Run(Apt({"-q", "update"}, 600s));
  // A failed refresh stands in for the listing, so both commands share the error path below.
  auto listing =
      refresh.status == 0 ? runner_.Run(Apt({"-s", "-q", "dist-upgrade"}, 300s)) : refresh;
  if (listing.status != 0) {
    *error = ErrorText(listing.Text());
    Platform::MutexLock lock(mutex_);
    error_ = *error;
    KioskLogError(Format("apt-get exited %d: %s", listing.status, listing.Text().c_str()));
    return std::nullopt;
  }
  json entries = ParseSimulation(listing.output);
  Platform::MutexLock lock(mutex_);
  updates_ = entries;
  lastChecked_ = clock_.WallSeconds();
  KioskLog(Format("OS updates: %zu pending", entries.size()));
  return entries;
}

// Expects the installing flag to be claimed already. Listing first means the count and the restart
// marks come from a fresh index.
json KioskOsUpdates::InstallNow() {
  std::string error;
  auto entries = List(&error);
  if (!entries)
    return {{"result", "failed"}, {"pending", 0}, {"restartRequired", false}, {"error", error}};
  if (entries->empty())
    return {{"result", "nothing"}, {"pending", 0}, {"restartRequired", false}};
  KioskLog(Format("installing %zu OS update(s)", entries->size()));
  // Status-Fd=1 sends the progress lines to standard output, where onOutput sees them. The two
  // dpkg options settle changed configuration files without a prompt: the default action where
  // there is one, otherwise the installed file stays.
  auto command = Apt({"-y", "-q", "-o", "APT::Status-Fd=1", "-o", "Dpkg::Options::=--force-confdef",
                      "-o", "Dpkg::Options::=--force-confold", "dist-upgrade"},
                     std::chrono::hours(2));
  command.onOutput = [this](std::string_view chunk) {
    double progress = ParseProgress(std::string(chunk));
    // A chunk without a usable percentage leaves the last known progress standing.
    if (progress >= 0) {
      Platform::MutexLock lock(mutex_);
      progress_ = progress;
    }
  };
  auto result = runner_.Run(command);
  if (result.status != 0) {
    KioskLogError(
        Format("apt-get dist-upgrade exited %d: %s", result.status, result.Text().c_str()));
    return {{"result", "failed"},
            {"pending", entries->size()},
            {"restartRequired", false},
            {"error", ErrorText(result.Text())}};
  }
  // Only the presence of the flag file counts, not its content. The marks from the listing can ask
  // for a restart as well.
  bool restart = root_.ReadFile("/run/reboot-required", 1 << 16).has_value();
  for (const auto& entry : *entries)
    restart = restart || entry["restartRequired"].get<bool>();
  KioskLog(Format("OS updates installed%s", restart ? "; a restart is required" : ""));
  Platform::MutexLock lock(mutex_);
  updates_ = json::array();
  return {{"result", "ok"}, {"pending", 0}, {"restartRequired", restart}};
}

// When this returns false, done is never called.
bool KioskOsUpdates::Check(Completion done) {
  if (!Claim(false))
    return false;
  // The lambda holds a bare this, so the object must live until the posted work has run.
  queue_.Post([this, done] {
    std::string error;
    auto entries = List(&error);
    {
      // The flag is cleared and the lock released before done runs, so done may itself call Status
      // or start the next run.
      Platform::MutexLock lock(mutex_);
      checking_ = false;
    }
    if (done)
      done(entries ? json{{"result", "ok"}, {"pending", entries->size()}}
                   : json{{"result", "failed"}, {"error", error}});
  });
  return true;
}

bool KioskOsUpdates::Install(Completion done) {
  if (!Claim(true))
    return false;
  queue_.Post([this, done] {
    json result = InstallNow();
    {
      Platform::MutexLock lock(mutex_);
      installing_ = false;
      progress_ = -1;
      // Once true this stays true for the life of the object, so a later run that finds nothing to
      // install does not hide a restart still owed.
      restartRequired_ = restartRequired_ || result.value("restartRequired", false);
      // InstallNow only returns the error of a failed upgrade; here it becomes visible in Status.
      if (result["result"] == "failed")
        error_ = result.value("error", "failed");
    }
    if (done)
      done(result);
  });
  return true;
}

} // namespace Quorvane::Kiosk
