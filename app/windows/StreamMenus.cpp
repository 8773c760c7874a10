/*
 * Describes the application's menus as plain data and mirrors them into GTK. BuildMenus derives
 * titles, labels and enabled states from a MenuState without touching GTK; Rebuild then creates or
 * updates one application action per item and replaces only the submenus whose model changed. A
 * chosen item comes back through its action's handler into Activate, which checks the state of the
 * last Rebuild and calls the matching callback. Check marks therefore follow the state passed to
 * Rebuild, so each change of state needs another call.
 */
#include "app/windows/StreamMenus.h"

#include <gtk/gtk.h>

namespace Quorvane::Entry {

// The checks run from the broadest cause to the narrowest, and the first that applies gives the
// text: feature off, no connection, session state, then helper state. No value means there is
// nothing to say, and the menu then shows no status line.
std::optional<std::string> UsbStatusText(const Usb::UsbState& usb, bool connected) {
  using S = Usb::UsbSessionState;
  using H = Usb::UsbHelperState::Kind;
  if (!usb.enabled)
    return std::nullopt;
  if (!connected)
    return "Available while connected to a machine";
  switch (usb.sessionState) {
  case S::none:
    return std::nullopt;
  case S::notAdvertised:
    return "Available from the next connection";
  case S::hostDeclined:
    return "USB redirection is not enabled on this machine";
  case S::orgBlocked:
    return "USB devices are turned off by your organisation";
  // Only a ready session goes on to the helper's state; the other states have returned by here.
  case S::ready:
    break;
  }
  switch (usb.helperState.kind) {
  case H::failed:
    return "USB redirection stopped (code " + std::to_string(usb.helperState.code) + ")";
  case H::idle:
  case H::running:
    return std::nullopt;
  case H::heldBySystem:
    return "The selected devices are held by the system and cannot be redirected";
  case H::refused:
    return "The selected devices cannot be redirected";
  case H::busy:
    return "USB devices on this computer are in use by another Quorvane session";
  case H::serviceStopped:
    return "The Quorvane USB service stopped";
  }
  return std::nullopt;
}

namespace {

// Adds the "app." prefix that GTK needs to find an action on the application. Rebuild cuts those
// four characters off again for the action map, so items with an action should be made here or
// through Toggle.
MenuItem Command(std::string label, std::string action, bool enabled = true,
                 std::string accel = "") {
  MenuItem item;
  item.label = std::move(label);
  item.action = "app." + std::move(action);
  item.enabled = enabled;
  item.accel = std::move(accel);
  return item;
}
MenuItem Toggle(std::string label, std::string action, bool checked, bool enabled = true) {
  MenuItem item = Command(std::move(label), std::move(action), enabled);
  item.kind = MenuItem::Kind::toggle;
  item.checked = checked;
  return item;
}
MenuItem Separator() {
  MenuItem item;
  item.kind = MenuItem::Kind::separator;
  return item;
}
// Has no action, so Rebuild registers nothing for it.
MenuItem Label(std::string text) {
  MenuItem item;
  item.kind = MenuItem::Kind::label;
  item.label = std::move(text);
  item.enabled = false;
  return item;
}

Menu UsbMenu(const MenuState& state) {
  const auto& usb = state.usb;
  Menu menu{"USB Devices", {Toggle("Redirect USB Devices", "usb-enabled", usb.enabled)}};
  if (!usb.enabled)
    return menu;
  // Both entries run the same action and differ only in wording; a pending approval takes
  // precedence over the general offer.
  if (usb.daemonStatus == Usb::UsbDaemonStatus::requiresApproval)
    menu.items.push_back(Command("Allow USB Access in Settings…", "usb-allow"));
  else if (usb.shouldOfferDaemonAccess)
    menu.items.push_back(
        Command("Allow USB Access for Devices in Use by the System…", "usb-allow"));
  if (auto text = UsbStatusText(usb, state.connected)) {
    menu.items.push_back(Separator());
    menu.items.push_back(Label(*text));
  }
  menu.items.push_back(Separator());
  if (usb.devices.empty())
    menu.items.push_back(Label(usb.listing      ? "Listing devices…"
                               : usb.listFailed ? "USB devices could not be listed"
                                                : "No USB devices found"));
  // Devices can be ticked only while connected with a ready session. Otherwise they are still
  // listed, greyed out, with their selection visible.
  const bool ready = state.connected && usb.sessionState == Usb::UsbSessionState::ready;
  for (size_t i = 0; i < usb.devices.size(); ++i) {
    const auto& d = usb.devices[i];
    // The action is named after the position in the list, such as "usb-device-0", while the
    // device's id travels in target. A device that cannot be captured shows its reason after the
    // description.
    auto item = Toggle(d.capturable ? d.description : d.description + " \u2014 " + d.reason,
                       "usb-device-" + std::to_string(i), usb.selected.count(d.id) != 0,
                       d.capturable && ready);
    item.target = d.id;
    menu.items.push_back(std::move(item));
  }
  menu.items.push_back(Separator());
  menu.items.push_back(Command("Refresh Devices", "usb-refresh", !usb.listing));
  return menu;
}

} // namespace

std::vector<Menu> BuildMenus(const MenuState& state) {
  std::vector<Menu> menus;
  menus.push_back({"Quorvane",
                   {Command(std::string("About ") + kAboutTitle, "about"), Separator(),
                    Command("Check for Updates…", "check-updates"), Separator(),
                    Command("_Disconnect", "disconnect", state.connected, "<Control><Shift>d"),
                    Command("Quit", "quit", true, "<Control>q")}});
  // Without a dock to click, the menu brings the product window back, also during a stream.
  menus.push_back({"Window",
                   {Command("Minimise", "minimise"), Command("Zoom", "zoom"), Separator(),
                    Command("Machines and Settings", "product-window", state.shellExists)}});
  // "minimise" also appears in the Window menu; both items share one action, so they must agree on
  // whether it is enabled.
  menus.push_back(
      {"Settings",
       {Command(state.anyKioskFullscreen ? "Exit Fullscreen" : "Enter Fullscreen", "fullscreen",
                true, "F11"),
        Toggle("Fullscreen on All Screens", "all-screens", state.useAllScreens,
               state.screenCount >= 2),
        Command("Minimise", "minimise"),
        Command("Send Ctrl+Alt+Del", "ctrl-alt-del", state.connected, "<Control><Alt>End"),
        Command("Type Clipboard", "type-clipboard", state.connected), Separator(),
        Command("Stream Settings…", "stream-settings", state.connected && state.shellExists,
                "F2")}});
  // The USB menu comes last, so its coming and going leaves the positions of the other menus
  // alone.
  if (state.usbHelperInstalled)
    menus.push_back(UsbMenu(state));
  return menus;
}

// ---- GTK ----

namespace {

// Data for one action's activate handler. The signal connection owns it and deletes it when the
// closure is destroyed; bar is a plain pointer that is not owned.
struct ActionContext {
  StreamMenuBar* bar;
  std::string name;
};

// Returns a new reference that the caller must release. GMenu has no separator item, so the items
// between separators become sections: A, separator, B gives two sections, and GTK draws the line
// between them.
GMenu* MenuBody(const Menu& menu) {
  GMenu* body = g_menu_new();
  GMenu* section = g_menu_new();
  for (const auto& item : menu.items) {
    if (item.kind == MenuItem::Kind::separator) {
      g_menu_append_section(body, nullptr, G_MENU_MODEL(section));
      // The body took its own reference when the section was appended, so this one is dropped
      // before a new section begins.
      g_object_unref(section);
      section = g_menu_new();
      continue;
    }
    GMenuItem* entry = g_menu_item_new(item.label.c_str(), nullptr);
    // A label has no action, which GTK shows as a line that cannot be chosen.
    if (item.kind != MenuItem::Kind::label)
      g_menu_item_set_detailed_action(entry, item.action.c_str());
    if (!item.accel.empty())
      g_menu_item_set_attribute(entry, "accel", "s", item.accel.c_str());
    g_menu_append_item(section, entry);
    g_object_unref(entry);
  }
  // The last section has no separator after it and has to be appended here.
  g_menu_append_section(body, nullptr, G_MENU_MODEL(section));
  g_object_unref(section);
  return body;
}

// Whether two menus make the same menu model (enabled and checked live in the actions).
bool SameModel(const Menu& a, const Menu& b) {
  if (a.title != b.title || a.items.size() != b.items.size())
    return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    const MenuItem &x = a.items[i], &y = b.items[i];
    if (x.kind != y.kind || x.label != y.label || x.action != y.action || x.accel != y.accel)
      return false;
  }
  return true;
}

} // namespace

