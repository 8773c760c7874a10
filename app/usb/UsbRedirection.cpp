#include "app/usb/UsbRedirection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorvane::Usb {
const char* ToString(UsbSessionState s) {
  switch (s) {
  case UsbSessionState::none:
    return "none";
  case UsbSessionState::notAdvertised:
    return "notAdvertised";
  case UsbSessionState::hostDeclined:
    return "hostDeclined";
  case UsbSessionState::orgBlocked:
    return "orgBlocked";
  case UsbSessionState::ready:
    return "ready";
  }
  return "none";
}

const char* ToString(UsbDaemonStatus s) {
  switch (s) {
  case UsbDaemonStatus::unavailable:
    return "unavailable";
  case UsbDaemonStatus::notRegistered:
    return "notRegistered";
  case UsbDaemonStatus::requiresApproval:
    return "requiresApproval";
  case UsbDaemonStatus::enabled:
    return "enabled";
  }
  return "unavailable";
}

const char* ToString(UsbHelperState::Kind k) {
  switch (k) {
  case UsbHelperState::Kind::idle:
    return "idle";
  case UsbHelperState::Kind::running:
    return "running";
  case UsbHelperState::Kind::failed:
    return "failed";
  case UsbHelperState::Kind::heldBySystem:
    return "heldBySystem";
  case UsbHelperState::Kind::refused:
    return "refused";
  case UsbHelperState::Kind::busy:
    return "busy";
  case UsbHelperState::Kind::serviceStopped:
    return "serviceStopped";
  }
  return "idle";
}

UsbDaemonStatus ReadDaemonStatus(const Platform::ServiceRegistry& registry, bool helperPresent) {
  using Platform::UnitFileState;
  if (!helperPresent)
    return UsbDaemonStatus::unavailable;
  UnitFileState socket = registry.State(kDaemonSocketUnit);
  UnitFileState service = registry.State(kDaemonServiceUnit);
  if (socket == UnitFileState::masked || service == UnitFileState::masked)
    return UsbDaemonStatus::unavailable;
  if (socket == UnitFileState::notFound || service == UnitFileState::notFound)
    return UsbDaemonStatus::notRegistered;
  return socket == UnitFileState::enabled ? UsbDaemonStatus::enabled
                                          : UsbDaemonStatus::requiresApproval;
}

bool UsbRedirection::IsEnabledByUser(const std::string& helperExecutable,
                                     const Platform::Settings& settings) {
  if (helperExecutable.empty() || access(helperExecutable.c_str(), X_OK) != 0)
    return false;
  auto v = settings.Get(kUsbRedirectionKey);
  return !v || !v->is_boolean() || v->get<bool>();
}

UsbRedirection::UsbRedirection(UsbRedirectionEnvironment env)
    : env_(std::move(env)), state_(*env_.main, UsbState{}), listWork_(*env_.listQueue, *env_.main) {
  if (!env_.log)
    env_.log = AppLog();
  if (!env_.socketPair)
    env_.socketPair = [](int fds[2]) {
      return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    };
  if (!env_.helperExecutable.empty() && access(env_.helperExecutable.c_str(), X_OK) != 0)
    env_.helperExecutable.clear();
  auto stored = env_.settings->Get(kUsbRedirectionKey);
  bool enabled = !stored || !stored->is_boolean() || stored->get<bool>();
  UsbDaemonStatus status = env_.daemonStatus ? env_.daemonStatus() : UsbDaemonStatus::unavailable;
  update([&](UsbState& s) {
    s.enabled = enabled;
    s.daemonStatus = status;
    s.approvalCommand =
        status == UsbDaemonStatus::requiresApproval ? kDaemonEnableCommand : std::string();
  });
}

UsbRedirection::~UsbRedirection() {
  appTerminating();
  daemon_.reset();
  if (bridge_)
    bridge_->stop();
  bridge_.reset();
}

void UsbRedirection::log(const std::string& line, std::optional<CSLevel> level) const {
  env_.log(line, level);
}

