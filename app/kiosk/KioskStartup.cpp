#include "app/kiosk/KioskStartup.h"

#include "app/kiosk/BluezBluetooth.h"
#include "app/kiosk/DesktopClockFormat.h"
#include "app/kiosk/DisplayChanges.h"
#include "app/kiosk/GtkLabelPanels.h"
#include "app/kiosk/NetworkManagerFacts.h"
#include "app/kiosk/NetworkManagerWifi.h"
#include "app/kiosk/PulseAudioSystem.h"
#include "app/kiosk/SavedDisplayLayout.h"
#include "app/kiosk/SystemProxy.h"
#include "app/kiosk/TerminalAudio.h"
#include "app/kiosk/TerminalClock.h"
#include "app/kiosk/TerminalIdentify.h"
#include "app/kiosk/TerminalInfo.h"
#include "app/kiosk/X11Desktop.h"
#include "app/kiosk/X11Displays.h"
#include "app/kiosk/X11Keyboard.h"
#include "app/kiosk/X11KioskLockdown.h"
#include "platform/core/SerialQueue.h"

namespace Quorvane::Kiosk {
namespace {

// Outside the kiosk account the option sets have nothing to hide or grab.
class NoPresentation final : public PresentationOptions {
public:
  void Apply(int) override {}
};

// Each blocking service gets a serial thread of its own, so none holds up the main thread or
// waits behind another: NetworkManager (Wi-Fi and the network facts), the sound server (each call
// may wait seconds), logind's idle hint, the clock facts (timedated and the zone list) and the
// keyboard layouts (a large catalogue, and setxkbmap).
struct Worker {
  Platform::ThreadSerialQueue queue;
  Platform::BackgroundWork work;
  Worker(Platform::MainExecutor& main, const char* name) : queue(name), work(queue, main) {}
};

std::shared_ptr<Platform::BackgroundWork> MakeWorker(Platform::MainExecutor& main,
                                                     const char* name) {
  auto worker = std::make_shared<Worker>(main, name);
  return std::shared_ptr<Platform::BackgroundWork>(worker, &worker->work);
}

// What the report reads, with NetworkManager's facts kept alive as long as the sources are.
struct ReportSources {
  std::unique_ptr<NetworkManagerFacts> facts;
  TerminalInfoSources sources;
};

// The option sets and the lockdown gate over them.
void StartLockdown(KioskRuntime& rt, const KioskStartup& startup) {
  // The kiosk account only ever signs in to the kiosk X session, so its locks take the keys
  // there whether or not this launch is the shell.
  if (rt.kioskUser)
    rt.presentation = std::make_unique<X11KeyGrabs>(startup.display, startup.log);
  else
    rt.presentation = std::make_unique<NoPresentation>();
  rt.lockdown = std::make_unique<KioskLockdown>(*rt.presentation, startup.log);
}

void StartIdleHint(KioskRuntime& rt, const KioskStartup& startup) {
  auto idle = std::make_shared<X11IdleTime>(startup.display);
  rt.idleTime = [idle] { return idle->Read(); };
  // Logind is asked on a worker of its own (each call may block up to its time-out).
  auto idleWork = MakeWorker(*startup.main, "kiosk-idle-hint");
  rt.idleHint = std::make_unique<KioskIdleHint>(KioskIdleHint::Environment{
      startup.main, rt.idleTime,
      [idleWork, bus = startup.systemBus](bool hint, std::function<void(bool)> answered) {
        idleWork
            ->Run<bool>(
                [hint, bus](const Platform::CancelFlag&) { return SetLogindIdleHint(hint, bus); },
                std::move(answered))
            .Detach();
      },
      startup.log});
  rt.idleHint->Start();
}

// The kiosk shell's black desktop and its idle hint.
void StartDesktop(KioskRuntime& rt, const KioskStartup& startup) {
  rt.desktopScreens = std::make_unique<X11Desktop>(startup.display);
  rt.desktop = std::make_unique<KioskDesktop>(KioskDesktop::Environment{
      rt.desktopScreens.get(), startup.main, rt.kioskUser, rt.kioskShell, startup.log});
  rt.desktop->Start();
  if (startup.logindIdleHint)
    StartIdleHint(rt, startup);
}

// The helper client.
void ConnectHelper(KioskRuntime& rt, KioskStartup& startup) {
  // The client's failures are the only trace of a helper that does not answer.
  if (!startup.helper.log)
    startup.helper.log = startup.log;
  rt.helperClient = std::make_shared<const KioskHelperClient>(startup.helper);
  rt.helperChannel = std::make_unique<AsyncHelperChannel>(rt.helperClient, *startup.main);
}

// The clock facts the settings read, on a worker of their own, and the 24-hour choice's store.
struct ClockOperations {
  std::function<void(const std::string& zone, std::function<void(bool)> known)> knownZone;
  std::function<void(const Json& lastSync, std::function<void(Json)> answer)> clockState;
  std::shared_ptr<DesktopClockFormat> format;
};

ClockOperations MakeClockOperations(const KioskStartup& startup, Platform::Settings& stored) {
  auto clockFacts = std::make_shared<SystemClockFacts>(startup.systemBus, startup.tzdataPath);
  // The 24-hour choice goes where the session's clocks read it.
  auto clockFormat = std::make_shared<DesktopClockFormat>(stored, kUse24HourKey);
  auto clockWork = MakeWorker(*startup.main, "kiosk-clock");
  ClockOperations ops;
  ops.format = clockFormat;
  // The zone list is a file of a few hundred kilobytes: read beside the other clock facts.
  ops.knownZone = [clockWork, tzdata = startup.tzdataPath](const std::string& zone,
                                                           std::function<void(bool)> known) {
    clockWork
        ->Run<bool>(
            [zone, tzdata](const Platform::CancelFlag&) { return ZoneKnownInTzdata(zone, tzdata); },
            std::move(known))
        .Detach();
  };
  ops.clockState = [clockFacts, clockFormat, clockWork](const Json& lastSync,
                                                        std::function<void(Json)> answer) {
    // The desktop's clock format is read here, on the main thread.
    std::optional<Json> use24 = clockFormat->Get(kUse24HourKey);
    clockWork
        ->Run<Json>(
            [clockFacts, use24, lastSync](const Platform::CancelFlag&) {
              return ClockState(*clockFacts, use24, lastSync, std::chrono::system_clock::now());
            },
            std::move(answer))
        .Detach();
  };
  return ops;
}

// The displays, their changes and the identify labels shown on them.
void ServeDisplaysAndIdentify(KioskRuntime& rt, const KioskStartup& startup,
                              Platform::Settings& stored, bool kiosk) {
  auto displays = std::make_shared<X11Displays>(startup.display);
  if (kiosk)
    RestoreDisplayLayout(*displays, stored, startup.log); // the arrangement made at this terminal
  ServeDisplays(*rt.settings, displays, startup.log);
  // The changes and their revert hold the displays for the runtime's life.
  auto changes = std::shared_ptr<DisplayChanges>(
      new DisplayChanges({displays.get(), startup.main, startup.log, &stored}),
      [displays](DisplayChanges* c) { delete c; });
  ServeDisplayChanges(*rt.settings, changes);
  rt.screens = startup.screens ? startup.screens : std::make_shared<Platform::GdkScreenProvider>();
  rt.labelPanels = startup.labelPanels ? startup.labelPanels : std::make_shared<GtkLabelPanels>();
  auto identify = std::shared_ptr<TerminalIdentify>(
      new TerminalIdentify(
          {rt.screens.get(), displays.get(), rt.labelPanels.get(), startup.main, startup.log}),
      [displays, screens = rt.screens, panels = rt.labelPanels](TerminalIdentify* i) { delete i; });
  ServeIdentify(*rt.settings, identify);
}

// Wi-Fi, the network facts and the terminal report share one worker.
void ServeWifiAndNetwork(KioskRuntime& rt, const KioskStartup& startup) {
  std::shared_ptr<Platform::BackgroundWork> background = MakeWorker(*startup.main, "kiosk-wifi");
  ServeWifi(*rt.settings,
            std::make_shared<NetworkManagerWifi>(NetworkManagerWifi::Options{
                startup.systemBus, startup.userName.value_or(CurrentUserName())}),
            startup.log, background);
  auto report = std::make_shared<ReportSources>();
  if (startup.networkManager)
    report->facts = std::make_unique<NetworkManagerFacts>(startup.systemBus);
  report->sources.facts = report->facts.get();
  report->sources.appVersion = startup.appVersion;
  std::shared_ptr<TerminalInfoSources> sources(report, &report->sources);
  ServeNetwork(*rt.settings, sources, background);
  rt.terminalReport = [sources, background](const std::string& terminalName,
                                            std::function<void(Json)> done) {
    background
        ->Run<Json>(
            [sources, terminalName](const Platform::CancelFlag&) {
              return TerminalReport(terminalName, *sources);
            },
            std::move(done))
        .Detach();
  };
}

void ServeSavedKeyboard(KioskRuntime& rt, const KioskStartup& startup, Platform::Settings& stored,
                        bool kiosk) {
  auto keyboard = std::make_shared<SavedKeyboardLayouts>(
      startup.keyboard ? startup.keyboard : std::make_shared<X11Keyboard>(startup.display), stored);
  auto keyboardWork = MakeWorker(*startup.main, "kiosk-keyboard");
  if (kiosk) // the layout chosen at this terminal, before any page asks (the same queue)
    keyboardWork
        ->Run<bool>(
            [keyboard, settings = &stored, log = startup.log](const Platform::CancelFlag&) {
              RestoreKeyboard(*keyboard, *settings, log);
              return true;
            },
            [](bool) {})
        .Detach();
  ServeKeyboard(*rt.settings, keyboard, startup.log, keyboardWork);
}

void StartBluetooth(KioskRuntime& rt, const KioskStartup& startup) {
  auto host =
      std::make_shared<BluezBluetooth>(*startup.main, BluezBluetooth::Options{startup.systemBus});
  TerminalBluetooth::Environment env{host.get(), startup.main, rt.screens.get(),
                                     rt.labelPanels.get(), startup.log};
  // Whoever holds the operations holds the stack and the screens with them.
  std::shared_ptr<TerminalBluetooth> bluetooth(
      new TerminalBluetooth(std::move(env)),
      [host, screens = rt.screens, panels = rt.labelPanels](TerminalBluetooth* b) { delete b; });
  bluetooth->Start();
  ServeBluetooth(*rt.settings, bluetooth);
}

} // namespace

std::unique_ptr<KioskRuntime> StartKiosk(KioskStartup startup) {
  auto rt = std::make_unique<KioskRuntime>();
  rt->kioskUser = IsKioskUserName(startup.userName.value_or(CurrentUserName()));
  rt->kioskShell = HasKioskShellArgument(startup.arguments);
  const bool kiosk = rt->kioskUser && rt->kioskShell;

  StartLockdown(*rt, startup);
  if (kiosk)
    StartDesktop(*rt, startup);

  ConnectHelper(*rt, startup);
  Platform::Settings& stored = *startup.settings;
  ClockOperations clock = MakeClockOperations(startup, stored);
  std::shared_ptr<DesktopClockFormat> clockFormat = clock.format;
  rt->settings = std::make_shared<TerminalSettings>(
      TerminalSettings::Environment{.clock = startup.clock,
                                    .helper = rt->helperChannel.get(),
                                    .kioskGate = [kiosk] { return kiosk; },
                                    .log = startup.log,
                                    .knownZone = std::move(clock.knownZone),
                                    .clockState = std::move(clock.clockState)});
  ServeAudio(*rt->settings, startup.audio ? startup.audio : std::make_shared<PulseAudioSystem>(),
             startup.log, MakeWorker(*startup.main, "kiosk-audio"));
  ServeSystemProxyRead(*rt->settings);
  ServeDisplaysAndIdentify(*rt, startup, stored, kiosk);
  ServeClock(*rt->settings, clockFormat, startup.log);
  ServeWifiAndNetwork(*rt, startup);
  ServeSavedKeyboard(*rt, startup, stored, kiosk);
  if (kiosk && startup.bluetooth)
    StartBluetooth(*rt, startup);
  if (startup.registry)
    RegisterTerminalMethods(*startup.registry, rt->settings);
  return rt;
}

} // namespace Quorvane::Kiosk
