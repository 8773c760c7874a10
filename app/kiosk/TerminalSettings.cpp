/*
 * Answers the settings calls of a kiosk terminal. A call first passes the kiosk gate, then either
 * manages the unlock or, if its name is in the gated table, needs a live unlock token. Gated calls
 * become helper commands carrying that token or go to a handler registered by name. The token and
 * its expiry are shared state: Unlock sets both, Lock clears both, and expiry takes effect when
 * they are next read. Helper answers come back through callbacks holding a weak pointer, which do
 * nothing once the object is gone. A separate lookup finds zone names in tzdata text.
 */
#include "app/kiosk/TerminalSettings.h"
#include "platform/core/BoundedFile.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace Quorvane::Kiosk {

using namespace std::chrono;

namespace {

Json Failure(const std::string& code) {
  return Json{{"ok", false}, {"error", code}};
}

// Anything but an object as first argument becomes an empty object, so the operations see missing
// keys instead of a type error.
Json Options(const Json& args) {
  if (args.is_array() && !args.empty() && args[0].is_object())
    return args[0];
  return Json::object();
}

// A missing argument reads as null, which callers reject with the same is_string test as a wrong
// type.
Json Arg(const Json& args, size_t index) {
  if (args.is_array() && index < args.size())
    return args[index];
  return nullptr;
}

// A value of the wrong type counts as missing: {"error":5} read for "error" gives the fallback,
// and get is reached only for a string.
std::string StringOr(const Json& object, const char* key, const std::string& fallback) {
  if (!object.is_object())
    return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only the Boolean true is success; 1 or "true" counts as a refusal.
bool OkTrue(const Json& reply) {
  auto it = reply.find("ok");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// Strings, finite numbers, Booleans, null, and lists and objects of these.
bool ValidJson(const Json& value) {
  // JSON has no form for infinity or NaN, and the library writes them as null, so the helper would
  // receive a different value from the one asked for.
  if (value.is_number_float())
    return std::isfinite(value.get<double>());
  if (value.is_array() || value.is_object())
    return std::all_of(value.begin(), value.end(), [](const Json& v) { return ValidJson(v); });
  return !value.is_binary() && !value.is_discarded();
}

// Copies only the listed keys, so a "cmd" or "unlockToken" among the page's options never reaches
// the payload. A null option is left out like a missing one: {"mode":"x","server":null} adds only
// "mode".
void CopyKeys(const Json& options, Json& payload, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto it = options.find(key); it != options.end() && !it->is_null())
      payload[key] = *it;
}

} // namespace

// Handle refuses any name not in this list as unknown, even if a handler was registered for it. A
// listed name with neither a branch in RunGated nor a handler answers "unsupported".
const std::vector<std::string>& TerminalSettings::Operations() {
  static const std::vector<std::string> kOperations = {"signOutForMaintenance",
                                                       "displays",
                                                       "setDisplay",
                                                       "setLayout",
                                                       "setOrientation",
                                                       "setTopology",
                                                       "identify",
                                                       "detect",
                                                       "keepDisplay",
                                                       "revertDisplay",
                                                       "wifi",
                                                       "wifiConnect",
                                                       "wifiDisconnect",
                                                       "network",
                                                       "setNetwork",
                                                       "audio",
                                                       "setAudio",
                                                       "time",
                                                       "setTimeZone",
                                                       "set24Hour",
                                                       "syncTime",
                                                       "power",
                                                       "setPower",
                                                       "keyboard",
                                                       "setKeyboard",
                                                       "proxy",
                                                       "setProxy",
                                                       "bluetooth",
                                                       "bluetoothPair",
                                                       "bluetoothRemove",
                                                       "updates",
                                                       "checkUpdate",
                                                       "installUpdate",
                                                       "osUpdates",
                                                       "osCheckUpdates",
                                                       "osInstallUpdates",
                                                       "diagnostics"};
  return kOperations;
}

bool TerminalSettings::Serves(const std::string& op) const {
  // These names must match the branches of RunGated, since nothing else ties the two together: a
  // branch added there needs its name here.
  static const std::set<std::string> kHere = {"signOutForMaintenance",
                                              "setNetwork",
                                              "time",
                                              "setTimeZone",
                                              "syncTime",
                                              "power",
                                              "setPower",
                                              "setProxy",
                                              "osUpdates",
                                              "osCheckUpdates",
                                              "osInstallUpdates",
                                              "bluetoothRemove"};
  return kHere.count(op) != 0 || served_.count(op) != 0;
}

void TerminalSettings::Log(const std::string& line, std::optional<CSLevel> level) {
  env_.log(line, level);
}

// The object must be owned by a shared_ptr. Otherwise weak_from_this gives an empty pointer, and
// each helper answer is dropped without a reply.
TerminalSettings::TerminalSettings(Environment env) : env_(std::move(env)) {}

// The unlock is timed on the monotonic clock, so setting the system time neither lengthens nor
// shortens it.
steady_clock::time_point TerminalSettings::Now() {
  return env_.clock->MonotonicNow();
}

// The order of the checks decides the answer: outside the kiosk even an unknown name gets
// "not_kiosk", and an unknown name is reported as unknown whether or not the settings are
// unlocked.
void TerminalSettings::Handle(const std::string& op, const Json& args, OptionalReply reply) {
  if (!env_.kioskGate()) {
    reply(Failure("not_kiosk"));
    return;
  }
  // "unlock", "lock" and "status" are not in the gated table and must be handled before it is
  // searched, as they have to work without a token.
  if (op == "unlock") {
    Json first = Arg(args, 0);
    Unlock(first.is_string() ? first.get<std::string>() : "", reply);
    return;
  }
  if (op == "lock") {
    Lock();
    reply(Json{{"ok", true}});
    return;
  }
  if (op == "status") {
    auto left = UnlockSecondsLeft();
    reply(Json{{"unlocked", left > 0}, {"expiresInSeconds", left}});
    return;
  }
  const auto& ops = Operations();
  if (std::find(ops.begin(), ops.end(), op) == ops.end()) {
    reply(std::nullopt);
    return;
  }
  // This also locks an unlock that has run out. The token is then passed along by value, so a
  // request keeps the one it started with even if the settings are locked or unlocked again
  // meanwhile.
  auto token = CurrentUnlockToken();
  if (!token) {
    reply(Failure("not_unlocked"));
    return;
  }
  RunGated(op, args, *token, reply);
}

void TerminalSettings::Unlock(const std::string& password, Reply reply) {
  std::weak_ptr<TerminalSettings> weak = weak_from_this();
  env_.helper->Send(
      Json{{"cmd", "unlock"}, {"password", password}}, kLongHelperTimeout,
      [weak, reply](std::optional<Json> answer) {
        auto self = weak.lock();
        if (!self)
          return;
        if (!answer || !answer->is_object()) {
          reply(Failure("helper_unreachable"));
          return;
        }
        std::string token = StringOr(*answer, "unlockToken", "");
        // An "ok" answer without a token is a refusal too, as no gated call could be made with it.
        // Without an error text the code is then "failed".
        if (!OkTrue(*answer) || token.empty()) {
          std::string code = StringOr(*answer, "error", "failed");
          self->Log("[Terminal] unlock refused: " + code, CSLevel::warning);
          reply(Failure(code));
          return;
        }
        // A lock asked for while the helper was checking the password took effect then; the
        // helper has since granted this unlock (and counted the password), so it is kept.
        int64_t seconds = 600;
        if (auto it = answer->find("expiresInSeconds");
            it != answer->end() && (it->is_number_integer() || it->is_number_unsigned())) {
          // The unsigned value is capped before the cast, because one above the int64_t range
          // would turn negative and be clamped to 1 second instead of 600.
          seconds = it->is_number_unsigned()
                        ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), 600))
                        : it->get<int64_t>();
        }
        // The helper may shorten the unlock but not extend it past 600 seconds: 3600 becomes 600,
        // 120 stays, and 0 or -5 becomes 1. A missing or non-integer value keeps the default of
        // 600.
        seconds = std::clamp<int64_t>(seconds, 1, 600);
        self->unlockToken_ = token;
        // The local variable seconds hides the chrono type of that name, so the type is written in
        // full.
        self->unlockExpiry_ = self->Now() + std::chrono::seconds(seconds);
        self->Log("[Terminal] settings unlocked for " + std::to_string(seconds) + "s");
        reply(Json{{"ok", true}, {"expiresInSeconds", seconds}});
      });
}

