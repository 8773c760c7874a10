#pragma once
// The window system on GTK 3. Tags are widget names; the platform's own full screen and
// miniaturised come from window-state events; the key window is the active one. Windows made
// elsewhere (the app's stream window) are seen through the toplevel list and get a reference the
// first time they are seen; references follow first sight, which is the list order.
//
// Head windows hold a GtkOverlay: the monitor's stream view (from the view factory) at the
// bottom, the placeholder, then a pass-through overlay slot that later views fill, then the
// overlay factory's widget.
//
// A window's screen is the one of the screen provider's list that shows the most of it, so that
// the layout, the input mapping and full screen agree on it with the screens the program lists
// (RandR's monitors where GDK leaves some out: one output split into monitors by hand).
//
// Threads: main thread only.

#include "app/windows/WindowSystem.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Subscription.h"
#include "platform/screen/ScreenProvider.h"

#include <map>
#include <memory>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace Quorvane::Windows {

class GtkWindowSystem final : public WindowSystem {
public:
  struct ViewFactories {
    // The monitor's stream view; none: the window has no picture.
    std::function<GtkWidget*(uint8_t monitorId)> streamView;
    // The placeholder shown until the monitor's first frame; none: a plain black box.
    std::function<GtkWidget*(uint8_t monitorId)> placeholder;
    // The monitor's overlay views above the slot, taking the pointer only where their own input
    // shape says; none: none.
    std::function<GtkWidget*(uint8_t monitorId)> overlay;
  };
  // The waits' limits run on `main`'s timers; `screens` lists the screens windows are on.
  GtkWindowSystem(Platform::MainExecutor& main, Platform::ScreenProvider& screens);
  ~GtkWindowSystem() override;
  GtkWindowSystem(const GtkWindowSystem&) = delete;
  GtkWindowSystem& operator=(const GtkWindowSystem&) = delete;

  ViewFactories factories;

  // The reference of a GTK window (given one when first seen); 0 for none.
  WindowRef RefOf(GtkWindow* window);
  GtkWindow* GetGtkWindow(WindowRef window) const;
  // The overlay slot of a head window, where the monitor's overlay views go; none otherwise.
  GtkWidget* OverlaySlot(WindowRef window) const;
  // The stream view of a head window; none otherwise.
  GtkWidget* StreamView(WindowRef window) const;

  std::vector<WindowRef> Windows() override;
  std::string Tag(WindowRef window) override;
  std::optional<WindowRef> KeyWindow() override;
  bool Visible(WindowRef window) override;
  bool Miniaturised(WindowRef window) override;
  bool NativeFullscreen(WindowRef window) override;
  void LeaveNativeFullscreen(WindowRef window) override;
  std::optional<Platform::Screen> ScreenOf(WindowRef window) override;
  int ScreenIndexOf(WindowRef window) override;
  double ScaleOf(WindowRef window) override;
  Platform::Rect ContentFrame(WindowRef window) override;
  void SetFrame(WindowRef window, const Platform::Rect& frame) override;
  void OrderFront(WindowRef window) override;
  void OrderOut(WindowRef window) override;
  void MakeKey(WindowRef window) override;
  void Miniaturise(WindowRef window) override;
  void Deminiaturise(WindowRef window) override;
  void Close(WindowRef window) override;
  WindowRef CreateHeadWindow(const HeadWindowSpec& spec) override;
  void RemovePlaceholder(WindowRef window) override;
  std::optional<std::pair<double, double>> HeadDrawable(WindowRef window) override;
  void SetKioskPresentation(WindowRef window, bool on, const Platform::Rect& screenFrame) override;
  void WhenSized(WindowRef window, const Platform::Rect& frame,
                 std::function<void()> done) override;
  void WhenPlaced(WindowRef window, const Platform::Rect& screenFrame,
                  std::function<void()> done) override;

  struct Record;

private:
  Record* Find(WindowRef window) const;
  void Forget(GtkWindow* window);

  Platform::MainExecutor& main_;
  Platform::ScreenProvider& screens_;
  std::map<WindowRef, std::unique_ptr<Record>> records_;
  WindowRef next_ = 1;
};

// Calls `changed` on every monitor added to or removed from the default display, until the
// returned token is dropped; the poll for monitors the X server announces with no event runs on
// `main`'s timers.
Platform::Subscription WatchScreenChanges(Platform::MainExecutor& main,
                                          std::function<void()> changed);

} // namespace Quorvane::Windows
