#pragma once
// The services the program hands to the session controller, the menus and the update controller,
// made apart from the application's start-up so that each is tested with fakes: USB sharing's
// session hooks and the broker's USB flag, the update controller with its alert and relaunch,
// the support-reply notifier's click, and the clock the maintenance window reads.
//
// Threads: main thread only, except the function of UsbSharingFlag (the broker client asks it on
// its connect thread; it reads the helper's file and the settings, both safe there).

#include "app/shell/MethodServices.h"
#include "app/stream/link/SessionSeams.h"
#include "app/support/UpdateController.h"
#include "app/usb/UsbRedirection.h"
#include "base/LogSink.h"
#include "platform/core/Observable.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Entry {

// The session controller's USB hooks, answered by USB sharing. Without its helper installed the
// feature is off: there is no USB sharing and every hook has nothing to do.
class ProgramSessionServices final : public Stream::SessionUsb {
public:
  // The link USB sharing speaks over for the session being negotiated; none between sessions.
  using UsbLinkSource = std::function<std::shared_ptr<Usb::UsbStreamLink>()>;
  // `usbIfInstalled`: none when the helper is not installed.
  ProgramSessionServices(Usb::UsbRedirection* usbIfInstalled,
                         Platform::Required<UsbLinkSource> usbLink);
  // At shutdown, before USB sharing goes: every hook does nothing from here on, whatever the
  // controller still calls while it is taken down, and the links' USB messages are dropped.
  void Detach() {
    usb_ = nullptr;
    usbMessages_.reset();
  }

  void UsbNegotiate(uint16_t hostCaps2) override;
  void UsbEndSession(bool forgetChoices) override;
  void UsbMarkOrgBlocked() override;
  void UsbReattachAfterPathRestore() override;
  std::weak_ptr<Stream::UsbMessageSink> UsbMessages() override { return usbMessages_; }

private:
  Usb::UsbRedirection* usb_;
  Platform::Required<UsbLinkSource> usbLink_;
  std::shared_ptr<Stream::UsbMessageSink> usbMessages_; // none without USB sharing
};

// USB sharing's way out over a session link (SessionUsbLink); none for no link.
std::shared_ptr<Usb::UsbStreamLink> UsbLinkOf(const std::shared_ptr<Stream::SessionLink>& link);

// The broker's question whether to advertise USB: the helper is installed and the user's switch
// is on. Asked again for every connect, so switching it off takes effect at the next one.
std::function<bool()> UsbSharingFlag(std::string helperExecutable, Platform::Settings& settings);

// A warning alert: message text, informative text and buttons (the first is the default); `done`
// gets the index of the button pressed, -1 when the alert was closed another way.
using AlertFn =
    std::function<void(const std::string& message, const std::string& informative,
                       const std::vector<std::string>& buttons, std::function<void(int)> done)>;
// The desktop's alert (a GtkMessageDialog).
AlertFn DesktopAlert();

inline constexpr const char* kUpdateAlertTitle = "Quorvane";
// The update controller's message: the app's name as the message, the text as the informative
// text and one "OK" button.
std::function<void(const std::string&)> UpdateMessageAlert(AlertFn alert);

// Replaces this process with `executable` given `args` after its own name; false with the
// reason when that failed.
using ExecFn = std::function<bool(const std::filesystem::path& executable,
                                  const std::vector<std::string>& args, std::string* why)>;
// The update controller's relaunch: logs, flushes the logs (the process image is replaced), then
// execs the installed build with this run's arguments. A failed exec is logged and the running
// build carries on.
std::function<void(const std::filesystem::path&)> UpdateRelaunch(std::vector<std::string> args,
                                                                 Base::LogSink log,
                                                                 std::function<void()> flush,
                                                                 ExecFn exec = nullptr);

// Local time as hour * 60 + minute.
int LocalMinuteOfDay();

inline constexpr const char* kClientBuildVersion = "2026-10-15-0001";

// The bridge's "app.checkForUpdates" and the menu item, as the shell sees them.
class ControllerUpdateChecker final : public Shell::UpdateChecker {
public:
  // The one listener of the controller's messages; the alert wrapper tells it each one.
  using Listener = std::shared_ptr<std::function<void(const std::string&)>>;
  ControllerUpdateChecker(Support::UpdateController* controller, Listener listener)
      : controller_(controller), listener_(std::move(listener)) {}
  void CheckNow(bool userInitiated) override {
    if (controller_)
      controller_->CheckNow(userInitiated);
  }
  void SetOnMessage(std::function<void(const std::string&)> onMessage) override {
    if (listener_)
      *listener_ = std::move(onMessage);
  }

private:
  Support::UpdateController* controller_;
  Listener listener_;
};

// What the program's update controller is given from the rest of the app. The "optional..."
// members may be left out, each to the stated default; the program gives each.
struct UpdateWiring {
  Platform::Required<Platform::MainExecutor*> main;
  Platform::Required<Platform::Clock*> clock;
  Platform::Required<Platform::Settings*> settings;
  Platform::Required<Platform::HttpClient*> http;
  Support::UpdateServiceConfig service;
  std::filesystem::path installRoot{};
  std::string osBuild{}; // empty where the system does not say
  // Whether the stream's video shows, and its changes; none: never visible.
  Platform::Observable<bool>* optionalVideoVisible = nullptr;
  // On the update worker; none: nobody signed in.
  std::function<WipedString()> optionalAccessToken{};
  Platform::RequiredFn<void(const std::string&)> showMessage;
  Platform::RequiredFn<void(const std::filesystem::path&)> relaunch;
  std::function<int()> optionalLocalMinuteOfDay{}; // LocalMinuteOfDay when none
  Platform::RequiredFn<void(std::string_view)> log;
  // The controller's queues; none: threads of its own.
  Platform::SerialQueue* optionalWorker = nullptr;
  Platform::SerialQueue* optionalTimers = nullptr;
};

// The update controller with what it owns. Destroyed in reverse order: the visibility
// subscription and the controller before the queues it posts to.
struct ProgramUpdates {
  std::unique_ptr<Platform::SerialQueue> ownedWorker, ownedTimers;
  std::shared_ptr<Platform::Subscription> videoWatch;
  std::unique_ptr<Support::UpdateController> controller;
};
ProgramUpdates MakeProgramUpdates(UpdateWiring wiring);

} // namespace Quorvane::Entry
