#pragma once
// The stream view's input on GTK 3 / X11: pointer, wheel, touchpad and pen samples from the
// view's GDK events (event compression off, and no motion left waiting in GDK's queue; XInput2
// devices), key events of its window, focus
// changes, and the keyboard capture (a keyboard grab on the stream window, so that Super and
// Alt+Tab reach the stream rather than the window manager). The key pipeline itself stays in the
// app; this only turns GDK's events into neutral samples.
//
// Threads: the GTK main thread only.

#include "platform/keyboard/KeyCapture.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;

namespace Quorvane::Platform {

struct PointerSample {
  enum class Kind : uint8_t { press, release, motion, scroll, proximityIn, proximityOut };
  Kind kind = Kind::motion;
  int button = 0;      // 0 left, 1 right, 2 middle, 3 back, 4 forward, then further buttons
  uint64_t window = 0; // the stream window (its X window id)
  double x = 0, y = 0; // in the view, points, origin top left
  double rootX = 0, rootY = 0;
  unsigned buttonMask = 0; // held buttons, same numbering, before this event
  // Scroll: line deltas for wheels (negative: away from the user), points for touchpads.
  double scrollDeltaY = 0;
  bool preciseScroll = false;
  bool scrollStop = false;
  // Pen.
  bool pen = false;
  bool eraser = false;
  double pressure = 0;
  double tiltX = 0, tiltY = 0; // -1..1
};

// GDK's button numbers (1 left, 2 middle, 3 right, 8 back, 9 forward) → ours.
int SystemButtonFromGdk(unsigned gdkButton);

class GdkStreamInput final : public KeyCapture {
public:
  explicit GdkStreamInput(GtkWidget* view);
  ~GdkStreamInput() override;
  GdkStreamInput(const GdkStreamInput&) = delete;
  GdkStreamInput& operator=(const GdkStreamInput&) = delete;

  std::function<void(const PointerSample&)> onPointer;
  // Key events while not captured (the app's key monitor); true consumes the event.
  std::function<bool(const CapturedKey&)> onKey;
  std::function<void(bool focused)> onFocus;

  uint64_t WindowId() const;
  double ScaleFactor() const;                         // device pixels per point
  void ViewSize(double& width, double& height) const; // points
  void SetCursor(const std::string& name); // a CSS cursor name ("default", "text", "grab")
  // What the keyboard holds now, per the display's keymap state.
  CapturedKey CurrentModifiers() const;

  // KeyCapture.
  bool Install(Handler handler) override;
  void Remove() override;
  bool Installed() const override { return installed_; }
  bool Enabled() const override { return installed_ && enabled_; }
  void Reenable() override;

  // Entry points of the signal handlers (public for the C callbacks).
  bool OnKeyEvent(GdkEvent* event);
  bool OnPointerEvent(GdkEvent* event);
  void OnFocusEvent(bool in);
  void OnGrabBroken();
  void OnGrabbedFocusChange(bool in);
  // A wheel button the X server made from a scroll valuator's motion (XInput2, at server time
  // `time`), which GDK drops for views that take smooth scrolling.
  void OnEmulatedWheel(uint32_t time, bool up);
  // A pointer motion the X server sent to window `xwindow`, as GDK reads it (before it is queued).
  void OnMotionRead(unsigned long xwindow);
  int XiOpcode() const { return xiOpcode_; }

private:
  bool Grab();
  bool KeyboardGrabbedHere() const; // by any window of this program
  void WatchToplevel();
  static int ReleaseHeldMotion(void* self);

  GtkWidget* view_;
  GtkWidget* toplevel_ = nullptr;
  bool filtering_ = false; // our X focus filter is installed
  int xiOpcode_ = -1;
  Handler captured_;
  bool installed_ = false;
  bool enabled_ = false;
  std::set<unsigned> keysDown_; // hardware keycodes, for repeat detection
  unsigned buttonsHeld_ = 0;
  // GDK's first smooth-scroll event after the pointer enters a window carries no delta (it has
  // no earlier valuator value to subtract), so a wheel's first notch there would be lost: its
  // direction is taken from the wheel button the server made from the same motion, whichever of
  // the two is seen first.
  struct WheelNotch {
    uint32_t time = 0;
    bool up = false;
  };
  struct WheelBaseline {
    uint32_t time = 0;
    PointerSample sample;
  };
  std::optional<WheelNotch> emulatedWheel_;
  std::optional<WheelBaseline> wheelBaseline_;
  unsigned motionRelease_ = 0; // the idle that queues an empty event behind a read motion
  unsigned long handlers_[8] = {};
  int handlerCount_ = 0;
  unsigned long viewHandlers_[8] = {};
  int viewHandlerCount_ = 0;
};

} // namespace Quorvane::Platform