void UsbRedirection::update(const std::function<void(UsbState&)>& change) {
  UsbState next = state_.Get();
  change(next);
  next.shouldOfferDaemonAccess = next.daemonStatus == UsbDaemonStatus::notRegistered &&
                                 next.sessionState == UsbSessionState::ready &&
                                 std::any_of(next.devices.begin(), next.devices.end(),
                                             [](const UsbDevice& d) { return !d.capturable; });
  if (!(next == state_.Get()))
    state_.Set(std::move(next));
}

bool UsbRedirection::daemonRoute() const {
  return current().daemonStatus == UsbDaemonStatus::enabled && !daemonFailed_;
}

UsbDaemon& UsbRedirection::daemon() {
  if (!daemon_) {
    std::weak_ptr<int> alive = alive_;
    Platform::MainExecutor* main = env_.main;
    auto onLost = [alive, main, this] {
      main->Post([alive, this] {
        if (!alive.expired())
          daemonServeLost();
      });
    };
    daemon_ = env_.makeDaemon ? env_.makeDaemon(onLost) : nullptr;
    if (!daemon_)
      daemon_ = std::make_shared<UsbDaemonClient>(UsbDaemonClient::Options{}, onLost);
  }
  return *daemon_;
}

void UsbRedirection::setHelperState(UsbHelperState s) {
  update([&](UsbState& st) { st.helperState = s; });
}

void UsbRedirection::setSelected(std::set<std::string> selected) {
  update([&](UsbState& st) { st.selected = std::move(selected); });
}

// ---- Session ----

void UsbRedirection::negotiate(std::shared_ptr<UsbStreamLink> link, uint16_t hostCaps2) {
  endSession(false);
  if (env_.helperExecutable.empty() || !link)
    return;
  bool client = (link->advertisedCaps2() & kUsbCapabilityBit) != 0;
  bool host = (hostCaps2 & kUsbCapabilityBit) != 0;
  log(std::string("[USB] negotiated: client=") + (client ? "true" : "false") +
      " host=" + (host ? "true" : "false"));
  if (!client || !host) {
    update([&](UsbState& s) {
      s.sessionState = client ? UsbSessionState::hostDeclined : UsbSessionState::notAdvertised;
    });
    return;
  }
  bridge_ = std::make_shared<UsbBridge>(env_.bridge);
  bridge_->start();
  std::weak_ptr<UsbStreamLink> weakLink = link;
  // The link calls the sink outside its lock with its own copy, so the sink may run after it was
  // cleared: it holds the bridge weakly.
  std::weak_ptr<UsbBridge> weakBridge = bridge_;
  // Runs on the bridge's read thread: holding a message there holds back the server, whose
  // socket then fills. A message that cannot go at all detaches the server, which ends its
  // session and releases the devices, rather than leaving the machine's request unanswered.
  // The bridge outlives its read threads (its destructor joins them), so the raw pointer holds;
  // a strong one taken here could make this thread the bridge's last owner and its joiner.
  UsbBridge* bridge = bridge_.get();
  bridge_->setToHost(
      [weakLink, bridge, hold = env_.sendHold, log = env_.log](std::vector<uint8_t> message) {
        auto l = weakLink.lock();
        UsbSendOutcome outcome = l ? SendHeld(*l, message, hold) : UsbSendOutcome::lost;
        if (outcome == UsbSendOutcome::sent)
          return;
        if (outcome == UsbSendOutcome::queueFull)
          log("[USB] the session did not take a USB packet within " +
                  std::to_string(hold.limit.count()) + " ms; detaching the USB server",
              CSLevel::error);
        else
          log("[USB] the session is gone; detaching the USB server", std::nullopt);
        bridge->detachHelper();
      });
  link->setUsbSink([weakBridge](std::span<const uint8_t> packet) {
    if (auto b = weakBridge.lock())
      b->sendToHelper(packet);
  });
  link_ = std::move(link);
  update([](UsbState& s) { s.sessionState = UsbSessionState::ready; });
  if (!hotplug_ && env_.makeHotplug) {
    std::weak_ptr<int> alive = alive_;
    hotplug_ = env_.makeHotplug([this, alive](UsbPlugEvent event, bool added) {
      if (!alive.expired())
        handlePlugEvent(event, added);
    });
  }
  if (hotplug_)
    hotplug_->arm();
  if (current().devices.empty())
    refreshDevices();
  if (!current().selected.empty())
    serveSelected();
}

