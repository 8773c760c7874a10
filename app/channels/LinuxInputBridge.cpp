/*
 * Turns pointer samples from the GTK view into the handler's pointer events and passes key and
 * focus changes on to the same handler. Each sample is first translated by a free function that
 * keeps no state, then sent to the view's entry point, the monitor's or both, depending on its
 * kind. The bridge installs itself as the input's callbacks for its whole lifetime. The view class
 * answers the handler's questions about size and picture area.
 */
#include "app/channels/LinuxInputBridge.h"

namespace Quorvane::Channels {

PointerEvent PointerEventFromSample(const Platform::PointerSample& s) {
  using K = Platform::PointerSample::Kind;
  PointerEvent e;
  e.button = s.button;
  e.window = s.window;
  e.x = s.x;
  e.y = s.y;
  e.globalX = s.rootX;
  e.globalY = s.rootY;
  e.buttonMask = s.buttonMask;
  e.scrollDeltaY = s.scrollDeltaY;
  e.preciseScroll = s.preciseScroll;
  e.scrollEnded = s.scrollStop;
  e.pressure = s.pressure;
  e.tiltX = s.tiltX;
  e.tiltY = s.tiltY;
  e.eraser = s.eraser;
  switch (s.kind) {
  case K::press:
    e.kind = PointerKind::press;
    break;
  case K::release:
    e.kind = PointerKind::release;
    break;
  case K::motion:
    if (s.buttonMask) {
      e.kind = PointerKind::drag;
      // The mask is not zero here, which __builtin_ctz requires. Mask 0x6 gives button 1.
      e.button = __builtin_ctz(s.buttonMask); // the lowest held button drags
    } else {
      e.kind = s.pen ? PointerKind::tabletPoint : PointerKind::move;
    }
    break;
  case K::scroll:
    e.kind = PointerKind::scroll;
    break;
  case K::proximityIn:
  case K::proximityOut:
    e.kind = PointerKind::tabletProximity;
    e.enteringProximity = s.kind == K::proximityIn;
    break;
  }
  // Marks presses, releases, drags and scrolls made with a pen; the two tablet kinds already say
  // so themselves.
  if (s.pen && e.kind != PointerKind::tabletProximity && e.kind != PointerKind::tabletPoint)
    e.subtype = TabletSubtype::point;
  return e;
}

Rect GdkInputView::Bounds() const {
  double w = 0, h = 0;
  input_.ViewSize(w, h);
  return {0, 0, w, h};
}

Rect GdkInputView::VideoRect() const {
  if (videoRectSource)
    if (auto r = videoRectSource())
      return *r;
  // Bounds are in view units and the drawable is in pixels: 800 by 600 at scale 2 gives 1600 by
  // 1200.
  Rect b = Bounds();
  double s = ScaleFactor();
  return {0, 0, b.width * s, b.height * s};
}

LinuxInputBridge::LinuxInputBridge(Platform::GdkStreamInput& input, InputHandler& handler)
    : input_(input), handler_(handler) {
  input_.onPointer = [this](const Platform::PointerSample& s) { OnPointer(s); };
  input_.onKey = [this](const Platform::CapturedKey& k) { return handler_.HandleMonitorKey(k); };
  // By window: with a window per screen several bridges feed one handler.
  input_.onFocus = [this](bool in) {
    const WindowId window = input_.WindowId();
    in ? handler_.FocusGained(window) : handler_.FocusLost(window);
  };
}

LinuxInputBridge::~LinuxInputBridge() {
  // The callbacks capture this bridge, so they must not outlive it.
  input_.onPointer = nullptr;
  input_.onKey = nullptr;
  input_.onFocus = nullptr;
}

void LinuxInputBridge::OnPointer(const Platform::PointerSample& s) {
  PointerEvent e = PointerEventFromSample(s);
  // The stream view forwards its presses and scrolls; the app-local monitor sees everything.
  if (e.kind == PointerKind::press) {
    handler_.LocalMouseEvent(e);
    handler_.ViewMouseDown(e);
  } else if (e.kind == PointerKind::scroll) {
    handler_.ViewScrollWheel(e);
    handler_.LocalMouseEvent(e);
  } else {
    handler_.LocalMouseEvent(e);
  }
}

} // namespace Quorvane::Channels
