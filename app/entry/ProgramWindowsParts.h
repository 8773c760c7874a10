#pragma once
// What the program's stream windows hold, shared between ProgramWindows' own file and its host's
// (ProgramWindowsHost): the window system, the views, the input pieces and the HUD's helpers.
//
// Threads: main thread only.

#include "app/entry/ProgramWindows.h"

#include "app/channels/GtkInputHost.h"
#include "app/channels/InputHandler.h"
#include "app/channels/KeyboardModule.h"
#include "app/channels/LinuxInputBridge.h"
#include "app/channels/ShortcutPermissions.h"
#include "app/channels/StreamKeyCapture.h"
#include "app/entry/ProgramWindowsServices.h"
#include "app/stream/view/StreamView.h"
#include "app/ui/hud/HudFont.h"
#include "app/ui/hud/HudViewport.h"
#include "app/ui/overlay/StreamOverlays.h"
#include "app/windows/GtkWindowSystem.h"
#include "app/windows/KioskFullscreen.h"
#include "app/windows/StreamManagerBinding.h"
#include "app/windows/WindowSessionServices.h"
#include "platform/input/GdkStreamInput.h"
#include "platform/input/X11KeyboardLayout.h"

#include <map>
#include <memory>

namespace Quorvane::Entry {

struct ProgramWindows::Parts {
  Parts(Platform::MainExecutor& main, Platform::ScreenProvider& screens)
      : windowSystem(main, screens) {}
  Windows::GtkWindowSystem windowSystem;
  std::unique_ptr<Windows::KioskFullscreen> kiosk;
  std::unique_ptr<Windows::StreamManagerLayoutLink> link;
  std::unique_ptr<Services> services;
  std::unique_ptr<Windows::WindowSessionServices> windowRole;
  std::unique_ptr<Host> host;
  Platform::Subscription screenWatch;
  Windows::KioskFullscreen::Token fullScreenWatch;
  std::unique_ptr<Hud::HudFont> font;
  // The main window's content height, which the developer panel sizes itself from; measured
  // again whenever the window's size changes.
  std::unique_ptr<Hud::HudViewport> viewport;
  unsigned long viewportWatch = 0;
  // The per-monitor windows' stream views and the HUD labels over them, by monitor.
  std::map<uint8_t, std::unique_ptr<Stream::StreamView>> headViews;
  std::map<uint8_t, std::shared_ptr<Stream::FrameSink>> headSinks;
  std::map<uint8_t, GtkWidget*> headLabels;
  // Each per-monitor window's own pointer, key and focus events, handed to the one input handler
  // (which maps them by window while every screen has its window).
  struct HeadInput {
    std::unique_ptr<Platform::GdkStreamInput> events;
    std::unique_ptr<Channels::LinuxInputBridge> bridge;
  };
  std::map<uint8_t, HeadInput> headInputs;
  // The picture totals of per-monitor views that have gone.
  Stream::PresentStats retiredPictures;
  // Input on the main stream view.
  Stream::StreamView* mainView = nullptr;
  std::unique_ptr<Platform::GdkStreamInput> gdkInput;
  // The keyboard capture over the main view's window and the per-monitor ones (the main window is
  // hidden while every screen has its own, and a grab needs a shown window).
  std::unique_ptr<Channels::StreamKeyCapture> keyCapture;
  std::unique_ptr<Platform::X11KeyboardLayout> keyboardLayout;
  std::unique_ptr<Channels::KeyboardModule> keyboard;
  std::unique_ptr<Channels::GtkInputHost> inputHost;
  // A keyboard capture that cannot be made is reported through these (another client holds the
  // keyboard: X11 has no permission to ask for, so it is logged).
  Channels::X11PermissionService permissionService;
  Channels::GtkAlertPresenter alerts;
  std::unique_ptr<Channels::PermissionCheck> permissions;
  std::unique_ptr<Channels::InputHandler> input;
  std::unique_ptr<Channels::LinuxInputBridge> bridge;
  std::unique_ptr<Overlay::StreamOverlays> overlays;
};

} // namespace Quorvane::Entry
