#pragma once
// The application's windows as the stream window code sees them: found by tag each time, never
// kept by pointer. GtkWindowSystem is the GTK 3 form (tags are window names, native full screen
// and miniaturised come from window-state events, key means active); FakeWindowSystem the
// in-memory one.
//
// Threads: main thread only.

#include "platform/screen/ScreenProvider.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Windows {

using WindowRef = uint64_t; // 0: no window

inline constexpr const char* kStreamSurfaceTag = "quorvane.stream.surface";
inline constexpr const char* kStreamHeadTag = "quorvane.stream.head";

struct HeadWindowSpec {
  uint8_t monitorId = 0;
  std::string title;
  Platform::Screen screen; // the window covers its frame
  int screenIndex = 0;     // in the platform's screen list
};

class WindowSystem {
public:
  virtual ~WindowSystem() = default;
  // The application's windows in its window-list order.
  virtual std::vector<WindowRef> Windows() = 0;
  virtual std::string Tag(WindowRef window) = 0;
  virtual std::optional<WindowRef> KeyWindow() = 0;
  virtual bool Visible(WindowRef window) = 0;
  virtual bool Miniaturised(WindowRef window) = 0;
  virtual bool NativeFullscreen(WindowRef window) = 0;
  // Takes the window out of the platform's own full screen.
  virtual void LeaveNativeFullscreen(WindowRef window) = 0;
  virtual std::optional<Platform::Screen> ScreenOf(WindowRef window) = 0;
  virtual int ScreenIndexOf(WindowRef window) = 0; // -1 when unknown
  virtual double ScaleOf(WindowRef window) = 0;
  virtual Platform::Rect ContentFrame(WindowRef window) = 0; // logical pixels
  virtual void SetFrame(WindowRef window, const Platform::Rect& frame) = 0;
  virtual void OrderFront(WindowRef window) = 0;
  virtual void OrderOut(WindowRef window) = 0;
  virtual void MakeKey(WindowRef window) = 0;
  virtual void Miniaturise(WindowRef window) = 0;
  virtual void Deminiaturise(WindowRef window) = 0;
  // Closes without asking the close handler.
  virtual void Close(WindowRef window) = 0;
  // A window tagged "quorvane.stream.head" over the screen, black, holding the monitor's stream
  // view, a placeholder slot and an overlay slot; not shown yet.
  virtual WindowRef CreateHeadWindow(const HeadWindowSpec& spec) = 0;
  virtual void RemovePlaceholder(WindowRef window) = 0;
  // The drawable of the window's stream view, pixels; none without a view.
  virtual std::optional<std::pair<double, double>> HeadDrawable(WindowRef window) = 0;
  // Kiosk presentation on: without its own menu bar, undecorated, kept above, full screen on the
  // screen with that frame (where the window is, when no screen has it); the bar goes first, so
  // the full-screen size reaches the view whole. Off: menu bar, decorated, normal level, not full
  // screen.
  virtual void SetKioskPresentation(WindowRef window, bool on,
                                    const Platform::Rect& screenFrame) = 0;
  // Runs `done` once the window's content has the frame's size (the window manager resizes
  // later than asked on X11), or after a second at the latest; at once when it has it already.
  // Dropped, never run, when the window goes first.
  virtual void WhenSized(WindowRef window, const Platform::Rect& frame,
                         std::function<void()> done) = 0;
  // Runs `done` once the window is mapped and the window manager has it on the screen of that
  // frame (an X window manager maps and places a new window well after it was shown), or after
  // a second and a half at the latest; at once when it is there already. A later wait on the
  // window replaces this one. Dropped, never run, when the window goes first.
  virtual void WhenPlaced(WindowRef window, const Platform::Rect& screenFrame,
                          std::function<void()> done) = 0;

  // Set by the stream window code: the user asked to close a window (closing by close() does
  // not call it); a window left the platform's own full screen.
  // Answers whether the window may go: a per-monitor window stays, since the session draws into
  // it until the quit path (which may refuse, as in kiosk) closes it itself.
  std::function<bool(WindowRef)> onUserClose;
  std::function<void(WindowRef)> onNativeFullscreenExit;
  // A window went down to an icon (true) or came back (false), whoever did it.
  std::function<void(WindowRef, bool)> onMiniaturisedChanged;

  // First window in list order whose tag equals the given one.
  std::optional<WindowRef> FindTagged(const std::string& wanted) {
    for (WindowRef w : Windows())
      if (Tag(w) == wanted)
        return w;
    return std::nullopt;
  }
};

} // namespace Quorvane::Windows
