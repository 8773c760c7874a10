// Preferences and the client view, app information, the log viewer, telemetry, support,
// diagnostics, updates, the terminal settings and the window and shell methods.

#include "app/shell/AppShell.h"
#include "platform/core/BoundedFile.h"
#include "platform/core/JsonText.h"

#include <openssl/sha.h>
#ifndef OPENSSL_IS_BORINGSSL
#error "the shell hashes with BoringSSL"
#endif

#include <sys/utsname.h>

#include <ctime>
#include <fstream>

namespace Quorvane::Shell {
namespace {
// Registers the handlers behind the preference, client view, app information, log, support,
// diagnostics, window and shell calls that a page makes by name. A handler takes its positional
// arguments from a Json array, hands the work to a service in env_ and answers through the reply
// callback, at once or when the service calls back. Callbacks given to the services hold a
// weak_ptr to alive_ and do nothing once the shell is gone. Refused requests mostly come back as
// an object with ok false and an error text. The log viewer has no service behind it: it opens the
// file, parses it line by line and pages the result here.
constexpr const char* kClientBuildVersion = "2026-10-15-0001";
// Compared with the size of the value's JSON text, so quotes and escapes count too. Exactly 65536
// bytes still passes.
constexpr size_t kMaxPreferenceBytes = 64 * 1024;

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, and a plain char can be negative
  // for bytes outside ASCII, hence the cast to unsigned char first.
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Strips spaces and tabs from both ends and leaves other white space alone. Text made up of blanks
// has to return early, because substr throws when it is given npos as its start.
std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// A whole number from the options, or none (missing, another kind, a fraction, too large).
std::optional<int64_t> WholeNumber(const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_number())
    return std::nullopt;
  // Going through double lets 3 and 3.0 both count as 3, while 12.5 fails the trunc test below and
  // the caller falls back to its default.
  double d = it->get<double>();
  // The bound keeps the cast to int64_t defined and stays below 2^53, up to which a double holds
  // whole numbers exactly. It also leaves room for the page arithmetic in ReadLog: 1e15 times 500
  // is 5e17, well inside int64_t.
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 1e15)
    return std::nullopt;
  return static_cast<int64_t>(d);
}

// The local date, not UTC, as YYYY-MM-DD. localtime_r fills the struct given to it, so the static
// buffer that localtime shares between callers is not involved.
std::string Today() {
  time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Takes the PRETTY_NAME value from the release file. Without such a line it falls back to the
// kernel name and release from uname, and to the bare word Linux if that call fails as well.
std::string OsVersion() {
  std::istringstream release(
      Platform::ReadBoundedFile("/etc/os-release", {Platform::kSystemFileBound, true}).text);
  for (std::string line; std::getline(release, line);)
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      // The prefix with its equals sign is 12 characters long.
      std::string value = line.substr(12);
      // The size test comes first because a lone quote would be both front and back, and size
      // minus 2 would then wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
  struct utsname names {};
  return uname(&names) == 0 ? std::string(names.sysname) + " " + names.release : "Linux";
}
} // namespace

Json AppShell::AppInfo() {
  struct utsname names {};
  std::string arch = uname(&names) == 0 ? names.machine : "unknown";
  return Json{{"version", kClientBuildVersion},
              {"buildDate", kClientBuildVersion},
              {"platform", "Linux"},
              {"arch", arch},
              {"osVersion", OsVersion()},
              {"capabilities", Json::array({"updates", "stream.minimise", "network.health"})}};
}

// Shows the first four bytes of the SHA-256 digest as eight upper-case hex digits in two groups.
// The digest of "abc" begins BA 78 16 BF, which gives QRV-BA78-16BF. One source gives the same
// code each time, but with 32 bits kept two sources can share a code, so it is no unique key.
std::string AppShell::SupportCode() {
  std::string source = env_.supportCodeSource();
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(source.data()), source.size(), digest);
  static const char* kHex = "0123456789ABCDEF";
  std::string hex;
  for (int i = 0; i < 4; ++i) {
    // High half of the byte first: 0xBA gives B, then A.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return "QRV-" + hex.substr(0, 4) + "-" + hex.substr(4, 4);
}