void UsbRedirection::endSession(bool forgetChoices) {
  dismissPrompt();
  if (forgetChoices) {
    declined_.clear();
    confirmedTakeover_.clear();
  }
  stopServing();
  if (link_)
    link_->setUsbSink(nullptr);
  link_.reset();
  if (bridge_)
    bridge_->stop();
  bridge_.reset();
  update([](UsbState& s) { s.sessionState = UsbSessionState::none; });
}

void UsbRedirection::markOrgBlocked() {
  endSession(false);
  update([](UsbState& s) { s.sessionState = UsbSessionState::orgBlocked; });
}

void UsbRedirection::reattachAfterPathRestore() {
  if (current().sessionState != UsbSessionState::ready || current().selected.empty())
    return;
  log("[USB] path restored \u2014 reattaching the selected devices");
  serveSelected();
}

// ---- Selection and serving ----

void UsbRedirection::applySelection(const std::string& id, bool selected) {
  std::set<std::string> next = current().selected;
  bool changed = selected ? next.insert(id).second : next.erase(id) > 0;
  if (!changed)
    return;
  size_t count = next.size();
  setSelected(std::move(next));
  log("[USB] device " + id + " " + (selected ? "selected" : "released") + ", " +
      std::to_string(count) + " selected");
  if (current().sessionState != UsbSessionState::ready)
    return;
  if (count > 0) {
    serveSelected();
  } else {
    stopServing();
    setHelperState({});
  }
}

void UsbRedirection::serveSelected() {
  stopServing();
  if ((!daemonRoute() && env_.helperExecutable.empty()) || !bridge_ || current().selected.empty())
    return;
  // The previous helper still holds its devices until it has gone: a new one started now could
  // find them claimed and exit, and the daemon would refuse them; either empties the selection.
  // Its exit (or the limit) starts the next serve, by whichever route is in force then.
  if (exiting_) {
    serveAfterExit_ = true;
    setHelperState({UsbHelperState::Kind::running, 0}); // under way, as the user asked
    if (!exitTimer_.Active()) {
      std::weak_ptr<int> alive = alive_;
      exitTimer_ = env_.main->PostAfter(kHelperExitWait, [alive, this] {
        if (alive.expired())
          return;
        log("[USB] helper pid " + std::to_string(*exiting_) + " still running after " +
                std::to_string(kHelperExitWait.count()) + " ms; serving anyway",
            CSLevel::error);
        previousHelperGone();
      });
    }
    return;
  }
  startServing();
}

void UsbRedirection::startServing() {
  if (daemonRoute())
    serveThroughDaemon();
  else
    launchHelper();
}

void UsbRedirection::previousHelperGone() {
  exiting_.reset();
  exitTimer_.Cancel();
  if (bridge_ && !daemonServing_ && !helper_)
    bridge_->detachHelper(bridge_->attachment());
  if (!serveAfterExit_)
    return;
  serveAfterExit_ = false;
  if (!current().selected.empty() && bridge_ && (daemonRoute() || !env_.helperExecutable.empty()))
    startServing();
  else if (current().helperState.kind == UsbHelperState::Kind::running)
    setHelperState({});
}

void UsbRedirection::launchHelper() {
  if (!bridge_->listen()) {
    setHelperState(UsbHelperState::Failed(-1));
    return;
  }
  std::vector<std::string> args{"--serve", "--bridge-socket", bridge_->path()};
  for (const auto& id : current().selected) { // a std::set: ascending text order
    args.push_back("--device");
    args.push_back(id);
  }
  uint64_t generation = helperGeneration_;
  std::weak_ptr<int> alive = alive_;
  Platform::MainExecutor* main = env_.main;
  UsbLogFn logFn = env_.log;
  std::string error;
  auto pid = env_.runner->launch(
      env_.helperExecutable, args,
      [logFn](std::string line) { logFn("[USB/helper] " + line, std::nullopt); },
      [alive, main, generation, this](HelperExit exit) {
        main->Post([alive, generation, exit, this] {
          if (!alive.expired())
            helperExited(generation, exit);
        });
      },
      &error);
  if (!pid) {
    log("[USB] helper launch failed: " + error, CSLevel::error);
    setHelperState(UsbHelperState::Failed(-1));
    return;
  }
  bridge_->setExpectedPid(int(*pid));
  helper_ = *pid;
  setHelperState({UsbHelperState::Kind::running, 0});
  log("[USB] helper pid " + std::to_string(*pid) + " serving " +
      std::to_string(current().selected.size()) + " device(s)");
}