// Forgets the unlock on this side and sends nothing to the helper. Calling it while locked does
// nothing, which keeps repeated calls from logging again.
void TerminalSettings::Lock() {
  if (!unlockToken_)
    return;
  unlockToken_.reset();
  unlockExpiry_.reset();
  Log("[Terminal] settings locked");
}

// The comparison matters for late answers: if a request sent with token A is refused after a new
// unlock brought token B, B stays in force.
void TerminalSettings::DropToken(const std::string& token) {
  if (unlockToken_ && *unlockToken_ == token)
    Lock();
}

std::optional<std::string> TerminalSettings::CurrentUnlockToken() {
  if (!unlockToken_ || !unlockExpiry_)
    return std::nullopt;
  // The expiry moment itself no longer counts as unlocked. No timer runs, so the lock and its log
  // line come with the first call that looks after that moment.
  if (Now() < *unlockExpiry_)
    return unlockToken_;
  Lock();
  return std::nullopt;
}

int64_t TerminalSettings::UnlockSecondsLeft() {
  if (!unlockToken_ || !unlockExpiry_)
    return 0;
  auto now = Now();
  if (now >= *unlockExpiry_) {
    Lock();
    return 0;
  }
  // Whole seconds, rounded down: with 599.9 s left the answer is 599.
  return std::max<int64_t>(0, duration_cast<seconds>(*unlockExpiry_ - now).count());
}

