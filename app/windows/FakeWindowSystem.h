#pragma once
// The window system in memory: windows are records a test inspects and changes.
//
// Threads: main thread only.

#include "app/windows/WindowSystem.h"

#include <algorithm>
#include <map>

namespace Quorvane::Windows {

class FakeWindowSystem final : public WindowSystem {
public:
  struct Window {
    std::string tag, title;
    bool visible = false, miniaturised = false, nativeFullscreen = false, closed = false;
    bool kiosk = false, placeholder = false;
    std::optional<Platform::Screen> screen;
    int screenIndex = -1;
    Platform::Rect frame;
    std::optional<std::pair<double, double>> drawable;
    uint8_t monitorId = 0;
    // Where the window manager will put a head window made while placeLate is on.
    std::optional<Platform::Screen> target;
    int targetIndex = -1;
  };
  // As an X window manager does: a new head window is on no screen of its own until Placed()
  // (its waits for that are held until then). Off: it is over its screen from the start.
  bool placeLate = false;
  std::map<WindowRef, std::function<void()>> placedWaits;
  std::map<WindowRef, Window> records;
  std::vector<WindowRef> order; // list order of open windows
  std::optional<WindowRef> key;
  std::vector<std::string> calls;
  WindowRef nextId = 1;

  WindowRef Add(Window w) {
    const WindowRef id = nextId++;
    records[id] = std::move(w);
    order.push_back(id);
    return id;
  }
  Window& At(WindowRef w) { return records.at(w); }
  std::vector<WindowRef> OpenTagged(const std::string& t) {
    std::vector<WindowRef> out;
    for (WindowRef w : order)
      if (records[w].tag == t)
        out.push_back(w);
    return out;
  }

  std::vector<WindowRef> Windows() override { return order; }
  std::string Tag(WindowRef w) override { return records[w].tag; }
  std::optional<WindowRef> KeyWindow() override { return key; }
  bool Visible(WindowRef w) override { return records[w].visible; }
  bool Miniaturised(WindowRef w) override { return records[w].miniaturised; }
  bool NativeFullscreen(WindowRef w) override { return records[w].nativeFullscreen; }
  void LeaveNativeFullscreen(WindowRef w) override {
    records[w].nativeFullscreen = false;
    calls.push_back("leaveNative " + std::to_string(w));
  }
  std::optional<Platform::Screen> ScreenOf(WindowRef w) override { return records[w].screen; }
  int ScreenIndexOf(WindowRef w) override { return records[w].screenIndex; }
  double ScaleOf(WindowRef w) override { return records[w].screen ? records[w].screen->scale : 1; }
  Platform::Rect ContentFrame(WindowRef w) override { return records[w].frame; }
  void SetFrame(WindowRef w, const Platform::Rect& f) override { records[w].frame = f; }
  void OrderFront(WindowRef w) override {
    records[w].visible = true;
    records[w].miniaturised = false;
    calls.push_back("front " + std::to_string(w));
  }
  void OrderOut(WindowRef w) override {
    records[w].visible = false;
    calls.push_back("out " + std::to_string(w));
  }
  void MakeKey(WindowRef w) override {
    key = w;
    calls.push_back("key " + std::to_string(w));
  }
  void Miniaturise(WindowRef w) override { SetMiniaturised(w, true); }
  void Deminiaturise(WindowRef w) override { SetMiniaturised(w, false); }
  // As the window manager reports it: the change reaches onMiniaturisedChanged.
  void SetMiniaturised(WindowRef w, bool on) {
    if (records[w].miniaturised == on)
      return;
    records[w].miniaturised = on;
    calls.push_back((on ? "miniaturise " : "deminiaturise ") + std::to_string(w));
    if (onMiniaturisedChanged)
      onMiniaturisedChanged(w, on);
  }
  void Close(WindowRef w) override {
    placedWaits.erase(w);
    records[w].closed = true;
    records[w].visible = false;
    std::erase(order, w);
    if (key == w)
      key.reset();
  }
  WindowRef CreateHeadWindow(const HeadWindowSpec& spec) override {
    Window w;
    w.tag = kStreamHeadTag;
    w.title = spec.title;
    w.target = spec.screen;
    w.targetIndex = spec.screenIndex;
    if (!placeLate) {
      w.screen = spec.screen;
      w.screenIndex = spec.screenIndex;
    }
    w.frame = spec.screen.frame;
    w.placeholder = true;
    w.monitorId = spec.monitorId;
    w.drawable = std::pair<double, double>{spec.screen.frame.width * spec.screen.scale,
                                           spec.screen.frame.height * spec.screen.scale};
    return Add(std::move(w));
  }
  void RemovePlaceholder(WindowRef w) override { records[w].placeholder = false; }
  std::optional<std::pair<double, double>> HeadDrawable(WindowRef w) override {
    return records[w].drawable;
  }
  // The frame is set at once here: the wait is over before it starts.
  void WhenSized(WindowRef, const Platform::Rect&, std::function<void()> done) override { done(); }
  void WhenPlaced(WindowRef w, const Platform::Rect& screenFrame,
                  std::function<void()> done) override {
    const auto& r = records[w];
    if (r.visible && r.screen && r.screen->frame == screenFrame) {
      placedWaits.erase(w);
      done();
    } else {
      placedWaits[w] = std::move(done);
    }
  }
  // The window manager puts the window over the screen it was made for.
  void Placed(WindowRef w) {
    auto& r = records[w];
    r.screen = r.target;
    r.screenIndex = r.targetIndex;
    if (r.target)
      r.frame = r.target->frame;
    calls.push_back("placed " + std::to_string(w));
    if (auto it = placedWaits.find(w); it != placedWaits.end()) {
      auto done = std::move(it->second);
      placedWaits.erase(it);
      done();
    }
  }
  // Recorded as "kiosk on W X,Y" with the screen's origin ("kiosk off W").
  void SetKioskPresentation(WindowRef w, bool on, const Platform::Rect& screenFrame) override {
    records[w].kiosk = on;
    calls.push_back(on ? "kiosk on " + std::to_string(w) + " " +
                             std::to_string(int(screenFrame.x)) + "," +
                             std::to_string(int(screenFrame.y))
                       : "kiosk off " + std::to_string(w));
  }
  // The user clicks a window's close button.
  // The user clicks a window's close button; true when the window may go.
  bool UserCloses(WindowRef w) { return !onUserClose || onUserClose(w); }
};

} // namespace Quorvane::Windows