// The bar is one model for the whole run, changed in place: a window takes the application's
// menu bar model once, when it is realised, and would go on showing a model that was replaced.
StreamMenuBar::StreamMenuBar(GtkApplication* app, Actions actions)
    : app_(app), actions_(std::move(actions)), bar_(g_menu_new()) {
  // Keeps the application alive until the destructor, which gives back this reference and the one
  // from g_menu_new.
  g_object_ref(app_);
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar_));
}

StreamMenuBar::~StreamMenuBar() {
  g_object_unref(bar_);
  g_object_unref(app_);
}

// The conditions here repeat those that grey out the items, so an action that arrives when its
// condition no longer holds does nothing. Toggles pass on the opposite of the last known state and
// leave state_ alone; the new value shows after the next Rebuild.
void StreamMenuBar::Activate(const std::string& action, const std::string& target) {
  // Calling an empty std::function throws, so callbacks that were not set are skipped.
  auto run = [](const std::function<void()>& f) {
    if (f)
      f();
  };
  if (action == "about")
    run(actions_.about);
  else if (action == "check-updates")
    run(actions_.checkForUpdates);
  else if (action == "minimise")
    run(actions_.minimise);
  else if (action == "zoom")
    run(actions_.zoom);
  else if (action == "fullscreen")
    run(actions_.toggleFullscreen);
  else if (action == "ctrl-alt-del" && state_.connected)
    run(actions_.sendCtrlAltDel);
  else if (action == "type-clipboard" && state_.connected)
    run(actions_.typeClipboard);
  else if (action == "stream-settings" && state_.connected && state_.shellExists)
    run(actions_.toggleStreamSettings);
  else if (action == "quit")
    run(actions_.quit);
  else if (action == "disconnect" && state_.connected)
    run(actions_.disconnect);
  else if (action == "product-window" && state_.shellExists)
    run(actions_.showProductWindow);
  else if (action == "usb-refresh" && !state_.usb.listing)
    run(actions_.refreshUsbDevices);
  else if (action == "usb-allow")
    run(actions_.allowUsbAccess);
  else if (action == "all-screens" && state_.screenCount >= 2 && actions_.setUseAllScreens)
    actions_.setUseAllScreens(!state_.useAllScreens);
  else if (action == "usb-enabled" && actions_.setUsbEnabled)
    actions_.setUsbEnabled(!state_.usb.enabled);
  else if (action.rfind("usb-device-", 0) == 0 && actions_.setUsbDevice)
    actions_.setUsbDevice(target, state_.usb.selected.count(target) == 0);
}

