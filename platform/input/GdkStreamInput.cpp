#include "platform/input/GdkStreamInput.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace Quorvane::Platform {

int SystemButtonFromGdk(unsigned b) {
  switch (b) {
  case 1:
    return 0;
  case 2:
    return 2;
  case 3:
    return 1;
  case 8:
    return 3;
  case 9:
    return 4;
  default:
    // 4..7 are the wheel's; the further buttons follow on from 5.
    return b >= 10 ? static_cast<int>(b) - 5 : -1;
  }
}

namespace {

gboolean OnKey(GtkWidget*, GdkEvent* e, gpointer self) {
  return static_cast<GdkStreamInput*>(self)->OnKeyEvent(e) ? TRUE : FALSE;
}
gboolean OnPointer(GtkWidget*, GdkEvent* e, gpointer self) {
  return static_cast<GdkStreamInput*>(self)->OnPointerEvent(e) ? TRUE : FALSE;
}
gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GdkStreamInput*>(self)->OnFocusEvent(true);
  return FALSE;
}
gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GdkStreamInput*>(self)->OnFocusEvent(false);
  return FALSE;
}
gboolean OnGrabBrokenCb(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GdkStreamInput*>(self)->OnGrabBroken();
  return FALSE;
}
// While our keyboard grab is active GDK ignores focus changes (the grab keeps the keys), so a
// window manager or another app window taking the focus goes unnoticed; the raw X events (core or
// XInput2, whichever GDK selected) still say. A filter on all windows, since GDK hands XInput2
// events to window filters only after translating them. The same filter sees the wheel buttons
// the server emulates from scroll valuators, which GDK drops for smooth-scrolling windows, and
// each pointer motion as GDK reads it (OnMotionRead).
GdkFilterReturn FocusFilter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* input = static_cast<GdkStreamInput*>(self);
  auto* xe = static_cast<XEvent*>(xevent);
  if (xe->type == FocusIn || xe->type == FocusOut) {
    if (xe->xfocus.window == input->WindowId() && xe->xfocus.mode == NotifyWhileGrabbed &&
        xe->xfocus.detail != NotifyInferior && xe->xfocus.detail != NotifyPointer)
      input->OnGrabbedFocusChange(xe->type == FocusIn);
  } else if (xe->type == GenericEvent && xe->xcookie.extension == input->XiOpcode() &&
             (xe->xcookie.evtype == XI_FocusIn || xe->xcookie.evtype == XI_FocusOut) &&
             xe->xcookie.data) {
    auto* fe = static_cast<XIFocusOutEvent*>(xe->xcookie.data);
    if (fe->event == input->WindowId() && fe->mode == XINotifyWhileGrabbed &&
        fe->detail != XINotifyInferior && fe->detail != XINotifyPointer)
      input->OnGrabbedFocusChange(xe->xcookie.evtype == XI_FocusIn);
  } else if (xe->type == GenericEvent && xe->xcookie.extension == input->XiOpcode() &&
             xe->xcookie.evtype == XI_ButtonPress && xe->xcookie.data) {
    auto* be = static_cast<XIDeviceEvent*>(xe->xcookie.data);
    if ((be->flags & XIPointerEmulated) && (be->detail == 4 || be->detail == 5))
      input->OnEmulatedWheel(static_cast<uint32_t>(be->time), be->detail == 4);
  } else if (xe->type == GenericEvent && xe->xcookie.extension == input->XiOpcode() &&
             xe->xcookie.evtype == XI_Motion && xe->xcookie.data) {
    input->OnMotionRead(static_cast<XIDeviceEvent*>(xe->xcookie.data)->event);
  } else if (xe->type == MotionNotify) {
    input->OnMotionRead(xe->xmotion.window);
  }
  return GDK_FILTER_CONTINUE;
}

