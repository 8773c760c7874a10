#pragma once
// The program's stream windows on a real X server (Xvfb), bound to a session controller whose
// links are fakes: the main window shown at the origin, the neighbours' hooks counted, and a
// connect that comes up as far as the session being presented.

#include "app/entry/ProgramWindows.h"
#include "app/entry/ProgramWindowsTestNeighbours.h"
#include "app/health/testing/TestNetworkHealth.h"
#include "app/ui/overlay/MenuHint.h"

#include "app/channels/InputSeams.h"
#include "app/channels/KeyboardModule.h"
#include "app/stream/session/StreamManager.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/SessionStandIns.h"
#include "app/ui/overlay/OverlayHover.h"
#include "app/ui/overlay/StreamOverlays.h"
#include "app/windows/GtkWindowSystem.h"
#include "platform/core/LocalInputHold.h"
#include "platform/core/MainExecutor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/settings/Settings.h"
#include "platform/testing/MainLoopWait.h"
#include "platform/testing/XvfbDisplay.h"
#include "wire/StreamMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <gtk/gtk.h>

namespace Quorvane::Entry::Testing {

using Stream::Testing::FakeSessionLink;

inline bool RunTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = -1;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, nullptr, nullptr, &status, nullptr);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

inline size_t InputMessages(const FakeSessionLink& link) {
  size_t n = 0;
  for (const auto& message : link.sent) {
    auto view = Stream::ReadStreamMessage(message);
    n += view.Ok() &&
         view->header.TypeByte() == static_cast<uint8_t>(Stream::StreamMessageType::input);
  }
  return n;
}

// Every input record the link was given, in order.
inline std::vector<Stream::QuorvaneInputEvent> InputRecords(const FakeSessionLink& link) {
  std::vector<Stream::QuorvaneInputEvent> out;
  for (const auto& message : link.sent) {
    auto view = Stream::ReadStreamMessage(message);
    if (!view.Ok() ||
        view->header.TypeByte() != static_cast<uint8_t>(Stream::StreamMessageType::input))
      continue;
    if (auto records = Stream::ReadInputBody(view->body); records.Ok())
      out.insert(out.end(), records->begin(), records->end());
  }
  return out;
}

class ProgramWindowsTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    if (!Platform::Testing::XvfbDisplay::Ensure(&why))
      GTEST_SKIP() << why;
    auto log = [this](std::string_view line) {
      lines.emplace_back(line);
      if (onLine)
        onLine(line);
    };
    Configure();
    window = StreamWindow::Create({.main = &main,
                                   .clock = &Platform::SystemClock::Shared(),
                                   .settings = &settings,
                                   .log = log,
                                   .closeRequested = [] { return false; },
                                   .firstFrame = [this] { ++shownFirstFrames; }});
    auto env = neighbours.Unwatched(main, Platform::SystemClock::Shared(), settings, *screenSource,
                                    inputHold, window, log);
    env.terminate = [this] { ++terminations; };
    env.fullScreenChanged = [this] { ++fullScreenChanges; };
    env.copyToPasteboard = [this](const std::string& text) { copied.push_back(text); };
    env.appShellExists = [this] { return shellExists; };
    env.settingsPanelVisible = [this] { return panelVisible; };
    env.openSettingsPanel = [this] { ++panelOpens; };
    env.closeSettingsPanel = [this] { ++panelCloses; };
    program = std::make_unique<ProgramWindows>(std::move(env));
    auto managerEnv = standIns.Environment(main, Platform::SystemClock::Shared(), settings);
    program->FillSessionRoles(managerEnv);
    auto media = standIns.MediaParts();
    media.hudSampler = program->HudSampler();
    media.screens = screenSource;
    managerEnv.media = Stream::Testing::SessionStandIns::MediaSide(std::move(media));
    managerEnv.platform.log = log;
    managerEnv.links = standIns.Links(
        [this](const Stream::LinkRequest& request, std::weak_ptr<Stream::SessionLinkEvents>) {
          auto link = std::make_shared<FakeSessionLink>(request);
          links.push_back(link);
          return link;
        });
    auto made = Stream::MakeStreamSession(std::move(managerEnv));
    manager = std::move(made.manager);
    features.emplace(made.features);
    window->SetManager(manager, features->media);
    BeforeBind();
    program->Bind(manager, *features);
    window->SetHooks(program.get());
    window->Show();
    gtk_window_move(GTK_WINDOW(window->Widget()), 0, 0);
    ASSERT_TRUE(Platform::Testing::RunUntil([&] { return window->DrawableSize().has_value(); }));
  }
  void TearDown() override {
    if (manager)
      manager->Disconnect();
    if (program)
      program->Shutdown();
    if (window)
      window->SetHooks(nullptr);
    program.reset();
    window.reset();
    manager.reset();
    Platform::Testing::RunUntil([] { return false; }, 0.05);
  }
  // Before anything is made: the screens and the stored settings.
  virtual void Configure() {}
  // The controller exists, the windows are not yet bound to it.
  virtual void BeforeBind() {}
  FakeSessionLink& ConnectUp() {
    manager->ConnectViaBroker("m-1", "tok-1", {"wss://rv.test"}, "trace");
    auto& link = *links.back();
    auto presented = [this] {
      return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("[StreamWindow] session presented");
      });
    };
    const auto before = presented();
    manager->LinkEstablished(link, "direct");
    // The session is shown a main-loop turn or two later: its windows are what the tests use.
    EXPECT_TRUE(Platform::Testing::RunUntil([&] { return presented() > before; }))
        << "the session was never presented";
    return link;
  }
  GtkWidget* HudLabel() const {
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window->Widget()));
    GtkWidget* found = nullptr;
    gtk_container_foreach(
        GTK_CONTAINER(overlay),
        [](GtkWidget* w, gpointer out) {
          if (GTK_IS_LABEL(w))
            *static_cast<GtkWidget**>(out) = w;
        },
        &found);
    return found;
  }

  Platform::GlibMainExecutor main;
  Platform::MemorySettings settings;
  Overlay::TenantMenuTab tenantTab{settings, nullptr};
  Platform::GdkScreenProvider screens;
  Platform::ScreenProvider* screenSource = &screens;
  // What the overlays and the settings panel hold the input with, as the program's graph gives it.
  Platform::LocalInputHold inputHold;
  Health::Testing::TestNetworkHealth health{main, Platform::SystemClock::Shared()};
  Quorvane::Entry::ProgramWindowsNeighbours neighbours;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> onLine; // sees each line as it is written
  std::vector<std::shared_ptr<FakeSessionLink>> links;
  std::vector<std::string> copied;
  int terminations = 0;
  int shownFirstFrames = 0;
  int fullScreenChanges = 0;
  bool shellExists = false, panelVisible = false;
  int panelOpens = 0, panelCloses = 0;
  std::shared_ptr<StreamWindow> window;
  std::unique_ptr<ProgramWindows> program;
  Stream::Testing::SessionStandIns standIns{main, Platform::SystemClock::Shared()};
  std::shared_ptr<Stream::StreamManager> manager;
  std::optional<Stream::SessionFeatures> features; // its feature parts
};

} // namespace Quorvane::Entry::Testing