// Splits one line into time, level and message. With today as 2026-01-02, "[10:11:12.345] WARN
// slow path" gives the timestamp 2026-01-02T10:11:12.345, the level WARN and the message "slow
// path". The date comes from the caller, and the text in brackets is copied without a check that
// it is a time.
Json AppShell::LogEntry(const std::string& line, const std::string& today) {
  std::string time, rest = line;
  size_t close = line.find(']');
  if (!line.empty() && line[0] == '[' && close != std::string::npos) {
    time = line.substr(1, close - 1);
    rest = Trimmed(line.substr(close + 1));
  }
  std::string level, message = rest;
  // A level is taken off only if it is an exact upper-case word followed by a space. Just that one
  // space goes with it, so a second one stays at the front of the message.
  size_t space = rest.find(' ');
  if (space != std::string::npos) {
    std::string word = rest.substr(0, space);
    if (word == "ERROR" || word == "WARN" || word == "INFO" || word == "DEBUG") {
      level = word;
      message = rest.substr(space + 1);
    }
  }
  // No level word was found, so the wording decides, in any letter case. "error" and "failed" are
  // tested before "warn", so a line with both counts as ERROR.
  if (level.empty()) {
    std::string lower = Lower(rest);
    level = lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos
                ? "ERROR"
            : lower.find("warn") != std::string::npos ? "WARN"
                                                      : "INFO";
  }
  return Json{{"timestamp", time.empty() ? today : today + "T" + time},
              {"level", level},
              {"message", message}};
}

// Gives the portal path for one report, or nothing when the reference cannot be a path segment.
// Encoding keeps a slash inside the segment: "../admin" becomes "..%2Fadmin", while ".." alone is
// refused.
std::optional<std::string> AppShell::MyReportPath(const std::string& reference,
                                                  const std::string& suffix) {
  auto segment = EncodePathSegment(reference);
  if (!segment)
    return std::nullopt;
  return "/api/bugs/mine/" + *segment + "/" + suffix;
}

// Answers with one page of error entries. Once the file opens it is scanned to its end even for
// page 1, because the total and the newest-first order are not known before that.
void AppShell::ReadLog(const Json& args, MethodRegistry::Reply reply) {
  Json options = args.is_array() && !args.empty() && args[0].is_object() ? args[0] : Json::object();
  // Missing or unusable options mean page 1 with 100 entries. A page below 1 becomes 1, and the
  // size is held between 10 and 500, so the divisions below cannot meet a zero.
  int64_t page = std::max<int64_t>(1, WholeNumber(options, "page").value_or(1));
  int64_t pageSize = std::clamp<int64_t>(WholeNumber(options, "pageSize").value_or(100), 10, 500);
  std::ifstream file(env_.logFilePath());
  if (!file) {
    reply(Json{{"ok", false}, {"error", "Could not read the log file."}});
    return;
  }
  // Line by line: only the error entries are kept, never the whole file.
  std::string today = Today();
  std::vector<Json> kept;
  for (std::string line; std::getline(file, line);) {
    if (line.empty())
      continue;
    Json entry = LogEntry(line, today);
    // LogEntry may have inferred ERROR from the wording, so lines without a level word can be kept
    // too.
    if (entry["level"] == "ERROR")
      kept.push_back(std::move(entry));
  }
  // getline stops the loop at the end of the file and on a read error alike. bad() tells the two
  // apart, so a list cut short is not returned as if it were complete.
  if (file.bad()) {
    reply(Json{{"ok", false}, {"error", "Could not read the log file."}});
    return;
  }
  int64_t total = static_cast<int64_t>(kept.size());
  // Rounds up: 250 entries at 100 a page give (250 + 99) / 100 = 3. An empty result still reports
  // one page, so page 1 stays valid and has hasMore false.
  int64_t totalPages = std::max<int64_t>(1, (total + pageSize - 1) / pageSize);
  Json entries = Json::array();
  // Newest first: the kept entries counted from the end.
  if (page - 1 < (total + pageSize - 1) / pageSize) {
    // A page past the end skips this block and gets an empty list. For page 3 of 250 entries at
    // 100 a page, start is 200 and i runs to 249, which picks kept[49] down to kept[0].
    int64_t start = (page - 1) * pageSize;
    for (int64_t i = start; i < std::min(total, start + pageSize); ++i)
      entries.push_back(kept[static_cast<size_t>(total - 1 - i)]);
  }
  reply(Json{{"ok", true},
             {"entries", entries},
             {"pagination",
              {{"page", page},
               {"pageSize", pageSize},
               {"totalPages", totalPages},
               {"totalEntries", total},
               {"hasMore", page < totalPages}}}});
}

