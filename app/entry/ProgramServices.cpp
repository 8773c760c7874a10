/*
 * Connects the session controller and the updater to the desktop program. ProgramSessionServices
 * passes the controller's USB calls to the redirection and does nothing when there is none. The
 * free functions return callbacks for alerts, settings checks and relaunching, and
 * MakeProgramUpdates puts the updater together, making the queues its caller left out and keeping
 * them beside the controller that uses them.
 */
#include "app/entry/ProgramServices.h"

#include "app/entry/SessionUsbLink.h"
#include "app/entry/UsbLinkSink.h"
#include "app/support/Relaunch.h"
#include "platform/input/GtkAlert.h"

#include <ctime>

namespace Quorvane::Entry {

// With no redirection the message sink stays null as well, so usb_ and usbMessages_ are either
// both set or both empty.
ProgramSessionServices::ProgramSessionServices(Usb::UsbRedirection* usbIfInstalled,
                                               Platform::Required<UsbLinkSource> usbLink)
    : usb_(usbIfInstalled), usbLink_(std::move(usbLink)),
      usbMessages_(usbIfInstalled ? std::make_shared<UsbLinkSink>(usbIfInstalled->Inbound())
                                  : nullptr) {}

void ProgramSessionServices::UsbNegotiate(uint16_t hostCaps2) {
  if (usb_)
    usb_->Negotiate(usbLink_(), hostCaps2);
}

void ProgramSessionServices::UsbEndSession(bool forgetChoices) {
  if (usb_)
    usb_->EndSession(forgetChoices);
}

void ProgramSessionServices::UsbMarkOrgBlocked() {
  if (usb_)
    usb_->MarkOrgBlocked();
}

void ProgramSessionServices::UsbReattachAfterPathRestore() {
  if (usb_)
    usb_->ReattachAfterPathRestore();
}

std::shared_ptr<Usb::UsbStreamLink> UsbLinkOf(const std::shared_ptr<Stream::SessionLink>& link) {
  // No session link gives no USB link, instead of a wrapper around null.
  if (!link)
    return nullptr;
  return std::make_shared<SessionUsbLink>(link);
}

std::function<bool()> UsbSharingFlag(std::string helperExecutable, Platform::Settings& settings) {
  // The setting is read at each call, so a later change by the user counts. It is held by
  // reference and must outlive the returned function.
  return [helper = std::move(helperExecutable), &settings] {
    return Usb::UsbRedirection::IsEnabledByUser(helper, settings);
  };
}

AlertFn DesktopAlert() {
  return [](const std::string& message, const std::string& informative,
            const std::vector<std::string>& buttons, std::function<void(int)> done) {
    Platform::ShowWarningAlert(message, informative, buttons, std::move(done));
  };
}

std::function<void(const std::string&)> UpdateMessageAlert(AlertFn alert) {
  return [alert = std::move(alert)](const std::string& text) {
    // Without an alert function the message is dropped. The single button leaves no choice to act
    // on, so its answer is ignored.
    if (alert)
      alert(kUpdateAlertTitle, text, {"OK"}, [](int) {});
  };
}

std::function<void(const std::filesystem::path&)> UpdateRelaunch(std::vector<std::string> args,
                                                                 Base::LogSink log,
                                                                 std::function<void()> flush,
                                                                 ExecFn exec) {
  // A caller can pass its own exec to see the relaunch without the process being replaced.
  if (!exec)
    exec = &Support::RelaunchInto;
  return [args = std::move(args), log = std::move(log), flush = std::move(flush),
          exec = std::move(exec)](const std::filesystem::path& executable) {
    if (log)
      log("[Update] relaunching into " + executable.string());
    // The process image is about to be replaced: what the logs hold must be written first.
    if (flush)
      flush();
    std::string why;
    // Coming back with false means the relaunch did not happen; the reason is in why, and the
    // function simply returns so the program keeps running.
    if (!exec(executable, args, &why) && log)
      log("[Update] relaunch failed: " + why + " — carrying on with the running build");
  };
}

// Minutes since local midnight, 0 to 1439: 13:05 gives 13 * 60 + 5 = 785. A failed conversion
// gives 0, which reads the same as midnight.
int LocalMinuteOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local))
    return 0;
  return local.tm_hour * 60 + local.tm_min;
}

ProgramUpdates MakeProgramUpdates(UpdateWiring wiring) {
  ProgramUpdates parts;
  if (!wiring.optionalWorker) {
    parts.ownedWorker = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.update");
    wiring.optionalWorker = parts.ownedWorker.get();
  }
  if (!wiring.optionalTimers) {
    parts.ownedTimers = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.update-timers");
    wiring.optionalTimers = parts.ownedTimers.get();
  }
  // The returned parts own the subscription holder and the callback below keeps only a weak
  // pointer, so the watch ends with the parts, and a call after that subscribes to nothing.
  parts.videoWatch = std::make_shared<Platform::Subscription>();
  Platform::Observable<bool>* visible = wiring.optionalVideoVisible;
  std::weak_ptr<Platform::Subscription> watch = parts.videoWatch;
  Support::UpdateController::Environment env{
      .main = wiring.main,
      .worker = wiring.optionalWorker,
      .timers = wiring.optionalTimers,
      .clock = wiring.clock,
      .settings = wiring.settings,
      .http = wiring.http,
      .service = std::move(wiring.service),
      .installRoot = std::move(wiring.installRoot),
      .osBuild = std::move(wiring.osBuild),
      .accessToken = wiring.optionalAccessToken
                         ? std::move(wiring.optionalAccessToken)
                         : std::function<WipedString()>([] { return WipedString(); }),
      .videoVisible = [visible] { return visible && visible->Get(); },
      .watchVideoVisible =
          [visible, watch](std::function<void(bool)> changed) {
            auto holder = watch.lock();
            // Assigning over the holder replaces the earlier subscription, so one watch is kept at
            // a time. With no observable nothing is watched, and videoVisible answers false.
            if (visible && holder)
              *holder = visible->Subscribe(std::move(changed));
          },
      .showMessage = wiring.showMessage.Get(),
      .relaunch = wiring.relaunch.Get(),
      .localMinuteOfDay = wiring.optionalLocalMinuteOfDay
                              ? std::move(wiring.optionalLocalMinuteOfDay)
                              : std::function<int()>(&LocalMinuteOfDay),
      .log = wiring.log.Get()};
  // The controller holds plain pointers to the queues. Returning parts moves only their owning
  // pointers, not the queues themselves, so those addresses stay valid.
  parts.controller = std::make_unique<Support::UpdateController>(std::move(env));
  return parts;
}

} // namespace Quorvane::Entry