void OnRealize(GtkWidget* w, gpointer) {
  // Every motion event counts: no coalescing of pointer moves. A view without a window of its
  // own (the GL area) takes its events through an input-only child of its parent's window, which
  // GDK compresses on its own: that one too (GDK merges queued moves while the loop is busy).
  GdkWindow* win = gtk_widget_get_window(w);
  if (!win)
    return;
  gdk_window_set_event_compression(win, FALSE);
  for (GList* l = gdk_window_peek_children(win); l; l = l->next) {
    gpointer owner = nullptr;
    gdk_window_get_user_data(GDK_WINDOW(l->data), &owner);
    if (owner == w)
      gdk_window_set_event_compression(GDK_WINDOW(l->data), FALSE);
  }
}

// Which of our modifiers an evdev key is, if any.
enum class ModKey { none, shift, control, alt, super, caps };
ModKey ModKeyOf(unsigned evdev) {
  switch (evdev) {
  case 42:
  case 54:
    return ModKey::shift;
  case 29:
  case 97:
    return ModKey::control;
  case 56:
  case 100:
    return ModKey::alt;
  case 125:
  case 126:
    return ModKey::super;
  case 58:
    return ModKey::caps;
  default:
    return ModKey::none;
  }
}

void ModifiersFromState(unsigned state, CapturedKey& k) {
  k.shift = state & GDK_SHIFT_MASK;
  k.control = state & GDK_CONTROL_MASK;
  k.alt = state & (GDK_MOD1_MASK | GDK_MOD5_MASK); // Alt, and AltGr's third level
  k.super = state & (GDK_SUPER_MASK | GDK_MOD4_MASK);
  k.capsLock = state & GDK_LOCK_MASK;
}

} // namespace

GdkStreamInput::GdkStreamInput(GtkWidget* view) : view_(view) {
  g_object_ref(view_);
  gtk_widget_set_can_focus(view_, TRUE);
  gtk_widget_add_events(view_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                   GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK |
                                   GDK_SMOOTH_SCROLL_MASK | GDK_PROXIMITY_IN_MASK |
                                   GDK_PROXIMITY_OUT_MASK);
  auto connectView = [&](const char* signal, GCallback cb) {
    viewHandlers_[viewHandlerCount_++] = g_signal_connect(view_, signal, cb, this);
  };
  connectView("button-press-event", G_CALLBACK(OnPointer));
  connectView("button-release-event", G_CALLBACK(OnPointer));
  connectView("motion-notify-event", G_CALLBACK(OnPointer));
  connectView("scroll-event", G_CALLBACK(OnPointer));
  connectView("proximity-in-event", G_CALLBACK(OnPointer));
  connectView("proximity-out-event", G_CALLBACK(OnPointer));
  connectView("realize", G_CALLBACK(OnRealize));
  if (gtk_widget_get_realized(view_))
    OnRealize(view_, nullptr);

  toplevel_ = gtk_widget_get_toplevel(view_);
  g_object_ref(toplevel_);
  gtk_widget_add_events(toplevel_,
                        GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  auto connectTop = [&](const char* signal, GCallback cb) {
    handlers_[handlerCount_++] = g_signal_connect(toplevel_, signal, cb, this);
  };
  connectTop("key-press-event", G_CALLBACK(OnKey));
  connectTop("key-release-event", G_CALLBACK(OnKey));
  // After GTK's own handler, so that the window already reports itself active (or not).
  handlers_[handlerCount_++] =
      g_signal_connect_after(toplevel_, "focus-in-event", G_CALLBACK(OnFocusIn), this);
  handlers_[handlerCount_++] =
      g_signal_connect_after(toplevel_, "focus-out-event", G_CALLBACK(OnFocusOut), this);
  connectTop("grab-broken-event", G_CALLBACK(OnGrabBrokenCb));
  WatchToplevel();
}

GdkStreamInput::~GdkStreamInput() {
  if (motionRelease_ != 0)
    g_source_remove(motionRelease_);
  Remove();
  if (filtering_)
    gdk_window_remove_filter(nullptr, FocusFilter, this);
  // A destroyed widget has lost its handlers already (a window closed before its input goes).
  for (int i = 0; i < handlerCount_; ++i)
    if (g_signal_handler_is_connected(toplevel_, handlers_[i]))
      g_signal_handler_disconnect(toplevel_, handlers_[i]);
  for (int i = 0; i < viewHandlerCount_; ++i)
    if (g_signal_handler_is_connected(view_, viewHandlers_[i]))
      g_signal_handler_disconnect(view_, viewHandlers_[i]);
  g_object_unref(toplevel_);
  g_object_unref(view_);
}

uint64_t GdkStreamInput::WindowId() const {
  GdkWindow* w = gtk_widget_get_window(toplevel_);
  if (!w || !GDK_IS_X11_WINDOW(w))
    return 0;
  return gdk_x11_window_get_xid(w);
}

double GdkStreamInput::ScaleFactor() const {
  return gtk_widget_get_scale_factor(view_);
}

void GdkStreamInput::ViewSize(double& width, double& height) const {
  width = gtk_widget_get_allocated_width(view_);
  height = gtk_widget_get_allocated_height(view_);
}

void GdkStreamInput::SetCursor(const std::string& name) {
  GdkWindow* w = gtk_widget_get_window(view_);
  if (!w)
    return;
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(w), name.c_str());
  gdk_window_set_cursor(w, cursor); // none: the parent's cursor
  if (cursor)
    g_object_unref(cursor);
}

