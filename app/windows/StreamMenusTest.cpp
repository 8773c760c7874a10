// The menu model by state, the USB status table, and the GTK menu bar's actions and
// accelerators on a real GtkApplication under Xvfb.

#include "app/windows/StreamMenus.h"
#include "app/windows/testing/ProcessApplication.h"

#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>

namespace Quorvane::Entry {
namespace {

// The pointer leads into the vector passed in, so it holds only while that vector lives and is not
// reassigned. Labels must match exactly, including the ellipsis character and a mnemonic
// underscore, as in "_Disconnect". A missing menu and a missing item both give null, which is how
// the tests check that an item is absent.
const MenuItem* Find(const std::vector<Menu>& menus, const std::string& title,
                     const std::string& label) {
  for (const auto& m : menus)
    if (m.title == title)
      for (const auto& item : m.items)
        if (item.label == label)
          return &item;
  return nullptr;
}

TEST(StreamMenus, EnablingFollowsTheSession) {
  struct Case {
    const char* name;
    MenuState state;
    // Also expected of _Disconnect in the Quorvane menu, which is greyed together with the other
    // session commands.
    bool sessionCommands; // Ctrl+Alt+Del, Type Clipboard
    bool streamSettings;
    bool allScreens;
    const char* fullscreenTitle;
  };
  // Every other state copies this one and changes a single field, so a failing row points to the
  // field that caused it.
  MenuState connected;
  connected.connected = true;
  connected.shellExists = true;
  MenuState reconnecting = connected;
  reconnecting.connected = false; // reconnecting counts as not connected
  MenuState twoScreens = connected;
  twoScreens.screenCount = 2;
  MenuState kiosk = connected;
  kiosk.anyKioskFullscreen = true;
  MenuState noShell = connected;
  noShell.shellExists = false;
  // Stream Settings needs both the connection and the shell: "reconnecting" has a shell but no
  // connection, "no shell yet" has a connection but no shell, and both expect it disabled.
  // Ctrl+Alt+Del stays enabled without a shell, since it depends on the connection alone.
  const Case cases[] = {
      {"connected, one screen", connected, true, true, false, "Enter Fullscreen"},
      {"reconnecting", reconnecting, false, false, false, "Enter Fullscreen"},
      {"two screens", twoScreens, true, true, true, "Enter Fullscreen"},
      {"a kiosk full-screen window", kiosk, true, true, false, "Exit Fullscreen"},
      {"no shell yet", noShell, true, false, false, "Enter Fullscreen"},
  };
  for (const auto& c : cases) {
    auto menus = BuildMenus(c.state);
    // ASSERT leaves the test when the item is missing, so the next line does not follow a null
    // pointer.
    ASSERT_TRUE(Find(menus, "Settings", "Send Ctrl+Alt+Del")) << c.name;
    EXPECT_EQ(Find(menus, "Settings", "Send Ctrl+Alt+Del")->enabled, c.sessionCommands) << c.name;
    EXPECT_EQ(Find(menus, "Settings", "Type Clipboard")->enabled, c.sessionCommands) << c.name;
    EXPECT_EQ(Find(menus, "Settings", "Stream Settings…")->enabled, c.streamSettings) << c.name;
    EXPECT_EQ(Find(menus, "Settings", "Fullscreen on All Screens")->enabled, c.allScreens)
        << c.name;
    // The full-screen item is one command under two titles, so finding the expected title is the
    // check; it has no tick to read.
    EXPECT_TRUE(Find(menus, "Settings", c.fullscreenTitle)) << c.name;
    EXPECT_TRUE(Find(menus, "Quorvane", "About Quorvane")) << c.name;
    EXPECT_EQ(Find(menus, "Quorvane", "_Disconnect")->enabled, c.sessionCommands) << c.name;
    // The product window comes back from the menu once the shell exists, stream or not.
    EXPECT_EQ(Find(menus, "Window", "Machines and Settings")->enabled, c.state.shellExists)
        << c.name;
    // Without the USB helper beside the app there is no USB menu.
    EXPECT_EQ(menus.size(), 3u) << c.name;
  }
  // The temporary menus live until the end of the full expression, long enough to read accel
  // through the pointer. Keeping that pointer for a later statement would leave it dangling.
  EXPECT_EQ(Find(BuildMenus(connected), "Settings", "Stream Settings…")->accel, "F2");
  EXPECT_EQ(Find(BuildMenus(connected), "Settings", "Enter Fullscreen")->accel, "F11");
  EXPECT_EQ(Find(BuildMenus(connected), "Window", "Minimise")->accel, "");
  // Minimise is looked up in the Window menu and in Settings, and must be without a key in both.
  EXPECT_EQ(Find(BuildMenus(connected), "Settings", "Minimise")->accel, "");
  EXPECT_EQ(Find(BuildMenus(connected), "Settings", "Send Ctrl+Alt+Del")->accel,
            "<Control><Alt>End");
}

TEST(StreamMenus, UsbStatusTable) {
  using S = Usb::UsbSessionState;
  using H = Usb::UsbHelperState::Kind;
  struct Case {
    bool enabled, connected;
    S session;
    H helper;
    // Shows only in the text of a failed helper: 3 ends as "(code 3)" and -1 keeps its sign. The
    // other rows leave it at 0.
    int code;
    std::optional<std::string> text;
  };
  // The order of precedence is tested by the first three rows: each has a busy helper, which has a
  // text of its own in a later row, yet the switch being off, the missing connection or the
  // session state none decides first. The helper's state is read in the rows where the session is
  // ready.
  const Case cases[] = {
      {false, true, S::ready, H::busy, {}, std::nullopt},
      {true, false, S::ready, H::busy, {}, "Available while connected to a machine"},
      {true, true, S::none, H::busy, {}, std::nullopt},
      {true, true, S::notAdvertised, H::idle, {}, "Available from the next connection"},
      {true, true, S::hostDeclined, H::idle, {}, "USB redirection is not enabled on this machine"},
      {true, true, S::orgBlocked, H::idle, {}, "USB devices are turned off by your organisation"},
      {true, true, S::ready, H::failed, 3, "USB redirection stopped (code 3)"},
      {true, true, S::ready, H::failed, -1, "USB redirection stopped (code -1)"},
      {true, true, S::ready, H::idle, {}, std::nullopt},
      {true, true, S::ready, H::running, {}, std::nullopt},
      {true,
       true,
       S::ready,
       H::heldBySystem,
       {},
       "The selected devices are held by the system and cannot be redirected"},
      {true, true, S::ready, H::refused, {}, "The selected devices cannot be redirected"},
      {true,
       true,
       S::ready,
       H::busy,
       {},
       "USB devices on this computer are in use by another Quorvane session"},
      {true, true, S::ready, H::serviceStopped, {}, "The Quorvane USB service stopped"},
  };
  for (const auto& c : cases) {
    Usb::UsbState usb;
    usb.enabled = c.enabled;
    usb.sessionState = c.session;
    usb.helperState = {c.helper, c.code};
    // Rows have no name, so the expected text identifies the one that failed.
    EXPECT_EQ(UsbStatusText(usb, c.connected), c.text) << c.text.value_or("(none)");
  }
}

TEST(StreamMenus, UsbMenuContent) {
  MenuState state;
  state.connected = true;
  state.usbHelperInstalled = true;
  state.usb.enabled = false;
  auto menus = BuildMenus(state);
  // The USB menu comes last, after the three that are there without the helper. Both size checks
  // are ASSERTs because the lines after them index menus[3] and items[0].
  ASSERT_EQ(menus.size(), 4u);
  ASSERT_EQ(menus[3].items.size(), 1u); // USB off: only the switch
  EXPECT_EQ(menus[3].items[0].label, "Redirect USB Devices");

  state.usb.enabled = true;
  state.usb.listing = true;
  menus = BuildMenus(state);
  EXPECT_TRUE(Find(menus, "USB Devices", "Listing devices…"));
  EXPECT_FALSE(Find(menus, "USB Devices", "Refresh Devices")->enabled);

  state.usb.listing = false;
  state.usb.sessionState = Usb::UsbSessionState::hostDeclined;
  // A device's label is its description, followed by a dash and the reason when there is one:
  // "Camera" with "in use" becomes the label looked up below.
  Usb::UsbDevice keyboardDevice, cameraDevice;
  keyboardDevice.id = "a";
  keyboardDevice.description = "Keyboard";
  keyboardDevice.capturable = true;
  cameraDevice.id = "b";
  cameraDevice.description = "Camera";
  cameraDevice.reason = "in use";
  state.usb.devices = {keyboardDevice, cameraDevice};
  state.usb.selected = {"a"};
  menus = BuildMenus(state);
  EXPECT_TRUE(Find(menus, "USB Devices", "USB redirection is not enabled on this machine"));
  // These two pointers die when menus is assigned again, so later checks look the items up afresh.
  const MenuItem* keyboard = Find(menus, "USB Devices", "Keyboard");
  const MenuItem* camera = Find(menus, "USB Devices", "Camera \u2014 in use");
  ASSERT_TRUE(keyboard && camera);
  // The tick follows the selection and not whether the item can be used: the keyboard stays ticked
  // while the session state disables it.
  EXPECT_TRUE(keyboard->checked);
  EXPECT_FALSE(keyboard->enabled); // the machine declined
  state.usb.sessionState = Usb::UsbSessionState::ready;
  menus = BuildMenus(state);
  EXPECT_TRUE(Find(menus, "USB Devices", "Keyboard")->enabled);
  // A ready session does not enable the camera, because the device itself is what cannot be
  // captured.
  EXPECT_FALSE(Find(menus, "USB Devices", "Camera \u2014 in use")->enabled);
  EXPECT_TRUE(Find(menus, "USB Devices", "Refresh Devices")->enabled);

  // The approval item follows the daemon's registration, then the offer of daemon access.
  const char* approve = "Allow USB Access in Settings…";
  const char* offer = "Allow USB Access for Devices in Use by the System…";
  state.usb.daemonStatus = Usb::UsbDaemonStatus::requiresApproval;
  // Both conditions hold at once here, to show that a pending approval wins and the two items
  // never stand together. With the approval gone the offer appears, and with the offer withdrawn
  // neither does.
  state.usb.shouldOfferDaemonAccess = true;
  menus = BuildMenus(state);
  EXPECT_TRUE(Find(menus, "USB Devices", approve));
  EXPECT_FALSE(Find(menus, "USB Devices", offer));
  state.usb.daemonStatus = Usb::UsbDaemonStatus::notRegistered;
  menus = BuildMenus(state);
  EXPECT_FALSE(Find(menus, "USB Devices", approve));
  EXPECT_TRUE(Find(menus, "USB Devices", offer));
  state.usb.shouldOfferDaemonAccess = false;
  menus = BuildMenus(state);
  EXPECT_FALSE(Find(menus, "USB Devices", approve));
  EXPECT_FALSE(Find(menus, "USB Devices", offer));
}

TEST(StreamMenuBarXvfb, F2TogglesThePanelAndDisabledCommandsDoNothing) {
  std::string error;
  // GTK needs a display before the application can be made, so this comes first.
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  GtkApplication* app = Windows::Testing::ProcessApplication();
  ASSERT_NE(app, nullptr);
  // Captured by reference in the callbacks, so they are declared outside the block that holds the
  // bar and outlive it.
  int toggles = 0, ctrlAltDel = 0;
  StreamMenuBar::Actions actions;
  actions.toggleStreamSettings = [&] { ++toggles; };
  actions.sendCtrlAltDel = [&] { ++ctrlAltDel; };
  {
    StreamMenuBar bar(app, actions);
    MenuState state;
    state.connected = true;
    state.shellExists = true;
    bar.Rebuild(state);
    // The accelerator lookup takes the detailed name with "app."; the action group calls further
    // down take the bare name. The array returned is the caller's to free.
    gchar** accels = gtk_application_get_accels_for_action(app, "app.stream-settings");
    ASSERT_TRUE(accels && accels[0]);
    EXPECT_STREQ(accels[0], "F2");
    g_strfreev(accels);
    accels = gtk_application_get_accels_for_action(app, "app.ctrl-alt-del");
    ASSERT_TRUE(accels && accels[0]);
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accels[0], &key, &mods); // GTK spells Control as <Primary>
    // Key and modifiers are compared after parsing, so the spelling of the accelerator does not
    // matter. MOD1 is Alt.
    EXPECT_EQ(key, static_cast<guint>(GDK_KEY_End)) << accels[0];
    EXPECT_EQ(mods, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK)) << accels[0];
    g_strfreev(accels);
    // Ctrl+letter belongs to the machine while streaming: Minimise has no key.
    accels = gtk_application_get_accels_for_action(app, "app.minimise");
    EXPECT_TRUE(accels == nullptr || accels[0] == nullptr);
    // g_strfreev accepts null, so either form of "no accelerator" can be passed to it.
    g_strfreev(accels);
    g_action_group_activate_action(G_ACTION_GROUP(app), "stream-settings", nullptr);
    g_action_group_activate_action(G_ACTION_GROUP(app), "stream-settings", nullptr);
    // The callback runs inside the activation call, so the count is right without running the main
    // loop.
    EXPECT_EQ(toggles, 2);
    // shellExists stays true, so the lost connection alone must disable both actions.
    state.connected = false; // reconnecting
    bar.Rebuild(state);
    EXPECT_FALSE(g_action_group_get_action_enabled(G_ACTION_GROUP(app), "stream-settings"));
    EXPECT_FALSE(g_action_group_get_action_enabled(G_ACTION_GROUP(app), "ctrl-alt-del"));
    bar.Activate("ctrl-alt-del");
    EXPECT_EQ(ctrlAltDel, 0);
    EXPECT_NE(gtk_application_get_menubar(app), nullptr);
  }
}