// The branches below come before the registered handlers, so a handler registered under one of
// their names is not reached. The caller has already checked the gate, the name and the token.
void TerminalSettings::RunGated(const std::string& op, const Json& args, const std::string& token,
                                Reply reply) {
  Json options = Options(args);
  if (op == "signOutForMaintenance")
    return SignOutForMaintenance(token, reply);
  if (op == "setNetwork")
    return SetNetwork(options, token, reply);
  if (op == "time")
    return Time(token, reply);
  if (op == "setTimeZone") {
    Json zone = Arg(args, 0);
    if (!zone.is_string()) {
      reply(Failure("unknown_zone"));
      return;
    }
    std::string name = zone.get<std::string>();
    std::weak_ptr<TerminalSettings> weak = weak_from_this();
    // The answer may come later, so the callback owns copies of the name and token. The name goes
    // to the helper only once it is known to be a zone.
    env_.knownZone(name, [weak, name, token, reply](bool known) {
      auto self = weak.lock();
      if (!self)
        return;
      if (!known)
        return reply(Failure("unknown_zone"));
      self->HelperRequest(Json{{"cmd", "time.zone"}, {"zone", name}}, token, "time zone " + name,
                          reply);
    });
    return;
  }
  if (op == "syncTime")
    return HelperRequest(Json{{"cmd", "time.sync"}}, token, "time sync", reply);
  if (op == "power" || op == "setPower") {
    Json payload{{"cmd", op == "power" ? "power.get" : "power.set"}};
    if (op == "setPower") {
      // A Boolean true sends useOrganisation alone and ignores the other options. Any other value,
      // "true" as text included, leaves it out and sends the given settings.
      auto it = options.find("useOrganisation");
      if (it != options.end() && it->is_boolean() && it->get<bool>())
        payload["useOrganisation"] = true;
      else
        CopyKeys(options, payload, {"screenOffMinutes", "sleepMinutes", "schedule"});
    }
    // Reading and setting share the same path, so both replies have their power values at the top
    // level.
    return HelperRequest(payload, token, "power",
                         [reply](Json answer) { reply(FlattenPower(std::move(answer))); });
  }
  if (op == "setProxy") {
    Json payload{{"cmd", "proxy.set"}};
    CopyKeys(options, payload, {"mode", "pacUrl", "server", "bypass"});
    return HelperRequest(payload, token, "proxy " + StringOr(options, "mode", "?"), reply);
  }
  if (op == "osUpdates")
    return HelperRequest(Json{{"cmd", "os.updates"}}, token, "OS updates", reply);
  if (op == "osCheckUpdates")
    return HelperRequest(Json{{"cmd", "os.updates"}, {"check", true}}, token, "OS update check",
                         reply);
  if (op == "osInstallUpdates")
    return HelperRequest(Json{{"cmd", "os.install"}}, token, "OS update install", reply);
  if (op == "bluetoothRemove") {
    reply(Failure("unsupported"));
    return;
  }
  // Handlers get the original arguments, not the options object, and do not receive the token.
  if (auto it = served_.find(op); it != served_.end()) {
    it->second(args, reply);
    return;
  }
  reply(Failure("unsupported"));
}

