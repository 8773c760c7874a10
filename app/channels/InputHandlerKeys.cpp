// The keyboard front end of InputHandler: capture, focus, the app's in-stream shortcuts, the
// hidden key sequences and the machine's cursor shape.
//
// The stream takes keys only while it holds the keyboard (no join card, a stream window key or
// visible, no other app window key) and the session is connected; otherwise keys stay with the
// app, so Escape and Super work in other windows and reach the reconnect overlay. Re-establishing
// the capture (the idle reinstall) never releases keys; only a detach, a disconnect or the end do.

#include "app/channels/InputHandler.h"
#include "app/channels/ShortcutPermissions.h"

#include <algorithm>
#include <cctype>

namespace Quorvane::Channels {

namespace {

constexpr auto kDetachDelay = std::chrono::milliseconds(100);
constexpr auto kSequenceGap = std::chrono::seconds(3);

constexpr uint16_t kF2 = 120, kF3 = 99, kF11 = 103, kEnd = 119, kD = 2;

KeyModifiers ShortcutMods(KeyModifiers m) {
  return {m.rawValue & kShortcutModifiers};
}

std::optional<uint16_t> CapturedKeyCode(const Platform::CapturedKey& k) {
  return EvdevToKeyCode(k.evdevCode);
}

KeyModifiers CapturedModifiers(const Platform::CapturedKey& k) {
  KeyModifiers m;
  if (k.shift)
    m.rawValue |= KeyModifiers::shift;
  if (k.control)
    m.rawValue |= KeyModifiers::control;
  if (k.alt)
    m.rawValue |= KeyModifiers::option;
  if (k.super)
    m.rawValue |= KeyModifiers::command;
  if (k.capsLock)
    m.rawValue |= KeyModifiers::capsLock;
  return m;
}

const char* CursorName(Stream::HostCursorShape shape) {
  using S = Stream::HostCursorShape;
  switch (shape) {
  case S::iBeam:
    return "text";
  case S::cross:
    return "crosshair";
  case S::sizeNWSE:
    return "nwse-resize";
  case S::sizeNESW:
    return "nesw-resize";
  case S::sizeWE:
    return "ew-resize";
  case S::sizeNS:
    return "ns-resize";
  case S::sizeAll:
    return "grab";
  case S::no:
    return "not-allowed";
  case S::hand:
    return "pointer";
  case S::arrow:
  case S::wait:
  case S::appStarting:
    break;
  }
  return "default";
}

} // namespace

bool InputHandler::CaptureInstalled() const {
  return capture_.Installed();
}

bool InputHandler::IsStreamWindow(WindowId w) const {
  if (multiMonitor_) {
    const auto& ws = multiMonitor_->windows;
    return std::any_of(ws.begin(), ws.end(), [&](const MonitorWindow& m) { return m.id == w; });
  }
  return view_ && view_->Window() != 0 && view_->Window() == w;
}

bool InputHandler::KeyboardFocusTest() const {
  if (!host_.AppActive() || host_.InputSuspendedForJoin())
    return false;
  auto key = host_.KeyWindow();
  if (key && !IsStreamWindow(*key))
    return false;
  if (multiMonitor_) {
    for (const auto& w : multiMonitor_->windows)
      if (key == w.id || host_.WindowVisible(w.id))
        return true;
    return false;
  }
  if (!view_ || view_->Window() == 0)
    return false;
  return key == view_->Window() || host_.WindowVisible(view_->Window());
}

bool InputHandler::MayCapture() const {
  return !focused_.empty() && host_.SessionConnected() && KeyboardFocusTest();
}

// ---- Capture ----

void InputHandler::InstallCapture(bool retry) {
  if (capture_.Installed())
    return;
  bool ok =
      capture_.Install([this](const Platform::CapturedKey& key) { return HandleCapturedKey(key); });
  if (!ok) {
    // A retry that fails again says nothing new: the first failure was reported.
    if (!retry)
      permissions_.ReportEventTapFailure();
    return;
  }
  hookCallCount_ = 0;
  Log("[InputHandler] keyboard grabbed on the stream window for system keys");
}

void InputHandler::RemoveCapture(bool releaseKeys) {
  if (!capture_.Installed())
    return;
  capture_.Remove();
  if (releaseKeys) {
    keyboard_.Pipeline().ReleaseAll();
    activeModifiers = {};
    FlushEvents();
  }
  Log("[InputHandler] keyboard grab released (keys=" + std::to_string(hookCallCount_) +
      (grabRetakes_ ? ", taken back " + std::to_string(grabRetakes_) + " times" : std::string()) +
      ")");
  grabRetakes_ = 0;
}

void InputHandler::RefreshCapture() {
  CheckThread();
  bool may = MayCapture();
  if (may && !CaptureInstalled())
    InstallCapture();
  else if (!may && CaptureInstalled())
    RemoveCapture(true);
}

bool InputHandler::CaptureTakes(const KeyEvent& e) const {
  switch (e.keyCode) {
  case 53:
  case 54:
  case 55:
  case 72:
  case 73:
  case 74:
  case 105:
    return true;
  case 48:
    return e.modifiers.Any(KeyModifiers::option);
  default:
    return false;
  }
}

std::optional<KeyEvent> InputHandler::ToKeyEvent(const Platform::CapturedKey& key) const {
  auto code = CapturedKeyCode(key);
  if (!code)
    return std::nullopt;
  KeyEvent e;
  e.keyCode = *code;
  e.modifiers = CapturedModifiers(key);
  e.isRepeat = key.repeat;
  e.window = key.window ? key.window : host_.KeyWindow().value_or(0);
  e.charactersIgnoringModifiers = key.text;
  if (isModifierKey(*code)) {
    // Caps Lock changes its lock once per press; its release and its repeats change nothing.
    if (*code == 57 && (!key.down || key.repeat))
      return std::nullopt;
    // A held modifier key repeats on X11; the flags do not change, so nothing is sent.
    e.kind = KeyEventKind::flagsChanged;
  } else {
    e.kind = key.down ? KeyEventKind::down : KeyEventKind::up;
  }
  return e;
}

bool InputHandler::HandleCapturedKey(const Platform::CapturedKey& key) {
  auto e = ToKeyEvent(key);
  if (!e) {
    ++hookCallCount_;
    // Keys of no use to the machine stay with the desktop; a Caps Lock release is the machine's.
    return CapturedKeyCode(key).has_value();
  }
  if (HandleTapEvent(*e))
    return true;
  return HandleLocalKeyEvent(*e);
}

bool InputHandler::HandleMonitorKey(const Platform::CapturedKey& key) {
  auto e = ToKeyEvent(key);
  if (!e)
    return CapturedKeyCode(key).has_value() && KeyboardFocusTest() && host_.SessionConnected();
  return HandleLocalKeyEvent(*e);
}

bool InputHandler::HandleTapEvent(const KeyEvent& e) {
  CheckThread();
  ++hookCallCount_;
  if (focused_.empty() || !host_.SessionConnected() || !KeyboardFocusTest())
    return false;
  if (capture_.Installed() && !capture_.Enabled())
    capture_.Reenable();
  if (!CaptureTakes(e))
    return false;
  bool down = e.kind == KeyEventKind::flagsChanged ? modifierKeyIsDown(e.keyCode, e.modifiers)
                                                   : e.kind == KeyEventKind::down;
  keyboard_.Pipeline().Handle(e.keyCode, e.modifiers, down, false);
  return true;
}

void InputHandler::CheckHookHealth() {
  if (!CaptureInstalled()) {
    // An X keyboard grab fails while another client holds the keyboard, as a window manager's
    // switcher may when it hands the focus over before letting go: try again while the stream
    // holds the keyboard, so Super and Alt+Tab do not stay with the desktop for the session.
    if (MayCapture())
      InstallCapture(true);
    return;
  }
  // A keyboard grab does not wear out while no key comes, so a quiet keyboard is left alone; only
  // a grab another client broke is taken back. Told the first time only: a desktop that keeps
  // taking the keyboard would otherwise write the same line every few seconds.
  if (focused_.empty() || capture_.Enabled())
    return;
  capture_.Reenable();
  if (capture_.Enabled() && ++grabRetakes_ == 1)
    Log("[InputHandler] keyboard grab broken by another client, taken back");
}

void InputHandler::ReconcileModifiers() {
  keyboard_.Pipeline().Reconcile(host_.CurrentModifiers());
}

// ---- Focus ----

void InputHandler::FocusGained(WindowId window) {
  CheckThread();
  bool was = !focused_.empty();
  focused_.insert(window);
  if (!KeyboardFocusTest()) {
    // Another app window took the keyboard: what the stream holds is let go after the delay,
    // as on a focus loss, unless the stream takes it back first.
    if (!detachTimer_.Active() &&
        (CaptureInstalled() || keyboard_.Pipeline().PressedCount() || !forwardedButtons_.empty()))
      detachTimer_ = executor_.PostAfter(kDetachDelay, [this] { DelayedDetach(); });
    return;
  }
  detachTimer_.Cancel();
  if (!was)
    Log("[InputHandler] Focus GAINED, taking the keyboard grab");
  RefreshCapture();
  if (!was)
    host_.SetCurrentCursor(hostCursor_);
}

void InputHandler::FocusLost(WindowId window) {
  CheckThread();
  // Bounded by the stream windows that exist; a window that went without its focus-out is
  // dropped when any focus-out comes.
  std::erase_if(focused_, [&](WindowId w) { return w == window || !IsStreamWindow(w); });
  if (!focused_.empty()) {
    Log("[InputHandler] Focus moved to another stream window, keeping the keyboard grab");
    return;
  }
  Log("[InputHandler] Focus LOST, starting delayed detach timer (100.0ms)");
  host_.SetCurrentCursor("default");
  detachTimer_ = executor_.PostAfter(kDetachDelay, [this] { DelayedDetach(); });
}

void InputHandler::DelayedDetach() {
  detachTimer_.Cancel();
  if (!focused_.empty() && KeyboardFocusTest())
    return;
  Log("[InputHandler] Delayed detach — releasing all keys and the keyboard grab");
  keyboard_.Pipeline().ReleaseAll();
  activeModifiers = {};
  FlushEvents();
  ReleaseHeldButtons();
  RemoveCapture(true);
}

// ---- Key monitor ----

bool InputHandler::HandleLocalKeyEvent(const KeyEvent& e) {
  CheckThread();
  bool down = e.kind == KeyEventKind::down;
  if (down && e.keyCode == kF2 && ShortcutMods(e.modifiers).empty()) {
    auto toggle = [this] {
      if (!host_.AppShellExists())
        return;
      if (host_.SettingsPanelVisible())
        host_.CloseSettingsPanel();
      else
        host_.OpenSettingsPanel();
    };
    executor_.Post(toggle);
    return true;
  }
  if (down && MenuAccelerators(e))
    return true;
  if (!KeyboardFocusTest() || !host_.SessionConnected()) {
    if (down)
      Log("[InputHandler] keyDown dropped — stream view not focused");
    return false;
  }
  if ((e.keyCode == 55 || e.keyCode == 54 || e.keyCode == 53 || e.keyCode == 105) &&
      capture_.Enabled())
    return true;
  if (down && (MinimiseShortcut(e) || HiddenSequences(e) || F3Shortcuts(e)))
    return true;
  activeModifiers = ShortcutMods(e.modifiers);
  keyboard_.Handle(e);
  return true;
}

// The stream menu's accelerators: the stream view would hand these keys to the machine before
// GTK's accelerators see them, so the menu's own commands are run from here. Full screen works
// with or without a session; the session's commands only while connected (the menu greys them
// otherwise, and then the key goes where an ordinary key goes).
bool InputHandler::MenuAccelerators(const KeyEvent& e) {
  const KeyModifiers mods = ShortcutMods(e.modifiers);
  const char* action = nullptr;
  if (e.keyCode == kF11 && mods.empty())
    action = "fullscreen";
  else if (e.keyCode == kEnd && mods == KeyModifiers{KeyModifiers::control | KeyModifiers::option})
    action = "ctrl-alt-del";
  else if (e.keyCode == kD && mods == KeyModifiers{KeyModifiers::control | KeyModifiers::shift})
    action = "disconnect";
  if (!action || (std::string_view(action) != "fullscreen" && !host_.SessionConnected()))
    return false;
  executor_.Post([this, command = std::string(action)] { host_.RunMenuCommand(command); });
  return true;
}

bool InputHandler::MinimiseShortcut(const KeyEvent& e) {
  if (ShortcutMods(e.modifiers) != KeyModifiers{KeyModifiers::command})
    return false;
  std::string chars = e.charactersIgnoringModifiers;
  std::transform(chars.begin(), chars.end(), chars.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (chars != "m" || !host_.KioskFullscreen(e.window))
    return false;
  std::string id = host_.WindowIdentifier(e.window);
  if (id != "quorvane.stream.surface" && id != "quorvane.stream.head")
    return false;
  AppendEvent({InputRecordType::key, 0, 0, 0, 0x11});
  AppendEvent({InputRecordType::key, 1, 0, 0, 0x11});
  auto minimise = [this] { host_.MinimiseAllKiosk(); };
  executor_.Post(minimise);
  return true;
}

bool InputHandler::HiddenSequences(const KeyEvent& e) {
  if (!e.modifiers.Has(KeyModifiers::control | KeyModifiers::option)) {
    for (auto& s : hiddenSequences_)
      s.idx = 0;
    return false;
  }
  auto now = clock_.MonotonicNow();
  bool consumed = false;
  for (auto& s : hiddenSequences_) {
    if (!s.last || now - *s.last > kSequenceGap)
      s.idx = 0;
    if (e.keyCode != s.keys[s.idx]) {
      s.idx = 0;
      continue;
    }
    consumed = true;
    s.last = now;
    if (++s.idx < s.keys.size())
      continue;
    s.idx = 0;
    keyboard_.Pipeline().ReleaseAll();
    activeModifiers = {};
    FlushEvents();
    host_.PostNotification(s.name);
  }
  return consumed;
}

bool InputHandler::F3Shortcuts(const KeyEvent& e) {
  if (e.keyCode != kF3 || !host_.HasStreamManager())
    return false;
  KeyModifiers m = ShortcutMods(e.modifiers);
  if (m.empty()) {
    auto toggle = [this] {
      host_.SetHudMode(host_.GetHudMode() == HudMode::off ? HudMode::simple : HudMode::off);
    };
    executor_.Post(toggle);
    return true;
  }
  if (m == KeyModifiers{KeyModifiers::shift | KeyModifiers::command}) {
    PlainF3();
    return true;
  }
  if (m == KeyModifiers{KeyModifiers::command} && hudVisible) {
    auto copy = [this] { host_.CopyDiagnostics(); };
    executor_.Post(copy);
    return true;
  }
  return false;
}

void InputHandler::PlainF3() {
  struct Mod {
    uint32_t bit;
    uint16_t vk;
  };
  constexpr Mod mods[] = {{KeyModifiers::shift, 0x10},
                          {KeyModifiers::control, 0x11},
                          {KeyModifiers::option, 0x12},
                          {KeyModifiers::command, 0x5B}};
  std::vector<Mod> released;
  for (const Mod& m : mods) {
    if (activeModifiers.Any(m.bit)) {
      AppendEvent({InputRecordType::key, 1, 0, 0, m.vk});
      released.push_back(m);
    }
  }
  AppendEvent({InputRecordType::key, 0, 0, 0, 0x72});
  AppendEvent({InputRecordType::key, 1, 0, 0, 0x72});
  KeyModifiers heldNow = host_.CurrentModifiers();
  for (const Mod& m : released)
    if (heldNow.Any(m.bit))
      AppendEvent({InputRecordType::key, 0, 0, 0, m.vk});
}

// ---- Cursor ----

void InputHandler::SetHostCursor(Stream::HostCursorShape shape) {
  CheckThread();
  std::string name = CursorName(shape);
  if (name == hostCursor_)
    return;
  hostCursor_ = name;
  if (view_)
    view_->SetHostCursor(name);
  if (multiMonitor_)
    for (const auto& w : multiMonitor_->windows)
      host_.SetWindowCursor(w.id, name);
  if (!focused_.empty())
    host_.SetCurrentCursor(name);
}

} // namespace Quorvane::Channels