// Every label's text under a widget, depth first.
void CollectLabels(GtkWidget* widget, std::vector<std::string>& out) {
  // gtk_label_get_text returns the text as shown, without mnemonic underscores.
  if (GTK_IS_LABEL(widget))
    out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next)
      CollectLabels(GTK_WIDGET(c->data), out);
    // Frees only the list; the widgets in it belong to their container.
    g_list_free(children);
  }
}

// The lines of one menu of the window's own (visible) menu bar.
std::vector<std::string> VisibleMenu(GtkWidget* widget, const std::string& title) {
  std::vector<std::string> lines;
  if (GTK_IS_MENU_ITEM(widget)) {
    std::vector<std::string> own;
    CollectLabels(widget, own);
    // A submenu is not among its item's container children, so walking the children would never
    // reach it and it has to be asked for.
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
    // The item's first label is its title. An item with another title gives no lines, and the
    // search goes on with its siblings.
    if (!own.empty() && own[0] == title && submenu)
      CollectLabels(submenu, lines);
    return lines;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    // Stops at the first menu that gave lines. A menu without labels therefore looks the same as
    // one that was not found.
    for (GList* c = children; c && lines.empty(); c = c->next)
      lines = VisibleMenu(GTK_WIDGET(c->data), title);
    g_list_free(children);
  }
  return lines;
}