// Sends one command and passes the helper's whole answer on. A failure is logged under what, and
// its other fields are kept. A payload that fails ValidJson is answered "invalid" without asking
// the helper.
void TerminalSettings::HelperRequest(Json payload, const std::string& token,
                                     const std::string& what, Reply reply) {
  payload["unlockToken"] = token;
  if (!ValidJson(payload)) {
    reply(Failure("invalid"));
    return;
  }
  std::weak_ptr<TerminalSettings> weak = weak_from_this();
  env_.helper->Send(std::move(payload), kLongHelperTimeout,
                    [weak, token, what, reply](std::optional<Json> answer) {
                      auto self = weak.lock();
                      if (!self)
                        return;
                      if (!answer || !answer->is_object()) {
                        reply(Failure("helper_unreachable"));
                        return;
                      }
                      if (OkTrue(*answer)) {
                        reply(std::move(*answer));
                        return;
                      }
                      // Failures are brought to one shape: {"ok":"yes"} leaves here as
                      // {"ok":false,"error":"failed"}, so callers can rely on both keys.
                      std::string code = StringOr(*answer, "error", "failed");
                      self->Log("[Terminal] " + what + ": " + code, CSLevel::warning);
                      // The token is dropped before the reply, so a status call made from within
                      // the reply already sees the settings locked.
                      if (code == "not_unlocked")
                        self->DropToken(token);
                      (*answer)["ok"] = false;
                      (*answer)["error"] = code;
                      reply(std::move(*answer));
                    });
}

void TerminalSettings::SignOutForMaintenance(const std::string& token, Reply reply) {
  std::weak_ptr<TerminalSettings> weak = weak_from_this();
  env_.helper->Send(Json{{"cmd", "maintenance"}, {"unlockToken", token}}, kLongHelperTimeout,
                    [weak, token, reply](std::optional<Json> answer) {
                      auto self = weak.lock();
                      if (!self)
                        return;
                      if (!answer || !answer->is_object()) {
                        reply(Failure("helper_unreachable"));
                        return;
                      }
                      bool ok = OkTrue(*answer);
                      std::string code = StringOr(*answer, "error", "failed");
                      self->Log(ok ? "[Terminal] maintenance accepted"
                                   : "[Terminal] maintenance refused: " + code);
                      if (ok) {
                        // Accepted maintenance ends the unlock at once, whichever token is held by
                        // then. A refusal drops the token only when the helper no longer accepts
                        // it.
                        self->Lock();
                        reply(Json{{"ok", true}});
                        return;
                      }
                      if (code == "not_unlocked")
                        self->DropToken(token);
                      reply(Failure(code));
                    });
}