void AppShell::RegisterPrefsAndViewMethods() {
  using Reply = MethodRegistry::Reply;
  // The prefix is put in front of whatever key the page gives, so a page cannot name a setting
  // outside it. An empty key and a key with nothing stored both answer null.
  registry_.Add("prefs.get", [this](const Json& args, Reply reply) {
    std::string key = StringArgument(args, 0);
    if (key.empty())
      return reply(nullptr);
    reply(env_.settings->Get("quorvane.ui." + key).value_or(Json(nullptr)));
  });
  registry_.Add("prefs.set", [this](const Json& args, Reply reply) {
    std::string key = StringArgument(args, 0);
    if (key.empty())
      return reply(Json{{"ok", false}, {"error", "No preference key given."}});
    Json value = ValueArgument(args, 1);
    // Storing null means removing the entry, and a call that leaves the value out ends up here as
    // well.
    if (value.is_null()) {
      env_.settings->Remove("quorvane.ui." + key);
      return reply(Json{{"ok", true}});
    }
    // Tested before Set, so a value that is too large leaves the earlier one in place.
    if (Platform::JsonText(value).size() > kMaxPreferenceBytes)
      return reply(Json{{"ok", false}, {"error", "That preference is too large to store."}});
    if (!env_.settings->Set("quorvane.ui." + key, value))
      return reply(Json{{"ok", false}, {"error", "The preference could not be stored."}});
    reply(Json{{"ok", true}});
  });
  // The state is read inside the callback, after the helper status has been refreshed. That
  // callback uses this, so the test of alive has to come before ClientViewState.
  registry_.Add("view.current", [this](const Json&, Reply reply) {
    std::weak_ptr<int> alive = alive_;
    env_.clientView->RefreshHelperStatus([this, alive, reply] {
      if (!alive.expired())
        reply(ClientViewState());
    });
  });
  registry_.Add("view.beginPairing", [this](const Json&, Reply reply) {
    env_.clientView->BeginPairing(
        [alive = std::weak_ptr<int>(alive_), reply](std::optional<std::string> code, int expires,
                                                    std::optional<std::string> error) {
          if (alive.expired())
            return;
          // The code decides: with one the answer is a success, without one the page gets the
          // service's error or the general "pairing_failed".
          if (code)
            reply(Json{{"ok", true}, {"code", *code}, {"expiresInSeconds", expires}});
          else
            reply(Json{{"ok", false}, {"error", error.value_or("pairing_failed")}});
        });
  });
  registry_.Add("view.checkPairing", [this](const Json& args, Reply reply) {
    env_.clientView->CheckPairing(
        StringArgument(args, 0), [alive = std::weak_ptr<int>(alive_), reply](KioskPairingCheck c) {
          if (alive.expired())
            return;
          // An error can stand beside paired and provisioned and does not replace them. The two
          // restart fields appear only when a delay was given.
          Json answer = {{"paired", c.paired}, {"provisioned", c.provisioned}};
          if (c.error)
            answer["error"] = *c.error;
          if (c.restartInSeconds) {
            answer["restarting"] = true;
            answer["restartInSeconds"] = *c.restartInSeconds;
          }
          reply(answer);
        });
  });
  registry_.Add("view.enterMaintenance", [this](const Json& args, Reply reply) {
    env_.clientView->EnterMaintenance(StringArgument(args, 0),
                                      [alive = std::weak_ptr<int>(alive_),
                                       reply](bool accepted, std::optional<std::string> error) {
                                        if (alive.expired())
                                          return;
                                        Json answer = {{"ok", accepted}};
                                        if (error)
                                          answer["error"] = *error;
                                        reply(answer);
                                      });
  });
  registry_.Add("view.terminalInfo", [this](const Json&, Reply reply) {
    std::weak_ptr<int> alive = alive_;
    env_.clientView->RefreshHelperStatus([this, alive, reply] {
      if (alive.expired())
        return;
      // Second of two asynchronous steps. The shell can go away during either, so alive is tested
      // after the refresh, before env_ is used, and again before the reply.
      env_.clientView->TerminalReport(env_.clientView->TerminalName(), [alive, reply](Json r) {
        if (!alive.expired())
          reply(r);
      });
    });
  });
  registry_.Add("view.debugKiosk", [this](const Json& args, Reply reply) {
    // Without a product window nothing is switched and the frame is reported as 0 by 0.
    if (productUI_)
      productUI_->SetKiosk(BoolArgument(args, 0));
    auto [fw, fh] = productUI_ ? productUI_->FrameSize() : std::pair<double, double>{0, 0};
    double sw = 0, sh = 0;
    if (auto screen = env_.screens->Main()) {
      sw = screen->frame.width;
      sh = screen->frame.height;
    }
    // A difference of less than one unit on each axis still counts as full screen, so fractional
    // sizes do not matter.
    bool full = std::fabs(fw - sw) < 1 && std::fabs(fh - sh) < 1;
    reply(Json{{"frame", {{"w", fw}, {"h", fh}}},
               {"screen", {{"w", sw}, {"h", sh}}},
               {"fullscreen", full}});
  });
}