// Lets GTK carry model changes into the widgets. The limit of 1000 iterations keeps a steady flow
// of events from hanging the test.
void Settle() {
  for (int i = 0; i < 1000 && gtk_events_pending(); ++i)
    gtk_main_iteration();
}

// A window shows the menu bar it found when it was realised; devices listed after that (the
// listing follows the connection) must reach that window's menu, not only the application's model.
TEST(StreamMenuBarXvfb, TheWindowsOwnMenuShowsDevicesListedAfterItOpened) {
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  GtkApplication* app = Windows::Testing::ProcessApplication();
  ASSERT_NE(app, nullptr);
  {
    // The callbacks are all empty, which is enough here because no action is activated.
    StreamMenuBar bar(app, StreamMenuBar::Actions{});
    MenuState state;
    state.usbHelperInstalled = true;
    // The menu bar is installed before the window exists, so the window finds it when it is
    // realised.
    bar.Rebuild(state);
    GtkWidget* window = gtk_application_window_new(app);
    gtk_widget_show_all(window);
    Settle();
    // A copy of the texts at this moment; it has to be read again after each Rebuild and Settle.
    std::vector<std::string> lines = VisibleMenu(window, "USB Devices");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "No USB devices found"), lines.end());
    state.connected = true;
    state.usb.sessionState = Usb::UsbSessionState::ready;
    // The fields are filled by position, so a change to the order of UsbDevice's members must be
    // followed here.
    state.usb.devices = {
        {"0x01200000", "Flash Drive", "1", "2", true, "", false, false},
        {"0x01300000", "Keyboard", "3", "4", false, "keyboard or mouse", false, true}};
    bar.Rebuild(state);
    Settle();
    lines = VisibleMenu(window, "USB Devices");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Flash Drive"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "No USB devices found"), lines.end());
    // Removes the flash drive and leaves the keyboard, so the window's menu must drop a single
    // line and not just switch to the empty list.
    state.usb.devices.erase(state.usb.devices.begin());
    bar.Rebuild(state);
    Settle();
    lines = VisibleMenu(window, "USB Devices");
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "Flash Drive"), lines.end());
    // The window goes while the bar still exists, and Settle handles the events this causes before
    // the block ends.
    gtk_widget_destroy(window);
    Settle();
  }
}

} // namespace
} // namespace Quorvane::Entry
