// The test sound server stays to itself: a developer's own sound server, session bus and display
// are neither used nor touched, whatever this process inherits.
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/PrivateSessionBus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>

using Quorvane::Platform::Testing::PrivateSessionBus;
using Quorvane::Platform::Testing::PulseAudioServer;

namespace {

// Asks the bus at the given address over a connection of its own.
bool NameHasOwner(const std::string& address, const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    // Recorded as a failure because the callers expect false; without it, an unreachable bus would
    // look like a name without an owner.
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

} // namespace

// The environment must be prepared before Ensure, which starts the server only once per program
// and passes on what it finds then.
TEST(PulseAudioServer, LeavesTheUsersSessionBusAndRuntimeFolderAlone) {
  // Stand-ins for what a developer's desktop session exports.
  PrivateSessionBus userBus;
  std::string error;
  // Default options export the bus address, so this process really carries a session bus that the
  // sound server could inherit.
  ASSERT_TRUE(userBus.Start({}, &error)) << error;
  // Lies inside the temporary HOME, so it disappears together with the bus.
  std::filesystem::path userRuntime = userBus.Home() / "pulse-runtime";
  std::filesystem::create_directories(userRuntime);
  g_setenv("PULSE_RUNTIME_PATH", userRuntime.c_str(), TRUE);
  g_setenv("PULSE_STATE_PATH", userRuntime.c_str(), TRUE);

  ASSERT_TRUE(PulseAudioServer::Ensure(&error)) << error;
  std::string sinks;
  ASSERT_TRUE(PulseAudioServer::Pactl({"list", "short", "sinks"}, &sinks));
  // Finding the null sink shows that pactl reached the private server, so the checks below are
  // made while it is running.
  EXPECT_NE(sinks.find("qv_null"), std::string::npos) << sinks;

  EXPECT_FALSE(NameHasOwner(userBus.Address(), "org.PulseAudio1"));
  EXPECT_FALSE(NameHasOwner(userBus.Address(), "org.pulseaudio.Server"));
  EXPECT_TRUE(std::filesystem::is_empty(userRuntime)); // no pid file, no state
}
