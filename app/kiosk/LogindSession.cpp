/*
 * Asks logind over D-Bus for restarts and power-offs, and keeps the session's idle hint in step
 * with the user's idle time. The two free functions make blocking calls through one shared helper
 * and release their bus reference afterwards. The polling class makes no D-Bus call itself: a
 * repeating timer compares the idle time with the last accepted hint and passes a change to
 * `setHint`, whose answer decides whether it is recorded or tried again.
 */
#include "app/kiosk/LogindSession.h"

#include <gio/gio.h>
#include <unistd.h>

namespace Quorvane::Kiosk {

KioskIdleHint::KioskIdleHint(Environment env) : env_(std::move(env)) {}
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr int kCallTimeoutMs = 10000;

// Calls and returns the reply, or nothing with the error's text in `error`.
GVariant* Call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
               GVariant* args, const GVariantType* replyType, std::string* error) {
  GError* failure = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kLogind, path, interface, method, args, replyType,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &failure);
  if (!reply) {
    if (error)
      *error = failure ? failure->message : "no reply";
    g_clear_error(&failure);
  }
  return reply;
}

} // namespace

std::optional<std::string> RequestLogindPower(bool restart, const Platform::BusSource& given) {
  GDBusConnection* bus = given.connect();
  if (!bus)
    return std::string("the system bus is not reachable");
  std::string error;
  // Not interactive: the kiosk shell has no one to ask for a password.
  GVariant* reply = Call(bus, kManagerPath, kManager, restart ? "Reboot" : "PowerOff",
                         g_variant_new("(b)", FALSE), nullptr, &error);
  g_object_unref(bus);
  if (!reply)
    return error;
  g_variant_unref(reply);
  return std::nullopt;
}

bool SetLogindIdleHint(bool idle, const Platform::BusSource& given) {
  GDBusConnection* bus = given.connect();
  if (!bus)
    return false;
  bool ok = false;
  // The expected type `(o)` makes GLib fail the call on any other reply shape, so the unpacking
  // below can rely on it.
  GVariant* session =
      Call(bus, kManagerPath, kManager, "GetSessionByPID",
           g_variant_new("(u)", static_cast<guint32>(getpid())), G_VARIANT_TYPE("(o)"), nullptr);
  if (session) {
    const char* path = nullptr;
    // `&o` borrows the path from `session`, which must stay referenced until SetIdleHint has
    // returned.
    g_variant_get(session, "(&o)", &path);
    GVariant* reply = Call(bus, path, "org.freedesktop.login1.Session", "SetIdleHint",
                           g_variant_new("(b)", idle ? TRUE : FALSE), nullptr, nullptr);
    ok = reply != nullptr;
    if (reply)
      g_variant_unref(reply);
    g_variant_unref(session);
  }
  g_object_unref(bus);
  return ok;
}

void KioskIdleHint::Start() {
  if (timer_.Active())
    return;
  Poll();
  timer_ = env_.main->PostRepeating(kPoll, [this] { Poll(); });
}

void KioskIdleHint::Poll() {
  std::optional<std::chrono::milliseconds> idle = env_.idleTime();
  if (!idle)
    return;
  bool wanted = *idle >= kIdleAfter;
  // An empty `hint_` equals neither value, so the first reading is sent even when it is false.
  if (hint_ == wanted || asking_)
    return;
  // Set before the call because `setHint` may answer before it returns; set afterwards, it would
  // stay true and block later polls.
  asking_ = true;
  std::weak_ptr<int> alive = alive_;
  env_.setHint(wanted, [this, alive, wanted](bool accepted) {
    // The answer may come after this object is destroyed, so no member is touched before this
    // check.
    if (!alive.lock())
      return;
    asking_ = false;
    if (accepted) {
      hint_ = wanted;
      return;
    }
    // Tried again at the next poll; said once, since logind refuses the same way every time.
    if (!warned_)
      env_.log("[Kiosk] idle hint refused by logind", CSLevel::warning);
    warned_ = true;
  });
}

} // namespace Quorvane::Kiosk
