/*
 * Wires an input handler to fakes so that a test can drive it from one thread. Keys enter through
 * Captured or Local, and pointer events are built with At; what the handler sends collects in
 * `link`, and its log lines in `log`. Batched work waits until Tick moves the executor on.
 */
#pragma once
// One input handler on fakes: view, link, host, capture, an executor on a fake clock, a real us
// keymap.

#include "app/channels/InputHandler.h"
#include "app/channels/ShortcutPermissions.h"
#include "app/channels/testing/FakeInputHost.h"
#include "app/channels/testing/FakeInputLink.h"
#include "app/channels/testing/FakeInputView.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/keyboard/testing/FakeKeyCapture.h"

#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Channels::Testing {

// Counts reported failures instead of passing them on, so a test can check that the handler
// noticed one.
class RecordingPermissions final : public PermissionCheck {
public:
  RecordingPermissions() : PermissionCheck(WithService()) {}
  void ReportEventTapFailure() override { ++failures; }
  int failures = 0;

private:
  // The base needs its collaborators; this fake answers before the base would ask any of them.
  static Environment WithService() {
    struct NoAlerts final : AlertPresenter {
      void Show(const AlertSpec&, std::function<void(int)>) override {}
    };
    // The environment carries plain pointers, so these are static: they must outlive the base that
    // receives them. All instances share the two.
    static X11PermissionService service;
    static NoAlerts alerts;
    Environment env{.service = &service,
                    .alerts = &alerts,
                    .post = [](std::function<void()>) {},
                    .log = [](std::string_view) {}};
    return env;
  }
};

// The handler gets pointers to the members below, so a rig must not be copied or moved.
struct InputRig {
  explicit InputRig(const char* layout = "us", const char* model = "pc104") {
    Platform::KeymapNames names;
    names.layout = layout;
    names.model = model;
    xkb = Platform::XkbKeyboardLayout::FromNames(names);
    keyboard = std::make_unique<KeyboardModule>(
        *xkb, false, [this](std::string_view l) { log.emplace_back(l); });
    // The handler's window starts out as the key window, visible and identified as the stream
    // surface; a test takes one of these away to reach another path.
    host.key = view.windowId;
    host.visible.insert(view.windowId);
    host.identifiers[view.windowId] = "quorvane.stream.surface";
    InputHandler::Environment env{.view = &view,
                                  .linkIfAny = linkOwner,
                                  .host = &host,
                                  .capture = &capture,
                                  .permissions = &permissions,
                                  .clock = &clock,
                                  .executor = &executor,
                                  .log = [this](std::string_view l) { log.emplace_back(l); }};
    handler = std::make_unique<InputHandler>(std::move(env), *keyboard);
  }

  PointerEvent At(PointerKind kind, double x, double y, int button = 0) const {
    PointerEvent e;
    e.kind = kind;
    e.button = button;
    e.window = view.windowId;
    e.x = x;
    e.y = y;
    return e;
  }
  void Tick() { executor.Advance(std::chrono::milliseconds(9)); } // one batch interval, just past
  // The whole line must match, not just a part.
  bool Logged(const std::string& line) const {
    for (const auto& l : log)
      if (l == line)
        return true;
    return false;
  }
  // Key through the capture (as the X11 grab delivers it), by evdev code.
  bool Captured(uint32_t evdev, bool down, Platform::CapturedKey mods = {}) {
    // The code and direction are overwritten, so `mods` only needs its other fields set by the
    // caller.
    mods.evdevCode = evdev;
    mods.down = down;
    return capture.Deliver(mods);
  }
  bool Local(KeyEventKind kind, uint16_t code, KeyModifiers mods = {}, std::string chars = {}) {
    KeyEvent e;
    e.kind = kind;
    e.keyCode = code;
    e.modifiers = mods;
    // Follows the host's key window, so a test can send a key to another window by changing
    // `host.key`; with none set the event carries window 0.
    e.window = host.key.value_or(0);
    e.charactersIgnoringModifiers = std::move(chars);
    return handler->HandleLocalKeyEvent(e);
  }

  // Members are built in this order and destroyed in reverse: `executor` needs `clock`, `link`
  // refers into `linkOwner`, and `handler` goes before the keyboard and fakes it uses.
  Platform::FakeClock clock;
  Platform::ManualExecutor executor{clock}; // the handler's timers and posted tasks
  FakeInputView view;
  std::shared_ptr<FakeInputLink> linkOwner = std::make_shared<FakeInputLink>();
  FakeInputLink& link = *linkOwner; // the session link the handler was handed
  FakeInputHost host;
  Platform::FakeKeyCapture capture;
  RecordingPermissions permissions;
  std::vector<std::string> log;
  std::unique_ptr<Platform::XkbKeyboardLayout> xkb;
  std::unique_ptr<KeyboardModule> keyboard;
  std::unique_ptr<InputHandler> handler;
};

} // namespace Quorvane::Channels::Testing
