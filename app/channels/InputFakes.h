/*
 * Plain public fields stand behind the channel's interfaces: a test sets them, and the code under
 * test reads them through the getters. Calls that would act on the desktop only store their
 * argument, set a flag or add to a counter, which the test checks afterwards. Changing a field
 * notifies nobody, so the code under test sees it at its next question.
 */
#pragma once
// In-memory stand-ins for the input channel's neighbours, for tests and benchmarks.

#include "app/channels/InputSeams.h"
#include "platform/core/Clock.h"

#include <deque>
#include <map>
#include <set>

namespace Quorvane::Channels {

// Records every message it takes; answers with the scripted results first, then `fallback`.
class FakeInputLink final : public InputLink {
public:
  SendResult Send(std::vector<uint8_t> message) override;
  // Used up from the front, one per Send: with a single entry the first message gets it and the
  // second gets `fallback`.
  std::deque<SendResult> script;
  SendResult fallback = SendResult::queued;
  std::vector<std::vector<uint8_t>> accepted; // messages answered `queued`
  // Counts refused messages too, so it can be larger than the size of `accepted`.
  size_t attempts = 0;
  // Every record of every accepted message, in order.
  std::vector<QuorvaneInputEvent> Records() const;
};

class FakeInputView final : public InputView {
public:
  WindowId window() const override { return windowId; }
  double scaleFactor() const override { return scale; }
  Rect bounds() const override { return boundsPoints; }
  Rect videoRect() const override { return video; }
  bool inLiveResize() const override { return liveResize; }
  void setHostCursor(const std::string& name) override { cursor = name; }
  WindowId windowId = 1;
  double scale = 1;
  // Bounds and video start out equal, so the picture fills the view. They are independent: a test
  // that resizes the view sets both.
  Rect boundsPoints{0, 0, 1920, 1080};
  Rect video{0, 0, 1920, 1080};
  bool liveResize = false;
  std::string cursor = "default";
};

class FakeInputHost final : public InputHost {
public:
  bool inputSuspendedForJoin() const override { return joinCard; }
  bool localOverlayActive() const override { return overlay; }
  bool sessionConnected() const override { return connected; }
  bool appActive() const override { return active; }
  std::optional<WindowId> keyWindow() const override { return key; }
  bool windowVisible(WindowId w) const override { return visible.contains(w); }
  std::string windowIdentifier(WindowId w) const override;
  KeyModifiers currentModifiers() const override { return held; }
  void setCurrentCursor(const std::string& name) override { currentCursor = name; }
  // Kept per window and apart from `currentCursor`; setting one leaves the other alone.
  void setWindowCursor(WindowId w, const std::string& name) override { windowCursors[w] = name; }
  bool hasStreamManager() const override { return streamManager; }
  HudMode hudMode() const override { return hud; }
  void setHudMode(HudMode mode) override { hud = mode; }
  void copyDiagnostics() override { ++diagnosticsCopies; }
  void postNotification(const std::string& name) override { notifications.push_back(name); }
  bool appShellExists() const override { return shell; }
  bool settingsPanelVisible() const override { return panelVisible; }
  // Changes the same flag that settingsPanelVisible reads, so opening and closing can be followed
  // through the getter.
  void openSettingsPanel() override { panelVisible = true; }
  void closeSettingsPanel() override { panelVisible = false; }
  bool kioskFullscreen(WindowId w) const override { return kioskWindows.contains(w); }
  void minimiseAllKiosk() override { ++minimiseCalls; }

  // The defaults are a connected session in an active app with nothing in the way. `active` does
  // not follow `key`, so a test for an app in the background sets both as it needs.
  bool joinCard = false, overlay = false, connected = true, active = true;
  // Empty at first: no window has the keyboard until a test sets this, usually to the view's
  // `windowId`.
  std::optional<WindowId> key;
  // Also empty at first, so every window counts as hidden until its id is put in.
  std::set<WindowId> visible;
  std::map<WindowId, std::string> identifiers;
  KeyModifiers held;
  std::string currentCursor = "default";
  std::map<WindowId, std::string> windowCursors;
  bool streamManager = true;
  HudMode hud = HudMode::off;
  int diagnosticsCopies = 0;
  std::vector<std::string> notifications;
  bool shell = true, panelVisible = false;
  std::set<WindowId> kioskWindows;
  int minimiseCalls = 0;
};

} // namespace Quorvane::Channels
