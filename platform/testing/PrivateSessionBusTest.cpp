// The private bus and keyring come up, answer, and go away with every process they started.
#include "platform/testing/PrivateSessionBus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

using Quorvane::Platform::Testing::PrivateSessionBus;

// Covers the whole life of a bus with a keyring and one extra process, then checks that Stop
// leaves no process, directory or changed variable behind.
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
  // The pids are taken before Stop, which resets them to -1; kill(-1, 0) would ask about every
  // process instead of one.
  pid_t busPid = bus.BusPid(), keyringPid = bus.KeyringPid();
  // A copy, not a reference, because Stop clears the path inside the object.
  auto home = bus.Home();
  EXPECT_TRUE(std::filesystem::is_directory(home));

  bus.Stop();
  // Signal 0 only tests whether the pid exists. A zombie still counts as existing, so this also
  // proves that Stop waited for each child.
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
  // The address was not exported, so the test connects to it explicitly.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus.Address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  GError* gerror = nullptr;
  // Unlike WaitForName, a method call with no flags asks the bus to activate the service. It must
  // fail, since the configuration lists no service directories.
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

namespace {
// True once the process is gone or only a zombie waiting for its new parent.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  // The program name stands in parentheses and may itself contain some, so the search starts from
  // the end. In "12 (a) b) Z 1" the state Z is two characters after the last one.
  size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}
} // namespace

TEST(PrivateSessionBus, ACrashedTestProgramLeavesNoBusBehind) {
  // This style runs the program anew for the death test, instead of continuing in a fork of this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs in a new process of this program, whose parent is this one.
  auto pidsFile = [](pid_t testProgram) {
    return std::filesystem::temp_directory_path() /
           ("qv-crash-pids-" + std::to_string(testProgram));
  };
  // Both sides reach the same file: this process uses its own pid, the dying one its parent's.
  const std::filesystem::path pids = pidsFile(getpid());
  EXPECT_DEATH(
      {
        auto* bus = new PrivateSessionBus(); // never stopped: the program dies with it running
        std::string error;
        if (bus->Start({.keyring = true}, &error)) {
          // The temporary stream is flushed and closed at the end of this statement; abort runs no
          // destructors, so a named stream would lose the text.
          std::ofstream(pidsFile(getppid())) << bus->BusPid() << " " << bus->KeyringPid() << " "
                                             << bus->Home().parent_path().string() << "\n";
          std::abort();
        }
      },
      "");
  // Zeros remain if the file is missing, and the assertions below then stop the test.
  pid_t bus = 0, keyring = 0;
  std::string busDir;
  std::ifstream(pids) >> bus >> keyring >> busDir;
  ASSERT_GT(bus, 0);
  ASSERT_GT(keyring, 0);
  bool gone = false;
  // The daemons are not children of this process, so it cannot wait for them and polls for up to 5
  // s.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = Gone(bus) && Gone(keyring);
    if (!gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  std::filesystem::remove(pids);
  if (!busDir.empty())
    std::filesystem::remove_all(busDir); // a crash leaves it; the test tidies up
}
