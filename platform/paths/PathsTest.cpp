/*
 * Checks the environment lookup by table, with HOME fixed so that the fallbacks are predictable,
 * then the single-root layout. The variables belong to the whole process, so the test clears the
 * XDG ones and sets HOME again at its end.
 */
#include "platform/paths/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

using Quorvane::Platform::Paths;

TEST(Paths, FollowTheXdgRules) {
  struct Case {
    const char* state;
    const char* data;
    const char* config;
    const char* wantLogs;
    const char* wantSupport;
  } cases[] = {
      {"/s", "/d", "/c", "/s/Quorvane", "/d/Quorvane"},
      {nullptr, nullptr, nullptr, "/home/u/.local/state/Quorvane", "/home/u/.local/share/Quorvane"},
      {"rel", "", "x", "/home/u/.local/state/Quorvane", "/home/u/.local/share/Quorvane"},
  };
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/u", 1);
  for (const auto& c : cases) {
    // Null unsets the variable, while "" sets it to empty.
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("XDG_STATE_HOME", c.state);
    set("XDG_DATA_HOME", c.data);
    set("XDG_CONFIG_HOME", c.config);
    Paths p = Paths::FromEnvironment();
    EXPECT_EQ(p.LogFolder(), c.wantLogs);
    EXPECT_EQ(p.AppSupport("Quorvane"), c.wantSupport);
  }
  unsetenv("XDG_STATE_HOME");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", oldHome.c_str(), 1);
  EXPECT_EQ(Paths::UnderRoot("/t").LogFolder(), "/t/state/Quorvane");
}