void UsbRedirection::serveThroughDaemon() {
  int fds[2] = {-1, -1};
  if (env_.socketPair(fds) != 0) {
    // Nothing can be served without the pair: showing "running" here would be a lie.
    log("[USB] socketpair failed errno=" + std::to_string(errno), CSLevel::error);
    setHelperState(UsbHelperState::Failed(-1));
    return;
  }
  std::vector<std::string> ids(current().selected.begin(), current().selected.end());
  uint64_t generation = helperGeneration_;
  std::shared_ptr<UsbDaemon> client = (daemon(), daemon_);
  bridge_->attach(fds[0]);
  daemonServing_ = true;
  setHelperState({UsbHelperState::Kind::running, 0});
  std::weak_ptr<int> alive = alive_;
  Platform::MainExecutor* main = env_.main;
  int theirs = fds[1];
  env_.serveQueue->Post([client, ids, theirs, generation, alive, main, this] {
    auto result = client->serve(ids, theirs);
    close(theirs);
    main->Post([alive, generation, result, this] {
      if (!alive.expired())
        daemonServeFinished(generation, result);
    });
  });
  log("[USB] daemon asked to serve " + std::to_string(ids.size()) + " device(s)");
}

void UsbRedirection::stopServing() {
  ++helperGeneration_;
  serveAfterExit_ = false;
  bool told = false;
  if (daemonServing_) {
    daemonServing_ = false;
    daemon().stop();
    told = true;
  }
  if (helper_ && env_.runner) {
    env_.runner->terminate(*helper_);
    exiting_ = helper_;
    exitingGeneration_ = helperGeneration_ - 1;
    told = true;
  }
  helper_.reset();
  if (bridge_ && told)
    retireServer();
  else if (bridge_)
    bridge_->detachHelper();
  if (current().helperState.kind == UsbHelperState::Kind::running)
    setHelperState({});
}

// A server told to stop sends the machine a departure for each device it still serves, over
// its connection: cutting that first would leave the devices attached on the machine. The
// connection goes when the server closes it, or at the exit wait's limit; no new helper is let
// in meanwhile but the next one launched.
void UsbRedirection::retireServer() {
  bridge_->setExpectedPid(0);
  const uint64_t attachment = bridge_->attachment();
  std::weak_ptr<UsbBridge> weak = bridge_; // a later session's bridge is not this one's
  std::erase_if(retireTimers_, [](const Platform::TimerHandle& t) { return !t.Active(); });
  retireTimers_.push_back(env_.main->PostAfter(kHelperExitWait, [weak, attachment] {
    if (auto bridge = weak.lock())
      bridge->detachHelper(attachment);
  }));
}

void UsbRedirection::helperExited(uint64_t generation, HelperExit exit) {
  if (exiting_ && generation == exitingGeneration_)
    previousHelperGone();
  if (generation != helperGeneration_)
    return;
  helper_.reset();
  if (bridge_)
    bridge_->detachHelper();
  log("[USB] helper exited status=" + std::to_string(exit.status) +
      (exit.bySignal ? " (signal)" : ""));
  if (exit.bySignal) {
    setHelperState(UsbHelperState::Failed(exit.status));
  } else if (exit.status == 2) {
    setSelected({});
    setHelperState({UsbHelperState::Kind::heldBySystem, 0});
  } else if (exit.status == 0) {
    setHelperState({});
  } else {
    setHelperState(UsbHelperState::Failed(exit.status));
  }
}

