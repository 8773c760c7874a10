#include "platform/power/LogindSleepInhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace Quorvane::Platform {

LogindSleepInhibitor::LogindSleepInhibitor(GDBusConnection* bus,
                                           std::function<void(std::string_view)> log)
    : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr), log_(std::move(log)) {}

LogindSleepInhibitor::~LogindSleepInhibitor() {
  Release();
  if (bus_)
    g_object_unref(bus_);
}

void LogindSleepInhibitor::Acquire() {
  if (fd_ >= 0)
    return;
  GError* error = nullptr;
  if (!bus_)
    bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  GUnixFDList* fds = nullptr;
  GVariant* reply = nullptr;
  if (bus_) {
    reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", "idle", "Quorvane", "Streaming", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
  }
  if (reply && fds) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    fd_ = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (reply)
    g_variant_unref(reply);
  if (fds)
    g_object_unref(fds);
  if (fd_ < 0 && !unavailableLogged_) {
    // Without logind the stream still runs; the machine may idle-suspend during it.
    unavailableLogged_ = true;
    std::string line = "[Power] idle inhibitor not available: ";
    line += error ? error->message : "no descriptor in the answer";
    if (log_)
      log_(line);
  }
  if (error)
    g_error_free(error);
}

void LogindSleepInhibitor::Release() {
  if (fd_ < 0)
    return;
  close(fd_);
  fd_ = -1;
}

} // namespace Quorvane::Platform
