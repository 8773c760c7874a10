// Keyboard capture, focus, shortcuts, hidden sequences and the host cursor on a fake capture.
#include "app/channels/testing/InputTestRig.h"

#include <gtest/gtest.h>

namespace Quorvane::Channels {
namespace {

using Testing::InputRig;
using Records = std::vector<QuorvaneInputEvent>;
using KM = KeyModifiers;
using Platform::CapturedKey;

// evdev codes
constexpr uint32_t kEsc = 1, kTab = 15, kLeftShift = 42, kLeftAlt = 56, kSuper = 125, kF3 = 61,
                   kA = 30;

CapturedKey Shift() {
  CapturedKey k;
  k.shift = true;
  return k;
}
CapturedKey Super() {
  CapturedKey k;
  k.super = true;
  return k;
}

QuorvaneInputEvent Key(uint16_t vk, uint16_t scan, uint16_t ch, uint8_t flags) {
  return KeyRecord({vk, scan, ch, flags});
}

struct FocusedRig : InputRig {
  FocusedRig() { handler->FocusGained(); }
};

TEST(InputFocusTest, CaptureTakesItsKeysAndTheRestTakeTheKeyMonitor) {
  FocusedRig rig;
  EXPECT_TRUE(rig.capture.Installed());
  EXPECT_TRUE(rig.Logged("[InputHandler] Focus GAINED, taking the keyboard grab"));
  EXPECT_TRUE(rig.Logged("[InputHandler] keyboard grabbed on the stream window for system keys"));
  EXPECT_TRUE(rig.Captured(kEsc, true));
  EXPECT_TRUE(rig.Captured(kEsc, false));
  EXPECT_TRUE(rig.Captured(kTab, true)); // through the key monitor, consumed there
  EXPECT_TRUE(rig.Captured(kTab, false));
  CapturedKey alt;
  alt.alt = true;
  EXPECT_TRUE(rig.Captured(kLeftAlt, true, alt));
  EXPECT_TRUE(rig.Captured(kTab, true, alt)); // Option+Tab: the capture's own
  EXPECT_TRUE(rig.Captured(kTab, false, alt));
  EXPECT_TRUE(rig.Captured(kLeftAlt, false));
  EXPECT_EQ(rig.handler->HookCallCount(), 8);
  EXPECT_EQ(rig.link.Records(),
            (Records{Key(0x1B, 0x01, 0, 0x04), Key(0x1B, 0x01, 0, 0x01), Key(0x09, 0x0F, 0, 0x04),
                     Key(0x09, 0x0F, 0, 0x01), Key(0x12, 0x38, 0, 0x00), Key(0x09, 0x0F, 0, 0x0C),
                     Key(0x09, 0x0F, 0, 0x01), Key(0x12, 0x38, 0, 0x01)}));
}

TEST(InputFocusTest, KeysStayWithTheAppWhenTheStreamDoesNotHoldTheKeyboard) {
  struct Case {
    const char* name;
    void (*set)(InputRig&);
  };
  const Case cases[] = {
      {"another app window is key", [](InputRig& r) { r.host.key = 77; }},
      {"a join card shows", [](InputRig& r) { r.host.joinCard = true; }},
      {"the session reconnects", [](InputRig& r) { r.host.connected = false; }},
      {"the app is not active", [](InputRig& r) { r.host.active = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputRig rig;
    c.set(rig);
    rig.handler->FocusGained();
    EXPECT_FALSE(rig.capture.Installed());
    EXPECT_FALSE(rig.Local(KeyEventKind::down, 53)); // Escape reaches the app
    EXPECT_TRUE(rig.Logged("[InputHandler] keyDown dropped — stream view not focused"));
    EXPECT_FALSE(
        rig.handler->HandleTapEvent({KeyEventKind::down, 55, {KM::command}, false, 0, {}}));
    rig.Tick();
    EXPECT_TRUE(rig.link.Records().empty());
  }
  // A capture made while the stream held the keyboard is dropped when a join card shows.
  FocusedRig rig;
  rig.Captured(kSuper, true, Super());
  rig.host.joinCard = true;
  rig.handler->RefreshCapture();
  EXPECT_FALSE(rig.capture.Installed());
  EXPECT_EQ(rig.link.Records(), (Records{Key(0x5B, 0x5B, 0, 0x02), Key(0x5B, 0x5B, 0, 0x03)}));
}

TEST(InputFocusTest, ResignAndRegainWithinTheDelayKeepsEverythingHeld) {
  FocusedRig rig;
  rig.Captured(kLeftShift, true, Shift());
  rig.handler->ViewMouseDown(rig.At(PointerKind::press, 10, 10));
  rig.handler->FocusLost();
  rig.executor.Advance(std::chrono::milliseconds(50));
  rig.handler->FocusGained();
  rig.executor.Advance(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.capture.installs, 1);
  EXPECT_EQ(rig.capture.removes, 0);
  auto records = rig.link.Records();
  ASSERT_EQ(records.size(), 2u); // Shift press and button press only
  EXPECT_EQ(records[1].type, InputRecordType::button);
}

// With a window per screen the focus goes from one stream window to the other, and the window
// manager may have the second one's focus-in reach us before the first one's focus-out.
TEST(InputFocusTest, FocusMovingBetweenScreenWindowsKeepsTheCapture) {
  constexpr WindowId kLeft = 10, kRight = 11;
  struct Case {
    const char* name;
    bool inBeforeOut;
  };
  for (const Case& c : {Case{"focus-in of the next first", true}, Case{"focus-out first", false}}) {
    SCOPED_TRACE(c.name);
    InputRig rig;
    rig.handler->SetMultiMonitor(
        {{kLeft, Rect{0, 0, 1920, 1080}, 1, {}, 1}, {kRight, Rect{1920, 0, 1920, 1080}, 1, {}, 1}},
        {{0, 0, 1920, 1080, 0, 0, 60}, {1, 0, 1920, 1080, 1920, 0, 60}});
    rig.host.key = kLeft;
    rig.host.held = {KM::shift};
    rig.handler->FocusGained(kLeft);
    rig.Captured(kLeftShift, true, Shift());
    rig.host.key = kRight;
    if (c.inBeforeOut) {
      rig.handler->FocusGained(kRight);
      rig.handler->FocusLost(kLeft);
    } else {
      rig.handler->FocusLost(kLeft);
      rig.handler->FocusGained(kRight);
    }
    rig.executor.Advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(rig.handler->HasFocus());
    EXPECT_TRUE(rig.capture.Installed());
    EXPECT_EQ(rig.capture.removes, 0);
    EXPECT_EQ(rig.link.Records(), (Records{Key(0x10, 0x2A, 0, 0x00)})); // Shift still held
    // The last stream window losing the focus to another application is a loss.
    rig.host.key = 77;
    rig.handler->FocusLost(kRight);
    rig.executor.Advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(rig.handler->HasFocus());
    EXPECT_FALSE(rig.capture.Installed());
    EXPECT_EQ(rig.link.Records().back(), Key(0x10, 0x2A, 0, 0x01)); // Shift let go
    // The pointer is not the keyboard's: a move over a screen's window still reaches the
    // machine, as over the one stream view.
    rig.link.accepted.clear();
    PointerEvent move;
    move.kind = PointerKind::move;
    move.window = kRight;
    move.globalX = 1920 + 960;
    move.globalY = 540;
    rig.handler->LocalMouseEvent(move);
    rig.Tick();
    ASSERT_EQ(rig.link.Records().size(), 1u);
    EXPECT_EQ(rig.link.Records()[0].type, InputRecordType::move);
  }
}

TEST(InputFocusTest, FocusLossReleasesKeysAndButtonsThenDropsTheCapture) {
  struct Case {
    const char* name;
    bool otherWindow; // focus moves to another app window instead of leaving the app
  };
  for (const Case& c : {Case{"app loses focus", false}, Case{"other app window", true}}) {
    SCOPED_TRACE(c.name);
    FocusedRig rig;
    rig.host.held = {KM::shift};
    rig.Captured(kLeftShift, true, Shift());
    rig.handler->ViewMouseDown(rig.At(PointerKind::press, 10, 10));
    rig.Tick();
    rig.link.accepted.clear();
    rig.handler->FocusLost();
    if (c.otherWindow) {
      rig.host.key = 77;
      rig.handler->FocusGained();
    }
    rig.executor.Advance(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.link.Records(), (Records{Key(0x10, 0x2A, 0, 0x01), {2, 0, 341, 606, 0x101}}));
    EXPECT_FALSE(rig.capture.Installed());
    EXPECT_TRUE(rig.Logged("[InputHandler] keyboard grab released (keys=1)"));
    EXPECT_TRUE(
        rig.Logged("[InputHandler] Delayed detach — releasing all keys and the keyboard grab"));
  }
}

// A quiet keyboard keeps its grab: minutes without a key neither retake it nor write a line each
// time. A grab another client broke is taken back, told once however often it happens, and the
// keys the machine holds stay held throughout.
TEST(InputFocusTest, QuietGrabIsKeptAndABrokenOneTakenBackToldOnce) {
  FocusedRig rig;
  rig.host.held = {KM::shift};
  rig.Captured(kLeftShift, true, Shift());
  rig.executor.Advance(std::chrono::minutes(10));
  EXPECT_EQ(rig.capture.installs, 1);
  EXPECT_EQ(rig.capture.removes, 0);
  for (int i = 0; i < 3; ++i) {
    rig.capture.Break();
    rig.executor.Advance(std::chrono::seconds(3));
    EXPECT_TRUE(rig.capture.Enabled()) << i;
  }
  EXPECT_EQ(rig.capture.installs, 1);
  EXPECT_EQ(rig.capture.reenables, 3);
  auto count = [&](const std::string& line) {
    return std::count(rig.log.begin(), rig.log.end(), line);
  };
  EXPECT_EQ(count("[InputHandler] keyboard grabbed on the stream window for system keys"), 1);
  EXPECT_EQ(count("[InputHandler] keyboard grab broken by another client, taken back"), 1);
  EXPECT_EQ(rig.link.Records(), (Records{Key(0x10, 0x2A, 0, 0x00)})); // no release
  EXPECT_TRUE(rig.keyboard->Pipeline().IsPressed(56));
  rig.handler->FocusLost();
  rig.executor.Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(count("[InputHandler] keyboard grab released (keys=1, taken back 3 times)"), 1);
}

TEST(InputFocusTest, ReconcileReleasesAShiftTheDesktopNoLongerHolds) {
  FocusedRig rig;
  rig.host.held = {KM::shift};
  rig.Captured(kLeftShift, true, Shift());
  rig.executor.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(rig.link.Records().size(), 1u);
  rig.host.held = {};
  rig.executor.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(rig.link.Records().back(), Key(0x10, 0x2A, 0, 0x01));
}

TEST(InputFocusTest, F3ShortcutsByModifiers) {
  FocusedRig rig;
  rig.Local(KeyEventKind::down, 99);
  rig.executor.RunPending();
  EXPECT_EQ(rig.host.hud, HudMode::simple);
  rig.Local(KeyEventKind::down, 99);
  rig.executor.RunPending();
  EXPECT_EQ(rig.host.hud, HudMode::off);
  rig.handler->hudVisible = true;
  rig.Local(KeyEventKind::down, 99, {KM::command});
  rig.executor.RunPending();
  EXPECT_EQ(rig.host.diagnosticsCopies, 1);
  EXPECT_TRUE(rig.link.Records().empty());
  // Command+F3 with the HUD hidden reaches the machine as Windows+F3.
  rig.handler->hudVisible = false;
  rig.Captured(kSuper, true, Super());
  rig.Captured(kF3, true, Super());
  rig.Tick();
  EXPECT_EQ(rig.link.Records(), (Records{Key(0x5B, 0x5B, 0, 0x02), Key(0x72, 0x3D, 0, 0x04)}));
}

TEST(InputFocusTest, ShiftCommandF3SendsAPlainF3AroundTheHeldModifiers) {
  FocusedRig rig;
  rig.host.held = {KM::shift | KM::command};
  rig.handler->activeModifiers = {KM::shift | KM::command};
  EXPECT_TRUE(rig.Local(KeyEventKind::down, 99, {KM::shift | KM::command}));
  rig.Tick();
  EXPECT_EQ(rig.link.Records(), (Records{{4, 1, 0, 0, 0x10},
                                         {4, 1, 0, 0, 0x5B},
                                         {4, 0, 0, 0, 0x72},
                                         {4, 1, 0, 0, 0x72},
                                         {4, 0, 0, 0, 0x10},
                                         {4, 0, 0, 0, 0x5B}}));
  EXPECT_EQ(rig.keyboard->Pipeline().PressedCount(), 0u);
}

TEST(InputFocusTest, HiddenSequencePostsOnceAndAPauseRestartsIt) {
  FocusedRig rig;
  const KeyModifiers ctlOpt{KM::control | KM::option};
  for (uint16_t k : {13, 46, 15, 40}) { // W M R K
    EXPECT_TRUE(rig.Local(KeyEventKind::down, k, ctlOpt));
    rig.executor.Advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(rig.host.notifications, (std::vector<std::string>{"QuorvaneToggleWatermark"}));
  EXPECT_TRUE(rig.link.Records().empty());
  for (uint16_t k : {4, 32}) // H U, then a 4 s pause
    rig.Local(KeyEventKind::down, k, ctlOpt);
  rig.executor.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(rig.Local(KeyEventKind::down, 2, ctlOpt) && rig.host.notifications.size() > 1);
  EXPECT_EQ(rig.host.notifications.size(), 1u);
  for (uint16_t k : {4, 32, 2})
    rig.Local(KeyEventKind::down, k, ctlOpt);
  EXPECT_EQ(rig.host.notifications.back(), "QuorvaneToggleDevOverlay");
}

TEST(InputFocusTest, CommandMInKioskFullScreenMinimises) {
  FocusedRig rig;
  rig.Local(KeyEventKind::down, 46, {KM::command}, "m"); // not in kiosk: an ordinary key
  rig.host.kioskWindows.insert(rig.view.windowId);
  rig.link.accepted.clear();
  rig.keyboard->Pipeline().ReleaseAll();
  rig.Tick();
  rig.link.accepted.clear();
  EXPECT_TRUE(rig.Local(KeyEventKind::down, 46, {KM::command}, "M"));
  rig.executor.RunPending();
  rig.Tick();
  EXPECT_EQ(rig.host.minimiseCalls, 1);
  EXPECT_EQ(rig.link.Records(), (Records{{4, 0, 0, 0, 0x11}, {4, 1, 0, 0, 0x11}}));
}

TEST(InputFocusTest, F2TogglesTheSettingsPanelEvenUnfocused) {
  InputRig rig;
  rig.host.key = 77;
  EXPECT_TRUE(rig.Local(KeyEventKind::down, 120));
  rig.executor.RunPending();
  EXPECT_TRUE(rig.host.panelVisible);
  rig.Local(KeyEventKind::down, 120);
  rig.executor.RunPending();
  EXPECT_FALSE(rig.host.panelVisible);
}

// The menu's accelerators typed into the focused stream run the menu's commands here, and no key
// reaches the machine; the session's commands only while connected.
TEST(InputFocusTest, MenuAcceleratorsActLocally) {
  using KM = KeyModifiers;
  struct Case {
    uint16_t code;
    uint32_t mods;
    bool connected;
    const char* command; // none: an ordinary key
  } cases[] = {
      {103, 0, true, "fullscreen"},                          // F11
      {103, 0, false, "fullscreen"},                         // full screen needs no session
      {119, KM::control | KM::option, true, "ctrl-alt-del"}, // Ctrl+Alt+End
      {2, KM::control | KM::shift, true, "disconnect"},      // Shift+Ctrl+D
      {2, KM::control | KM::shift, false, nullptr},
      {119, KM::control, true, nullptr},
      {103, KM::shift, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " mods " + std::to_string(c.mods));
    FocusedRig rig;
    rig.host.connected = c.connected;
    rig.link.accepted.clear();
    rig.Local(KeyEventKind::down, c.code, {c.mods});
    rig.executor.RunPending();
    rig.Tick();
    if (c.command) {
      EXPECT_EQ(rig.host.menuCommands, std::vector<std::string>{c.command});
      EXPECT_TRUE(rig.link.Records().empty()) << "the key went to the machine as well";
    } else {
      EXPECT_TRUE(rig.host.menuCommands.empty());
    }
  }
}

TEST(InputFocusTest, HostCursorTable) {
  using S = Stream::HostCursorShape;
  const std::pair<S, const char*> table[] = {
      {S::arrow, "default"},    {S::iBeam, "text"},           {S::wait, "default"},
      {S::cross, "crosshair"},  {S::sizeNWSE, "nwse-resize"}, {S::sizeNESW, "nesw-resize"},
      {S::sizeWE, "ew-resize"}, {S::sizeNS, "ns-resize"},     {S::sizeAll, "grab"},
      {S::no, "not-allowed"},   {S::hand, "pointer"},         {S::appStarting, "default"}};
  FocusedRig rig;
  for (const auto& [shape, name] : table) {
    SCOPED_TRACE(name);
    rig.handler->SetHostCursor(shape);
    EXPECT_EQ(rig.handler->HostCursor(), name);
    EXPECT_EQ(rig.view.cursor, name);
    EXPECT_EQ(rig.host.currentCursor, name);
  }
  rig.handler->SetHostCursor(S::sizeAll);
  rig.view.cursor = "untouched";
  rig.handler->SetHostCursor(S::sizeAll); // same shape twice: nothing
  EXPECT_EQ(rig.view.cursor, "untouched");
  rig.handler->FocusLost();
  EXPECT_EQ(rig.host.currentCursor, "default");
  rig.handler->FocusGained();
  EXPECT_EQ(rig.host.currentCursor, "grab");
}

TEST(InputFocusTest, FailedCaptureRunsThePermissionCheckAndKeysUseTheMonitor) {
  InputRig rig;
  rig.capture.failInstall = true;
  rig.handler->FocusGained();
  EXPECT_EQ(rig.permissions.failures, 1);
  EXPECT_TRUE(rig.Local(KeyEventKind::down, 53)); // Escape through the key monitor
  rig.Tick();
  EXPECT_EQ(rig.link.Records(), (Records{Key(0x1B, 0x01, 0, 0x04)}));
}

TEST(InputFocusTest, AFailedCaptureIsRetriedQuietlyWhileTheStreamHoldsTheKeyboard) {
  InputRig rig;
  rig.capture.failInstall = true; // another client holds the keyboard
  rig.handler->FocusGained();
  EXPECT_FALSE(rig.capture.Installed());
  rig.executor.Advance(std::chrono::seconds(6)); // two health checks, still refused
  EXPECT_EQ(rig.permissions.failures, 1);        // reported once, not at every retry
  rig.capture.failInstall = false;
  rig.executor.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(rig.capture.Installed());
  EXPECT_TRUE(rig.Captured(kSuper, true, Super())); // Super now reaches the machine
  rig.Tick();
  EXPECT_EQ(rig.link.Records(), (Records{Key(0x5B, 0x5B, 0, 0x02)}));
  // No retry once the stream no longer holds the keyboard.
  InputRig away;
  away.capture.failInstall = true;
  away.handler->FocusGained();
  away.host.key = 77;
  away.capture.failInstall = false;
  away.executor.Advance(std::chrono::seconds(3));
  EXPECT_FALSE(away.capture.Installed());
}

} // namespace
} // namespace Quorvane::Channels
