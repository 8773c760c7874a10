#pragma once
// The menu bar of the stream window: what each menu holds, titled and enabled from the session's
// and USB's published state (a pure model, rebuilt on every change), and its GTK form: a
// GMenuModel menu bar on the application with one GAction per command. Accelerators differ from
// the desktop original where the machine owns the key: F2 for Stream Settings, F11 for full
// screen, Ctrl+Alt+End for Ctrl+Alt+Del and none for Minimise, since Ctrl+letter goes to the
// machine while streaming.
//
// Threads: main thread only.

#include "app/usb/UsbRedirection.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _GMenu GMenu;

namespace Quorvane::Entry {

// The status line of the USB menu; none when there is nothing to say.
std::optional<std::string> UsbStatusText(const Usb::UsbState& usb, bool connected);

struct MenuState {
  bool connected = false; // connected, not reconnecting
  bool anyKioskFullscreen = false;
  bool useAllScreens = false;
  int screenCount = 1;
  bool shellExists = false;
  // Decided once per run: the USB helper beside the app. Without it there is no USB menu.
  bool usbHelperInstalled = false;
  Usb::UsbState usb; // as UsbRedirection publishes it
};

struct MenuItem {
  enum class Kind { command, toggle, separator, label };
  Kind kind = Kind::command;
  std::string label;
  std::string action; // "app.<name>"; device toggles carry the id as their target
  std::string target;
  bool enabled = true;
  bool checked = false; // toggles
  std::string accel;    // GTK accelerator text, empty for none
};
struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

inline constexpr const char* kAboutTitle = "Quorvane";
inline constexpr const char* kAboutVersion = "Version 2026-10-15-0001";

std::vector<Menu> BuildMenus(const MenuState& state);

// The GTK side: installs the menu bar and the actions on the application and rebuilds both from
// the state it is given.
class StreamMenuBar {
public:
  struct Actions {
    std::function<void()> about, checkForUpdates, minimise, zoom, toggleFullscreen;
    std::function<void(bool)> setUseAllScreens;
    std::function<void()> sendCtrlAltDel, typeClipboard, toggleStreamSettings, quit;
    // Ends the stream as the page's disconnect does; shows the product window.
    std::function<void()> disconnect, showProductWindow;
    std::function<void(bool)> setUsbEnabled;
    std::function<void(const std::string& id, bool selected)> setUsbDevice;
    std::function<void()> refreshUsbDevices, allowUsbAccess;
  };
  StreamMenuBar(GtkApplication* app, Actions actions);
  ~StreamMenuBar();
  void Rebuild(const MenuState& state);
  // Runs the named action as a menu click or accelerator would (tests).
  void Activate(const std::string& action, const std::string& target = "");
  // The menus as the bar shows them now.
  const std::vector<Menu>& Shown() const { return shown_; }

private:
  GtkApplication* app_;
  Actions actions_;
  GMenu* bar_;              // the application's menu bar model for the whole run
  std::vector<Menu> shown_; // what bar_ holds
  MenuState state_;
};

} // namespace Quorvane::Entry