Json AppShell::ClientViewState() {
  return Json{{"view", env_.clientView->CurrentView()},
              {"isKiosk", env_.clientView->IsKioskMode()},
              {"kiosk", env_.clientView->KioskStatus()}};
}

// Shared by support.markSeen and support.replyBug; withBody selects the reply and reads its text
// from the second argument.
void AppShell::SupportWithPath(const Json& args, bool withBody, MethodRegistry::Reply reply) {
  // The support code builds the portal route; a reference that is not exactly one path
  // segment never reaches it.
  std::string reference = StringArgument(args, 0);
  if (reference.empty())
    return reply(Json{{"ok", false}, {"error", "No report reference given."}});
  // The built path is used only as a test and then dropped. The support service gets the reference
  // as the page gave it, not the encoded form.
  if (!MyReportPath(reference, withBody ? "reply" : "seen"))
    return reply(Json{{"ok", false}, {"error", "That report reference is not valid."}});
  auto done = [alive = std::weak_ptr<int>(alive_), reply](Json r) {
    if (!alive.expired())
      reply(r);
  };
  if (withBody)
    env_.support->ReplyBug(reference, StringArgument(args, 1), done);
  else
    env_.support->MarkSeen(reference, done);
}

void AppShell::RegisterAppMethods() {
  using Reply = MethodRegistry::Reply;
  registry_.Add("app.info", [](const Json&, Reply reply) { reply(AppInfo()); });
  // Passes each text from the updater to the page as an updateStatus event. This is separate from
  // the reply to app.checkForUpdates, which carries no result of the check.
  env_.updates->SetOnMessage([this, alive = std::weak_ptr<int>(alive_)](const std::string& text) {
    if (!alive.expired())
      Emit("updateStatus", Json{{"message", text}});
  });
  registry_.Add("app.checkForUpdates", [this](const Json&, Reply reply) {
    env_.updates->CheckNow(true);
    reply(Json{{"ok", true}, {"state", "native"}});
  });
  registry_.Add("log.write", [this](const Json& args, Reply reply) {
    std::string level = Lower(StringArgument(args, 0));
    // An unknown or missing level word logs the line as info; it is not refused.
    CSLevel resolved = level == "error"                        ? CSLevel::error
                       : level == "warn" || level == "warning" ? CSLevel::warning
                       : level == "debug"                      ? CSLevel::debug
                                                               : CSLevel::info;
    Log("[UI] " + StringArgument(args, 1), resolved);
    reply(Json{{"ok", true}});
  });
  registry_.Add("log.read",
                [this](const Json& args, Reply reply) { ReadLog(args, std::move(reply)); });
  registry_.Add("log.clear", [this](const Json&, Reply reply) {
    auto failure = env_.truncateLog();
    // The returned value is an error text, so having one means the log was not cleared.
    if (failure)
      return reply(Json{{"ok", false}, {"error", *failure}});
    reply(Json{{"ok", true}});
  });
  registry_.Add("telemetry.trackEvent", [this](const Json& args, Reply reply) {
    Log("[Telemetry] " + StringArgument(args, 0));
    reply(Json{{"ok", true}});
  });
  registry_.Add("telemetry.supportCode",
                [this](const Json&, Reply reply) { reply(SupportCode()); });
  registry_.Add("diag.run", [this](const Json&, Reply reply) {
    env_.diagnostics->Run([alive = std::weak_ptr<int>(alive_), reply](Json r) {
      if (!alive.expired())
        reply(r);
    });
  });
  registry_.Add("support.submitBug", [this](const Json& args, Reply reply) {
    // Anything but an object as the first argument is sent on as an empty report.
    Json report =
        args.is_array() && !args.empty() && args[0].is_object() ? args[0] : Json::object();
    env_.support->SubmitBug(report, [alive = std::weak_ptr<int>(alive_), reply](Json r) {
      if (!alive.expired())
        reply(r);
    });
  });
  registry_.Add("support.myReports", [this](const Json&, Reply reply) {
    env_.support->MyReports([alive = std::weak_ptr<int>(alive_), reply](Json r) {
      if (!alive.expired())
        reply(r);
    });
  });
  registry_.Add("support.markSeen",
                [this](const Json& args, Reply reply) { SupportWithPath(args, false, reply); });
  registry_.Add("support.replyBug",
                [this](const Json& args, Reply reply) { SupportWithPath(args, true, reply); });
  registry_.Add("window.close", [this](const Json&, Reply reply) {
    // A quit the kiosk guard refuses is a failure the page can show, not a success.
    if (!env_.quit->RequestQuit())
      return reply(Json{{"ok", false}, {"error", "kiosk"}});
    reply(Json{{"ok", true}});
  });
  registry_.Add("shell.openExternal", [this](const Json& args, Reply reply) {
    std::string link = StringArgument(args, 0);
    size_t colon = link.find(':');
    // Lower case is for the comparison only: "MAILTO:" passes the test, and the link is opened as
    // it was written.
    std::string scheme = colon == std::string::npos ? "" : Lower(link.substr(0, colon));
    bool validScheme =
        !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
        scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
    // The length 5 is needed because the list ends in a NUL byte, which a string built from the
    // plain literal would lose.
    bool control = link.find_first_of(std::string("\n\r\t \0", 5)) != std::string::npos;
    if (!validScheme || control || (scheme != "http" && scheme != "https" && scheme != "mailto"))
      return reply(Json{{"ok", false}, {"error", "Refused to open " + link}});
    if (!env_.links->Open(link))
      return reply(Json{{"ok", false}, {"error", "kiosk"}});
    reply(Json{{"ok", true}});
  });
  registry_.Add("shell.copyToClipboard", [this](const Json& args, Reply reply) {
    env_.pasteboard->SetText(StringArgument(args, 0));
    reply(Json{{"ok", true}});
  });
  registry_.SetTerminal(
      [this](const std::string& op, const Json& args, MethodRegistry::OptionalReply reply) {
        // An answer without a value is passed on unchanged and not turned into a Json null, so the
        // registry can tell the two apart.
        env_.terminal->Handle(op, args,
                              [alive = std::weak_ptr<int>(alive_), reply](std::optional<Json> r) {
                                if (!alive.expired())
                                  reply(std::move(r));
                              });
      });
}

} // namespace Quorvane::Shell
