// Revealing the log file without a session bus falls back to opening its folder. (The D-Bus path
// is exercised where a private session bus is available to tests.)

#include "app/shell/DesktopServices.h"

#include <glib.h>
#include <gtest/gtest.h>

using namespace Quorvane::Shell;

// The folder's opener's answer is the reveal's answer: a desktop with nothing to open folders
// is an error the page shows, never a success.
TEST(DesktopFileRevealer, WithoutASessionBusOpensTheFolderAndPassesOnItsAnswer) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-no-bus", 1);
  for (std::optional<std::string> answer :
       {std::optional<std::string>(), std::optional<std::string>("no handler")}) {
    std::vector<std::string> opened;
    std::optional<std::optional<std::string>> told;
    DesktopFileRevealer revealer([&](const std::string& uri, DesktopFileRevealer::Done done) {
      opened.push_back(uri);
      done(answer);
    });
    revealer.Reveal("/var/log/Quorvane/run 1.log",
                    [&](std::optional<std::string> error) { told = error; });
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!told && g_get_monotonic_time() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(opened, (std::vector<std::string>{"file:///var/log/Quorvane"}));
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(*told, answer);
  }
}