CapturedKey GdkStreamInput::CurrentModifiers() const {
  GdkKeymap* km = gdk_keymap_get_for_display(gtk_widget_get_display(view_));
  CapturedKey k;
  ModifiersFromState(gdk_keymap_get_modifier_state(km), k);
  k.capsLock = gdk_keymap_get_caps_lock_state(km);
  return k;
}

bool GdkStreamInput::Grab() {
  GdkWindow* w = gtk_widget_get_window(toplevel_);
  // A hidden window (the main one while every screen has a window of its own) cannot hold a grab.
  if (!w || !gdk_window_is_viewable(w))
    return false;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(w));
  return gdk_seat_grab(seat, w, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr,
                       nullptr) == GDK_GRAB_SUCCESS;
}

bool GdkStreamInput::Install(Handler handler) {
  if (installed_)
    return true;
  if (!Grab())
    return false;
  WatchToplevel();
  captured_ = std::move(handler);
  installed_ = enabled_ = true;
  return true;
}

void GdkStreamInput::Remove() {
  if (!installed_)
    return;
  installed_ = enabled_ = false;
  captured_ = nullptr;
  if (GdkWindow* w = gtk_widget_get_window(toplevel_))
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_window_get_display(w)));
}

void GdkStreamInput::Reenable() {
  if (installed_ && !enabled_)
    enabled_ = Grab();
}

void GdkStreamInput::OnGrabBroken() {
  if (!installed_)
    return;
  enabled_ = false;
  enabled_ = Grab(); // another client took the keyboard for a moment: take it back
}

void GdkStreamInput::OnEmulatedWheel(uint32_t time, bool up) {
  // The server stamps the valuator motion and the buttons made from it with one time.
  if (!wheelBaseline_ || wheelBaseline_->time != time) {
    emulatedWheel_ = WheelNotch{time, up};
    return;
  }
  PointerSample s = wheelBaseline_->sample;
  wheelBaseline_.reset();
  s.scrollDeltaY = up ? -1 : 1;
  if (onPointer)
    onPointer(s);
}

// GDK 3 keeps the last motion event it has queued from its handlers until another event is
// queued behind it or the window's frame clock flushes its events. With compression on it asks
// the frame clock for that itself; with compression off (every move counts) nothing asks, so a
// move waited for the next X event or for a flush something else asked for: up to a frame, and
// the frame clock's pace besides. Asking for the flush would not help: it keeps that pace and
// holds every later event back until the next paint. An empty event queued behind the motion,
// once GDK has queued it, lets it go at once; GTK drops the empty one (it names no window).
void GdkStreamInput::OnMotionRead(unsigned long xwindow) {
  if (motionRelease_ != 0)
    return; // one empty event lets every motion queued before it go
  GdkWindow* top = gtk_widget_get_window(toplevel_);
  if (!top)
    return;
  GdkWindow* w = gdk_x11_window_lookup_for_display(gdk_window_get_display(top), xwindow);
  if (!w || gdk_window_get_toplevel(w) != top)
    return;
  // GDK queues the motion once this filter returns; a high-priority idle runs before GDK's event
  // source next looks at its queue.
  motionRelease_ = g_idle_add_full(G_PRIORITY_HIGH, ReleaseHeldMotion, this, nullptr);
}

