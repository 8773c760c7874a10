#include "platform/input/X11KeyboardLayout.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>
// xcb's XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

#include <cstdlib>
#include <cstring>

namespace Quorvane::Platform {

namespace {
void OnKeysChanged(GdkKeymap*, gpointer self) {
  static_cast<X11KeyboardLayout*>(self)->Refresh();
}
void OnStateChanged(GdkKeymap*, gpointer self) {
  static_cast<X11KeyboardLayout*>(self)->RefreshGroup();
}
GdkFilterReturn OnRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type == PropertyNotify)
    static_cast<X11KeyboardLayout*>(self)->RootPropertyChanged(event->xproperty.atom);
  return GDK_FILTER_CONTINUE;
}
} // namespace

// setxkbmap loads the new keymap first and writes the rules' names (the model among them) after:
// the keymap's change alone can be read while the old model still stands, so the model's own
// change reads everything again.
void X11KeyboardLayout::RootPropertyChanged(unsigned long atom) {
  if (atom == rulesAtom_ && ReadModel() != model_)
    Refresh();
}

std::unique_ptr<X11KeyboardLayout> X11KeyboardLayout::ForDefaultDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return nullptr;
  std::unique_ptr<X11KeyboardLayout> l(new X11KeyboardLayout());
  l->conn_ = xcb_connect(gdk_display_get_name(display), nullptr);
  if (!l->conn_ || xcb_connection_has_error(l->conn_))
    return nullptr;
  if (!xkb_x11_setup_xkb_extension(
          l->conn_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
          XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
    return nullptr;
  l->deviceId_ = xkb_x11_get_core_keyboard_device_id(l->conn_);
  l->context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (l->deviceId_ < 0 || !l->context_)
    return nullptr;
  l->WatchRulesNames(display);
  l->Refresh();
  l->gdkKeymap_ = gdk_keymap_get_for_display(display);
  l->keysChanged_ =
      g_signal_connect(l->gdkKeymap_, "keys-changed", G_CALLBACK(OnKeysChanged), l.get());
  l->stateChanged_ =
      g_signal_connect(l->gdkKeymap_, "state-changed", G_CALLBACK(OnStateChanged), l.get());
  return l;
}

// Before the first read: the server reports a change of the names only to a client that has
// already asked, and the ask travels on GDK's connection, not on the one the read uses, so it is
// made to arrive first. GDK's own mask on the root is kept (the core mask is replaced whole).
void X11KeyboardLayout::WatchRulesNames(GdkDisplay* display) {
  rulesAtom_ = gdk_x11_get_xatom_by_name_for_display(display, "_XKB_RULES_NAMES");
  root_ = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  gdk_window_set_events(
      root_, static_cast<GdkEventMask>(gdk_window_get_events(root_) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root_, OnRootEvent, this);
  gdk_display_sync(display);
}

X11KeyboardLayout::~X11KeyboardLayout() {
  if (gdkKeymap_) {
    g_signal_handler_disconnect(gdkKeymap_, keysChanged_);
    g_signal_handler_disconnect(gdkKeymap_, stateChanged_);
  }
  if (root_)
    gdk_window_remove_filter(root_, OnRootEvent, this);
  inner_.reset();
  if (context_)
    xkb_context_unref(context_);
  if (conn_)
    xcb_disconnect(conn_);
}

std::string X11KeyboardLayout::ReadModel() const {
  const char* name = "_XKB_RULES_NAMES";
  auto atomReply = xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (!atomReply)
    return {};
  xcb_atom_t atom = atomReply->atom;
  std::free(atomReply);
  if (atom == XCB_ATOM_NONE)
    return {};
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  auto reply = xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, root, atom, XCB_ATOM_STRING, 0, 1024), nullptr);
  if (!reply)
    return {};
  // rules \0 model \0 layout \0 variant \0 options
  const char* value = static_cast<const char*>(xcb_get_property_value(reply));
  int len = xcb_get_property_value_length(reply);
  std::string all(value, value + (len > 0 ? len : 0));
  std::free(reply);
  size_t first = all.find('\0');
  if (first == std::string::npos)
    return {};
  size_t second = all.find('\0', first + 1);
  return all.substr(first + 1,
                    second == std::string::npos ? std::string::npos : second - first - 1);
}

uint32_t X11KeyboardLayout::ReadGroup() const {
  auto reply = xcb_xkb_get_state_reply(
      conn_, xcb_xkb_get_state(conn_, static_cast<xcb_xkb_device_spec_t>(deviceId_)), nullptr);
  if (!reply)
    return 0;
  uint32_t group = reply->group;
  std::free(reply);
  return group;
}

void X11KeyboardLayout::Refresh() {
  xkb_keymap* keymap =
      xkb_x11_keymap_new_from_device(context_, conn_, deviceId_, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap)
    return;
  uint32_t group = 0;
  if (xkb_state* state = xkb_x11_state_new_from_device(keymap, conn_, deviceId_)) {
    group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
    xkb_state_unref(state);
  }
  model_ = ReadModel();
  inner_->Adopt(keymap, KeyboardShapeForModel(model_), group);
}

void X11KeyboardLayout::RefreshGroup() {
  inner_->SelectGroup(ReadGroup());
}

} // namespace Quorvane::Platform