void StreamMenuBar::Rebuild(const MenuState& state) {
  // Stored first because the handlers read state_ when they run, not the values from the time they
  // were connected.
  state_ = state;
  const auto menus = BuildMenus(state);
  GActionMap* map = G_ACTION_MAP(app_);
  for (const auto& menu : menus) {
    for (const auto& item : menu.items) {
      if (item.action.empty() || item.kind == MenuItem::Kind::label)
        continue;
      const std::string name = item.action.substr(4); // after "app."
      // An action is created once and updated on later calls. This also covers a name used by two
      // menus: the second item finds the action made for the first.
      GAction* existing = g_action_map_lookup_action(map, name.c_str());
      GSimpleAction* action = existing ? G_SIMPLE_ACTION(existing) : nullptr;
      if (!action) {
        // A boolean state makes GTK draw a check mark. With an activate handler connected,
        // GSimpleAction does not flip that state by itself, so the mark moves only through the
        // set_state call below.
        action = item.kind == MenuItem::Kind::toggle
                     ? g_simple_action_new_stateful(name.c_str(), nullptr,
                                                    g_variant_new_boolean(item.checked))
                     : g_simple_action_new(name.c_str(), nullptr);
        auto* context = new ActionContext{this, name};
        g_signal_connect_data(
            action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
              auto* c = static_cast<ActionContext*>(data);
              std::string target;
              if (c->name.rfind("usb-device-", 0) == 0) {
                // The 11 characters of "usb-device-" are skipped, so "usb-device-12" gives 12.
                // Actions stay registered when the device list shrinks, hence the bounds check.
                const size_t index = std::stoul(c->name.substr(11));
                if (index < c->bar->state_.usb.devices.size())
                  target = c->bar->state_.usb.devices[index].id;
              }
              c->bar->Activate(c->name, target);
            }),
            context, +[](gpointer data, GClosure*) { delete static_cast<ActionContext*>(data); },
            GConnectFlags(0));
        g_action_map_add_action(map, G_ACTION(action));
        // The map holds its own reference, so action stays valid for the updates below.
        g_object_unref(action);
      }
      g_simple_action_set_enabled(action, item.enabled);
      if (item.kind == MenuItem::Kind::toggle)
        g_simple_action_set_state(action, g_variant_new_boolean(item.checked));
      if (!item.accel.empty()) {
        const char* accels[] = {item.accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(app_, item.action.c_str(), accels);
      }
    }
  }
  // Only the menus that changed are replaced, so that an open menu that did not change stays.
  for (size_t i = 0; i < menus.size(); ++i) {
    // Both lists are compared by position. A changed menu is removed and inserted again at the
    // same index, and one beyond the end of shown_ is only inserted.
    if (i < shown_.size() && SameModel(menus[i], shown_[i]))
      continue;
    if (i < shown_.size())
      g_menu_remove(bar_, gint(i));
    GMenu* body = MenuBody(menus[i]);
    g_menu_insert_submenu(bar_, gint(i), menus[i].title.c_str(), G_MENU_MODEL(body));
    g_object_unref(body);
  }
  // Surplus menus go from the back so that the remaining indices stay valid: with 4 shown and 3
  // wanted, only index 3 is removed.
  for (size_t i = shown_.size(); i-- > menus.size();)
    g_menu_remove(bar_, gint(i));
  // Must match what the bar now holds, as the next call takes its indices and comparisons from it.
  shown_ = menus;
}

} // namespace Quorvane::Entry