int GdkStreamInput::ReleaseHeldMotion(void* self) {
  auto* input = static_cast<GdkStreamInput*>(self);
  input->motionRelease_ = 0;
  GdkEvent* nothing = gdk_event_new(GDK_NOTHING);
  gdk_display_put_event(gtk_widget_get_display(input->toplevel_), nothing);
  gdk_event_free(nothing);
  return G_SOURCE_REMOVE;
}

void GdkStreamInput::OnGrabbedFocusChange(bool in) {
  // GDK drops every focus change made while the keyboard is grabbed, the grab window's and those
  // of the program's other windows alike: with a window per screen the grab is on one of them and
  // the window manager may hand the focus to another, which must hear of it too.
  if (installed_ || KeyboardGrabbedHere())
    OnFocusEvent(in);
}

bool GdkStreamInput::KeyboardGrabbedHere() const {
  GdkDisplay* display = gtk_widget_get_display(toplevel_);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  return keyboard && gdk_display_device_is_grabbed(display, keyboard);
}

void GdkStreamInput::WatchToplevel() {
  if (filtering_)
    return;
  GdkDisplay* display = gtk_widget_get_display(toplevel_);
  if (!GDK_IS_X11_DISPLAY(display))
    return;
  int event = 0, error = 0;
  if (!XQueryExtension(gdk_x11_display_get_xdisplay(display), "XInputExtension", &xiOpcode_, &event,
                       &error))
    xiOpcode_ = -1;
  gdk_window_add_filter(nullptr, FocusFilter, this);
  filtering_ = true;
}

void GdkStreamInput::OnFocusEvent(bool in) {
  // Releases made while another window had the keyboard never reach us: start afresh, so that
  // the next press is not taken for an auto-repeat.
  if (!in)
    keysDown_.clear();
  if (onFocus)
    onFocus(in);
}

bool GdkStreamInput::OnKeyEvent(GdkEvent* event) {
  const GdkEventKey& e = event->key;
  CapturedKey k;
  k.evdevCode = e.hardware_keycode >= 8 ? e.hardware_keycode - 8u : 0u;
  k.down = e.type == GDK_KEY_PRESS;
  k.repeat = k.down && !keysDown_.insert(e.hardware_keycode).second;
  if (!k.down)
    keysDown_.erase(e.hardware_keycode);
  // GDK gives the modifiers before the event; ours are those after it.
  ModifiersFromState(e.state, k);
  switch (ModKeyOf(k.evdevCode)) {
  case ModKey::shift:
    k.shift = k.down;
    break;
  case ModKey::control:
    k.control = k.down;
    break;
  case ModKey::alt:
    k.alt = k.down;
    break;
  case ModKey::super:
    k.super = k.down;
    break;
  case ModKey::caps:
    if (k.down && !k.repeat)
      k.capsLock = !(e.state & GDK_LOCK_MASK);
    break;
  case ModKey::none:
    break;
  }
  k.window = WindowId();
  GdkKeymap* km = gdk_keymap_get_for_display(gdk_window_get_display(e.window));
  guint keyval = 0;
  if (gdk_keymap_translate_keyboard_state(km, e.hardware_keycode, GdkModifierType(0), e.group,
                                          &keyval, nullptr, nullptr, nullptr)) {
    gunichar c = gdk_keyval_to_unicode(gdk_keyval_to_lower(keyval));
    if (c >= 0x20) {
      char buf[8] = {};
      buf[g_unichar_to_utf8(c, buf)] = 0;
      k.text = buf;
    }
  }
  if (installed_ && captured_)
    return captured_(k);
  return onKey ? onKey(k) : false;
}

