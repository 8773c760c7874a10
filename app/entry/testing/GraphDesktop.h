#pragma once
// Test support: one display, one sound server and one session bus with a keyring for a whole test
// program of the program's graph (GLib keeps its first bus, and GTK starts once per process).
// Including this header registers it as the program's global environment; a test skips, naming
// why, when `gDesktop->error` is set.
#include "platform/testing/PrivateSessionBus.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <string>

namespace Quorvane::Entry::Testing {

class GraphDesktop : public ::testing::Environment {
public:
  void SetUp() override {
    std::string why;
    if (!Platform::Testing::XvfbDisplay::Ensure(&why))
      error = why;
    else if (!Platform::Testing::PulseAudioServer::Ensure(&why))
      error = why;
    else if (!bus.Start({.keyring = true}, &why))
      error = why;
  }
  void TearDown() override { bus.Stop(); }
  std::string error;
  Platform::Testing::PrivateSessionBus bus;
};

inline GraphDesktop* const gDesktop = new GraphDesktop();
[[maybe_unused]] inline auto* const gDesktopEnvironment =
    ::testing::AddGlobalTestEnvironment(gDesktop);

} // namespace Quorvane::Entry::Testing