// Unlike HelperRequest, this logs success as well and reduces the answer to "ok" or an error code,
// so other fields of the helper's answer do not reach the page.
void TerminalSettings::SetNetwork(const Json& options, const std::string& token, Reply reply) {
  Json payload{{"cmd", "net.set"}, {"unlockToken", token}};
  CopyKeys(options, payload, {"adapter", "mode", "ip", "prefix", "gateway", "dns"});
  if (!ValidJson(payload)) {
    reply(Failure("invalid"));
    return;
  }
  // The label is only for the log: adapter "eth0" with mode "dhcp" gives "network eth0 dhcp:
  // applied", and a missing value shows as "?".
  std::string label = StringOr(options, "adapter", "?") + " " + StringOr(options, "mode", "?");
  std::weak_ptr<TerminalSettings> weak = weak_from_this();
  env_.helper->Send(std::move(payload), kLongHelperTimeout,
                    [weak, token, label, reply](std::optional<Json> answer) {
                      auto self = weak.lock();
                      if (!self)
                        return;
                      if (!answer || !answer->is_object()) {
                        reply(Failure("helper_unreachable"));
                        return;
                      }
                      bool ok = OkTrue(*answer);
                      std::string code = StringOr(*answer, "error", "failed");
                      self->Log("[Terminal] network " + label + ": " + (ok ? "applied" : code));
                      if (ok) {
                        reply(Json{{"ok", true}});
                        return;
                      }
                      if (code == "not_unlocked")
                        self->DropToken(token);
                      reply(Failure(code));
                    });
}

void TerminalSettings::Time(const std::string& token, Reply reply) {
  std::weak_ptr<TerminalSettings> weak = weak_from_this();
  HelperRequest(Json{{"cmd", "time.get"}}, token, "last time sync", [weak, reply](Json answer) {
    auto self = weak.lock();
    if (!self)
      return;
    // Only a lost unlock ends the call here. On other failures, such as "helper_unreachable", the
    // clock facts are still gathered, with lastSync null when the answer has none.
    if (StringOr(answer, "error", "") == "not_unlocked") {
      reply(std::move(answer));
      return;
    }
    Json lastSync = answer.contains("lastSync") ? answer["lastSync"] : Json(nullptr);
    self->env_.clockState(lastSync, [weak, reply](Json state) {
      if (weak.lock())
        reply(std::move(state));
    });
  });
}

// Lifts the values in force to the top level and leaves "effective" in place.
// {"sleepMinutes":10,"effective":{"screenOffMinutes":5}} gains screenOffMinutes 5 and loses
// sleepMinutes, because a key absent from "effective" is removed. A reply without such an object
// is returned unchanged.
Json TerminalSettings::FlattenPower(Json reply) {
  if (!reply.is_object())
    return reply;
  auto it = reply.find("effective");
  if (it == reply.end() || !it->is_object())
    return reply;
  // A copy is needed, because the loop adds and removes keys in reply, which could invalidate a
  // reference into it.
  Json effective = *it;
  for (const char* key : {"screenOffMinutes", "sleepMinutes", "schedule"}) {
    if (auto e = effective.find(key); e != effective.end())
      reply[key] = *e;
    else
      reply.erase(key);
  }
  return reply;
}

void RegisterTerminalMethods(Shell::MethodRegistry& registry,
                             std::shared_ptr<TerminalSettings> settings) {
  // The handler holds a shared_ptr, so the settings live at least as long as the handler, and
  // pending helper answers still find them.
  registry.SetTerminal([settings](const std::string& op, const Json& args,
                                  Shell::MethodRegistry::OptionalReply reply) {
    settings->Handle(op, args, std::move(reply));
  });
}

// Matches whole names in exact case. For "UTC", the line "L Etc/UTC UTC" matches by its third
// word, the link's own name, while its target counts only through a "Z" line of its own.
bool ZoneKnownInTzdata(const std::string& zone, const std::string& tzdataPath) {
  if (zone.empty())
    return false;
  std::istringstream in(
      Platform::ReadBoundedFile(tzdataPath, {Platform::kStateFileBound, true}).text);
  std::string line;
  while (std::getline(in, line)) {
    // "Z <name> ..." names a zone, "L <target> <name>" a link.
    std::istringstream words(line);
    // Declared inside the loop so that a short or blank line leaves the words empty, and empty
    // words cannot equal the non-empty zone.
    std::string kind, first, second;
    words >> kind >> first >> second;
    if ((kind == "Z" && first == zone) || (kind == "L" && second == zone))
      return true;
  }
  return false;
}

} // namespace Quorvane::Kiosk
