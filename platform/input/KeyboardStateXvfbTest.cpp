// The Shift state on the shared test X server, with xdotool as the user.
#include "platform/input/KeyboardState.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgtk-3.so\n"
         "leak:libgdk-3.so\nleak:libX11.so\nleak:libfontconfig.so\nleak:libpango-1.0.so\n"
         "leak:libcairo.so\nleak:libatk-bridge-2.0.so\nleak:libxkbcommon.so\n"
         "leak:_dl_map_object_deps\nleak:add_to_global_resize\nleak:_dlerror_run\n";
}

namespace Quorvane::Platform {
namespace {

class KeyboardStateXvfb : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    if (!Testing::XvfbDisplay::Ensure(&why))
      GTEST_SKIP() << why;
  }
  static bool Xdotool(const std::string& args) {
    return g_find_program_in_path("xdotool") &&
           std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  // Serves the main loop until the keyboard's Shift state is `held`, or a generous limit passes
  // (the X server has the key once xdotool returns; GDK reads it on its own time).
  static bool WaitForShift(const GdkKeyboardState& keyboard, bool held) {
    const gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    for (;;) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (keyboard.ShiftHeld() == held)
        return true;
      if (g_get_monotonic_time() >= end)
        return false;
      g_usleep(5000);
    }
  }
};

TEST_F(KeyboardStateXvfb, ShiftFollowsTheKeyboard) {
  GdkKeyboardState keyboard;
  if (!Xdotool("keyup shift"))
    GTEST_SKIP() << "xdotool missing";
  EXPECT_TRUE(WaitForShift(keyboard, false));
  ASSERT_TRUE(Xdotool("keydown shift"));
  EXPECT_TRUE(WaitForShift(keyboard, true));
  Xdotool("keyup shift");
  EXPECT_TRUE(WaitForShift(keyboard, false));
}

} // namespace
} // namespace Quorvane::Platform
