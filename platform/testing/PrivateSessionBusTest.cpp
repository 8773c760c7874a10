// The private bus and keyring come up, answer, and go away with every process they started.
#include "platform/testing/PrivateSessionBus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

using Quorvane::Platform::Testing::PrivateSessionBus;

TEST(PrivateSessionBus, KeyringOnAPrivateBusThenEverythingStops) {
  const char* before = getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string previous = before ? before : "";
  PrivateSessionBus bus;
  std::string error;
  ASSERT_TRUE(bus.Start({.keyring = true}, &error)) << error;
  EXPECT_EQ(getenv("DBUS_SESSION_BUS_ADDRESS"), bus.Address());
  EXPECT_TRUE(bus.WaitForName("org.freedesktop.secrets", std::chrono::seconds(5)));
  EXPECT_FALSE(bus.WaitForName("org.example.Nobody", std::chrono::milliseconds(50)));

  pid_t sleeper = bus.Spawn({"sleep", "60"}, &error);
  ASSERT_GT(sleeper, 0) << error;
  pid_t busPid = bus.BusPid(), keyringPid = bus.KeyringPid();
  auto home = bus.Home();
  EXPECT_TRUE(std::filesystem::is_directory(home));

  bus.Stop();
  for (pid_t pid : {busPid, keyringPid, sleeper})
    EXPECT_NE(kill(pid, 0), 0) << pid; // reaped, so gone
  EXPECT_FALSE(std::filesystem::exists(home));
  const char* after = getenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(after ? after : "", previous);
  bus.Stop();
}

TEST(PrivateSessionBus, ABareBusActivatesNoSecretService) {
  PrivateSessionBus bus;
  std::string error;
  ASSERT_TRUE(bus.Start({.keyring = false, .exportAddress = false}, &error)) << error;
  EXPECT_FALSE(bus.WaitForName("org.freedesktop.secrets", std::chrono::milliseconds(100)));
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus.Address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  GError* gerror = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                  "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &gerror);
  EXPECT_EQ(reply, nullptr);
  if (reply)
    g_variant_unref(reply);
  g_clear_error(&gerror);
  g_object_unref(connection);
}