void UsbRedirection::daemonServeFinished(uint64_t generation,
                                         std::optional<UsbServeResult> result) {
  if (generation != helperGeneration_)
    return;
  if (!result) {
    daemonServing_ = false;
    if (bridge_)
      bridge_->detachHelper();
    setHelperState({UsbHelperState::Kind::serviceStopped, 0});
    return;
  }
  std::set<std::string> selected = current().selected;
  for (const auto& [id, reason] : result->refused) {
    log("[USB] daemon refused " + id + ": " + reason);
    selected.erase(id);
  }
  setSelected(selected);
  if (result->ok) {
    log("[USB] daemon serving " + std::to_string(result->served.size()) + " device(s)");
    return;
  }
  daemonServing_ = false;
  if (bridge_)
    bridge_->detachHelper();
  if (result->busy) {
    setHelperState({UsbHelperState::Kind::busy, 0});
  } else if (result->code == 2) {
    setSelected({});
    setHelperState({UsbHelperState::Kind::refused, 0});
  } else {
    setHelperState(UsbHelperState::Failed(int32_t(result->code)));
  }
}

void UsbRedirection::daemonServeLost() {
  if (!daemonServing_)
    return;
  daemonServing_ = false;
  if (bridge_)
    bridge_->detachHelper();
  log("[USB] daemon connection lost while serving", CSLevel::warning);
  setHelperState({UsbHelperState::Kind::serviceStopped, 0});
  daemonFailed_ = false;
  applyDaemonStatus(env_.daemonStatus ? env_.daemonStatus() : current().daemonStatus);
}

void UsbRedirection::applyDaemonStatus(UsbDaemonStatus status) {
  bool wasDaemon = daemonRoute();
  if (status != current().daemonStatus) {
    log(std::string("[USB] daemon status ") + ToString(status));
    update([&](UsbState& s) {
      s.daemonStatus = status;
      s.approvalCommand =
          status == UsbDaemonStatus::requiresApproval ? kDaemonEnableCommand : std::string();
    });
  }
  bool isDaemon = daemonRoute();
  if (isDaemon == wasDaemon)
    return;
  log(std::string("[USB] serving through the ") + (isDaemon ? "daemon" : "user-level helper"));
  if (!current().enabled)
    return;
  stopServing();
  refreshDevices();
  if (current().sessionState == UsbSessionState::ready && !current().selected.empty())
    serveSelected();
}

void UsbRedirection::setEnabled(bool enabled) {
  if (enabled == current().enabled)
    return;
  env_.settings->Set(kUsbRedirectionKey, enabled);
  update([&](UsbState& s) { s.enabled = enabled; });
  log(std::string("[USB] redirection ") + (enabled ? "on" : "off") + " by user");
  if (enabled) {
    daemonFailed_ = false;
    refreshDevices();
  } else {
    stopServing();
    if (!current().selected.empty())
      setSelected({});
  }
}

void UsbRedirection::appActivated() {
  daemonFailed_ = false;
  applyDaemonStatus(env_.daemonStatus ? env_.daemonStatus() : current().daemonStatus);
}

void UsbRedirection::appTerminating() {
  stopServing();
  if (daemon_)
    daemon_->close(); // after the stop queued above, which it sends first
}

// ---- Registration ----

void UsbRedirection::registerDaemonOnFirstUse() {
  if (current().daemonStatus != UsbDaemonStatus::notRegistered)
    return;
  log("[USB] registering the capture daemon on first use");
  // Installing and enabling a root service is an administrator's act; the app only reads the
  // units again and says what to run.
  UsbDaemonStatus status = env_.daemonStatus ? env_.daemonStatus() : current().daemonStatus;
  if (status == UsbDaemonStatus::notRegistered)
    log(std::string("[USB] daemon register: its units are not installed; an administrator "
                    "installs them and runs ") +
            kDaemonEnableCommand,
        CSLevel::warning);
  applyDaemonStatus(status);
}

void UsbRedirection::openDaemonApproval() {
  registerDaemonOnFirstUse();
  if (current().daemonStatus != UsbDaemonStatus::requiresApproval)
    return;
  log(std::string("[USB] daemon approval: an administrator runs ") + kDaemonEnableCommand);
}

} // namespace Quorvane::Usb
