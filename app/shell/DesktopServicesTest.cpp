// Revealing the log file without a session bus falls back to opening its folder. (The D-Bus path
// is exercised where a private session bus is available to tests.)

#include "app/shell/DesktopServices.h"

#include <glib.h>
#include <gtest/gtest.h>

using namespace Quorvane::Shell;

TEST(DesktopFileRevealer, WithoutASessionBusOpensTheFolder) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-no-bus", 1);
  std::vector<std::string> opened;
  DesktopFileRevealer revealer([&](const std::string& uri) { opened.push_back(uri); });
  revealer.Reveal("/var/log/Quorvane/run 1.log");
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (opened.empty() && g_get_monotonic_time() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(opened, (std::vector<std::string>{"file:///var/log/Quorvane"}));
}
