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
// Threads: main thread only.

#include "app/windows/WindowSystem.h"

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
  GtkWindowSystem();
  ~GtkWindowSystem() override;
  GtkWindowSystem(const GtkWindowSystem&) = delete;
  GtkWindowSystem& operator=(const GtkWindowSystem&) = delete;

  ViewFactories factories;

  // The reference of a GTK window (given one when first seen); 0 for none.
  WindowRef refOf(GtkWindow* window);
  GtkWindow* gtkWindow(WindowRef window) const;
  // The overlay slot of a head window, where the monitor's overlay views go; none otherwise.
  GtkWidget* overlaySlot(WindowRef window) const;
  // The stream view of a head window; none otherwise.
  GtkWidget* streamView(WindowRef window) const;

  std::vector<WindowRef> windows() override;
  std::string tag(WindowRef window) override;
  std::optional<WindowRef> keyWindow() override;
  bool visible(WindowRef window) override;
  bool miniaturised(WindowRef window) override;
  bool nativeFullscreen(WindowRef window) override;
  void leaveNativeFullscreen(WindowRef window) override;
  std::optional<Platform::Screen> screenOf(WindowRef window) override;
  int screenIndexOf(WindowRef window) override;
  double scaleOf(WindowRef window) override;
  Platform::Rect contentFrame(WindowRef window) override;
  void setFrame(WindowRef window, const Platform::Rect& frame) override;
  void orderFront(WindowRef window) override;
  void orderOut(WindowRef window) override;
  void makeKey(WindowRef window) override;
  void miniaturise(WindowRef window) override;
  void deminiaturise(WindowRef window) override;
  void close(WindowRef window) override;
  WindowRef createHeadWindow(const HeadWindowSpec& spec) override;
  void removePlaceholder(WindowRef window) override;
  std::optional<std::pair<double, double>> headDrawable(WindowRef window) override;
  void setKioskPresentation(WindowRef window, bool on, const Platform::Rect& screenFrame) override;
  void whenSized(WindowRef window, const Platform::Rect& frame,
                 std::function<void()> done) override;
  void whenPlaced(WindowRef window, const Platform::Rect& screenFrame,
                  std::function<void()> done) override;

  struct Record;

private:
  Record* find(WindowRef window) const;
  void forget(GtkWindow* window);

  std::map<WindowRef, std::unique_ptr<Record>> records_;
  WindowRef next_ = 1;
};

// Calls `changed` on every monitor added to or removed from the default display, until the
// returned token is dropped.
std::shared_ptr<void> WatchScreenChanges(std::function<void()> changed);

} // namespace Quorvane::Windows
