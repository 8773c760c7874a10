#pragma once
// Turns what the user does to the stream view (mouse, touchpad, wheel, pen) and what the keyboard
// side produces into 8-byte input records, queues them and sends them to the machine in batches
// of at most 32, one input message each. It also owns the keyboard capture, the focus tracking,
// the app's in-stream shortcuts and the machine's cursor shape (InputHandlerKeys.cpp).
//
// Timing: releases, pen records and a full batch go at once; other records go in batches at most
// one per 1/120 s. A record that finds nothing sent within the last 1/120 s leaves as soon as the
// work that queued it is done; what comes within the 1/120 s after a batch went waits for its end.
//
// Delivery: a batch the link refuses because its queue is full is kept and sent first at the next
// flush, so no release is lost to back-pressure; a batch refused because the session is not (or
// no longer) there is dropped with a log line, since the machine's input state went with it.
//
// Threads: main thread only. Timers run on the injected executor, time comes from the Clock.

#include "app/channels/InputSeams.h"
#include "app/channels/KeyboardModule.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/keyboard/KeyCapture.h"

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane::Channels {

class PermissionCheck;

enum class PointerKind : uint8_t {
  press,
  release,
  move,
  drag,
  scroll,
  tabletPoint,
  tabletProximity
};
enum class TabletSubtype : uint8_t { none = 0, point = 1, proximity = 2 };

// One pointer event of an app window, as the window system adapter hands it over.
struct PointerEvent {
  PointerKind kind = PointerKind::move;
  int button = 0; // 0 left, 1 right, 2 middle, 3 and up the further buttons
  WindowId window = 0;
  bool windowInLiveResize = false;
  double x = 0, y = 0;             // in the stream view, points, origin top left
  double globalX = 0, globalY = 0; // on the desktop, points, origin top left
  TabletSubtype subtype = TabletSubtype::none;
  // Scroll: the vertical delta; precise deltas in points (touchpads), line deltas in lines.
  double scrollDeltaY = 0;
  bool preciseScroll = false;
  bool scrollEnded = false; // the gesture's (or its momentum's) ended phase
  // Pen.
  double pressure = 0;
  double tiltX = 0, tiltY = 0; // -1..1
  bool enteringProximity = false;
  bool eraser = false;
  unsigned buttonMask = 0; // bit n: button n held
};

class InputHandler {
public:
  struct Environment {
    Platform::Required<InputView*> view; // the stream view (SetView moves it to another)
    // The session link's input sender, held weakly; none (or expired) until the session controller
    // hands one over (AttachLink): input is dropped meanwhile.
    std::weak_ptr<Stream::LinkInputSender> linkIfAny;
    Platform::Required<InputHost*> host;
    Platform::Required<Platform::KeyCapture*> capture;
    Platform::Required<PermissionCheck*> permissions; // runs when the capture cannot be made
    Platform::Required<Platform::Clock*> clock;
    // The batch, detach and health timers, and the shortcut actions as posted tasks.
    Platform::Required<Platform::MainExecutor*> executor;
    Platform::Required<LogSink> log;
  };

  struct MultiMonitor {
    std::vector<MonitorWindow> windows;
    std::vector<Stream::QuorvaneMonitorDesc> monitors;
    int32_t bbLeft = 0, bbTop = 0, bbWidth = 1, bbHeight = 1;
  };

  struct HiddenSequence {
    std::vector<uint16_t> keys;
    std::string name;
    size_t idx = 0;
    std::optional<std::chrono::steady_clock::time_point> last;
  };

  InputHandler(Environment env, KeyboardModule& keyboard);
  ~InputHandler();
  InputHandler(const InputHandler&) = delete;
  InputHandler& operator=(const InputHandler&) = delete;

  // ---- Pointer (the stream view's and the app-local monitor's entry points). ----
  void ViewMouseDown(const PointerEvent& e);
  void ViewScrollWheel(const PointerEvent& e);
  void LocalMouseEvent(const PointerEvent& e); // never consumes
  void SetMultiMonitor(std::vector<MonitorWindow> windows,
                       std::vector<Stream::QuorvaneMonitorDesc> monitors);
  void ClearMultiMonitor();
  const std::optional<MultiMonitor>& GetMultiMonitor() const { return multiMonitor_; }
  void SetView(InputView* view) { view_ = view; }

  // ---- Queue. ----
  void AppendEvent(const QuorvaneInputEvent& e);
  void FlushEvents();
  void ReleaseHeldButtons();
  void EnqueueKeyRecords(const std::vector<QuorvaneInputEvent>& records);
  size_t PendingCount() const { return pending_.size(); }
  size_t HeldBatches() const { return held_.size(); }

  // ---- Keyboard capture and focus. ----
  // A key seen by the capture: the capture's own keys go to the pipeline, the rest take the
  // key-monitor path. True: swallowed.
  bool HandleCapturedKey(const Platform::CapturedKey& key);
  // A key of the stream window while not captured: the key-monitor path. True: consumed.
  bool HandleMonitorKey(const Platform::CapturedKey& key);
  bool HandleTapEvent(const KeyEvent& e);      // true: swallowed
  bool HandleLocalKeyEvent(const KeyEvent& e); // true: consumed
  // A stream window's focus-in and focus-out (0: the one stream view). The stream holds the focus
  // while any of its windows does: with a window per screen the window manager hands the focus
  // from one to another, and the one losing it may say so after the next one has it.
  void FocusGained(WindowId window = 0);
  void FocusLost(WindowId window = 0);
  // The session controller calls this when the join gate or the connection state changes: the
  // capture follows whether the stream may hold the keyboard.
  void RefreshCapture();
  void CheckHookHealth();
  void ReconcileModifiers();
  bool KeyboardFocusTest() const;
  void SetHostCursor(Stream::HostCursorShape shape);
  const std::string& HostCursor() const { return hostCursor_; }
  bool CaptureInstalled() const;

  // ---- Fields the session controller sets. ----
  // The session controller hands over each link's input sender as the link becomes the session's
  // (an empty one when it stops being so). Held weakly: the controller lets go of it as the link
  // ends, so input never reaches a link that has ended.
  void AttachLink(std::weak_ptr<Stream::LinkInputSender> link) { link_ = std::move(link); }
  bool invertScroll = false;
  bool hudVisible = false;
  // Whether a text field on the machine holds the keyboard focus (its HOST_TEXT_FOCUS notice).
  bool hostTextFocus = false;
  KeyModifiers activeModifiers;
  bool HasFocus() const { return !focused_.empty(); }
  int HookCallCount() const { return hookCallCount_; }

  static constexpr size_t maxBatchSize = 32;
  // Refused-for-full batches kept beyond this many are dropped oldest first (a link that stays
  // full this long has stalled; the machine's state is resynchronised by its releases).
  static constexpr size_t maxHeldBatches = 256;

private:
  void Log(const std::string& line) const;
  // Debug builds check that every entry point runs on the thread that made the handler.
  void CheckThread() const;
  bool InsideStream(const PointerEvent& e) const;
  void HandlePointer(const PointerEvent& e);
  std::optional<std::pair<uint16_t, uint16_t>> MapPosition(const PointerEvent& e) const;
  std::optional<std::pair<uint16_t, uint16_t>> MapSingleView(const PointerEvent& e) const;
  std::optional<std::pair<uint16_t, uint16_t>> MapMultiMonitor(const PointerEvent& e) const;
  void Scroll(const PointerEvent& e);
  void Pen(const PointerEvent& e);
  void QueueButton(int button, bool press);
  bool SendBatch(Stream::LinkInputSender& link, std::vector<QuorvaneInputEvent>& batch);

  void InstallCapture(bool retry = false);
  void RemoveCapture(bool releaseKeys);
  bool CaptureTakes(const KeyEvent& e) const;
  std::optional<KeyEvent> ToKeyEvent(const Platform::CapturedKey& key) const;
  bool MayCapture() const;
  void DelayedDetach();
  bool MinimiseShortcut(const KeyEvent& e);
  bool HiddenSequences(const KeyEvent& e);
  bool F3Shortcuts(const KeyEvent& e);
  bool MenuAccelerators(const KeyEvent& e);
  void PlainF3();
  bool IsStreamWindow(WindowId w) const;

  InputView* view_;
  std::weak_ptr<Stream::LinkInputSender> link_;
  InputHost& host_;
  Platform::KeyCapture& capture_;
  PermissionCheck& permissions_;
  Platform::Clock& clock_;
  Platform::MainExecutor& executor_;
  LogSink log_;
  KeyboardModule& keyboard_;

  std::optional<MultiMonitor> multiMonitor_;
  std::vector<QuorvaneInputEvent> pending_;
  std::deque<std::vector<QuorvaneInputEvent>> held_; // refused for a full queue, oldest first
  // The send of a batch that found the link idle, or the end of the interval after a batch went.
  Platform::TimerHandle batchTimer_;
  bool batchIntervalRunning_ = false;
  uint8_t currentButtons_ = 0;
  std::set<int> forwardedButtons_;
  std::set<int> penContacts_; // forwarded presses that went to the machine as pen contact
  uint16_t lastMouseX_ = 0, lastMouseY_ = 0;
  bool penInRange_ = false;
  bool penIsEraser_ = false;
  std::optional<std::pair<int16_t, int16_t>> lastPenTilt_;
  double scrollAccumY_ = 0;

  std::set<WindowId> focused_; // the stream windows whose focus-in came last
  Platform::TimerHandle detachTimer_;
  int hookCallCount_ = 0;
  int grabRetakes_ = 0; // broken grabs taken back since the grab was taken
  Platform::TimerHandle healthCheckTimer_, modifierReconcileTimer_;
  std::string hostCursor_ = "default";
  std::vector<HiddenSequence> hiddenSequences_;
  std::thread::id owner_ = std::this_thread::get_id();
};

} // namespace Quorvane::Channels