bool GdkStreamInput::OnPointerEvent(GdkEvent* event) {
  if (!onPointer)
    return false;
  PointerSample s;
  s.window = WindowId();
  s.buttonMask = buttonsHeld_;
  gdouble x = 0, y = 0, rx = 0, ry = 0;
  gdk_event_get_coords(event, &x, &y);
  gdk_event_get_root_coords(event, &rx, &ry);
  s.x = x;
  s.y = y;
  s.rootX = rx;
  s.rootY = ry;
  if (GdkDevice* d = gdk_event_get_source_device(event)) {
    GdkInputSource src = gdk_device_get_source(d);
    s.pen = src == GDK_SOURCE_PEN || src == GDK_SOURCE_ERASER;
    s.eraser = src == GDK_SOURCE_ERASER;
  }
  if (s.pen) {
    gdouble v = 0;
    if (gdk_event_get_axis(event, GDK_AXIS_PRESSURE, &v))
      s.pressure = v;
    if (gdk_event_get_axis(event, GDK_AXIS_XTILT, &v))
      s.tiltX = v;
    if (gdk_event_get_axis(event, GDK_AXIS_YTILT, &v))
      s.tiltY = v;
  }
  switch (event->type) {
  case GDK_BUTTON_PRESS:
  case GDK_BUTTON_RELEASE: {
    s.button = SystemButtonFromGdk(event->button.button);
    if (s.button < 0)
      return false;
    bool press = event->type == GDK_BUTTON_PRESS;
    s.kind = press ? PointerSample::Kind::press : PointerSample::Kind::release;
    unsigned bit = s.button < 32 ? 1u << s.button : 0;
    buttonsHeld_ = press ? (buttonsHeld_ | bit) : (buttonsHeld_ & ~bit);
    if (press)
      gtk_widget_grab_focus(view_);
    break;
  }
  case GDK_MOTION_NOTIFY:
    s.kind = PointerSample::Kind::motion;
    break;
  case GDK_SCROLL: {
    s.kind = PointerSample::Kind::scroll;
    GdkDevice* d = gdk_event_get_source_device(event);
    bool touchpad = d && gdk_device_get_source(d) == GDK_SOURCE_TOUCHPAD;
    gdouble dx = 0, dy = 0;
    if (gdk_event_get_scroll_deltas(event, &dx, &dy)) {
      const uint32_t time = gdk_event_get_time(event);
      if (!touchpad && dx == 0 && dy == 0) {
        // GDK's baseline after the pointer entered (which it also marks as a scroll stop): the
        // notch is the emulated button's.
        if (!emulatedWheel_ || emulatedWheel_->time != time) {
          wheelBaseline_ = WheelBaseline{time, s};
          return true;
        }
        dy = emulatedWheel_->up ? -1 : 1;
        emulatedWheel_.reset();
      }
      wheelBaseline_.reset();
      // Touchpad deltas come in wheel-notch units: × 12 gives points.
      s.preciseScroll = touchpad;
      s.scrollDeltaY = touchpad ? dy * 12 : dy;
      s.scrollStop = gdk_event_is_scroll_stop_event(event);
    } else if (event->scroll.direction == GDK_SCROLL_UP) {
      s.scrollDeltaY = -1;
    } else if (event->scroll.direction == GDK_SCROLL_DOWN) {
      s.scrollDeltaY = 1;
    } else {
      return false;
    }
    break;
  }
  case GDK_PROXIMITY_IN:
    s.kind = PointerSample::Kind::proximityIn;
    s.pen = true;
    break;
  case GDK_PROXIMITY_OUT:
    s.kind = PointerSample::Kind::proximityOut;
    s.pen = true;
    break;
  default:
    return false;
  }
  onPointer(s);
  return true;
}

} // namespace Quorvane::Platform
