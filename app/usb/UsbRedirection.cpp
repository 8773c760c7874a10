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
    : env_(std::move(env)), state_(env_.main, UsbState{}), listWork_(env_.listQueue, env_.main) {
  if (!env_.optionalSocketPair)
    env_.optionalSocketPair = [](int fds[2]) {
      return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    };
  if (!env_.helperExecutable.empty() && access(env_.helperExecutable.c_str(), X_OK) != 0)
    env_.helperExecutable.clear();
  auto stored = env_.settings.Get(kUsbRedirectionKey);
  bool enabled = !stored || !stored->is_boolean() || stored->get<bool>();
  UsbDaemonStatus status = env_.daemonStatus();
  Update([&](UsbState& s) {
    s.enabled = enabled;
    s.daemonStatus = status;
    s.approvalCommand =
        status == UsbDaemonStatus::requiresApproval ? kDaemonEnableCommand : std::string();
  });
}

UsbRedirection::~UsbRedirection() {
  inbound_->RouteTo(nullptr);
  AppTerminating();
  daemon_.reset();
  if (bridge_)
    bridge_->Stop();
  bridge_.reset();
}

void UsbRedirection::Log(const std::string& line, std::optional<CSLevel> level) const {
  env_.log(line, level);
}

void UsbRedirection::Update(const std::function<void(UsbState&)>& change) {
  UsbState next = state_.Get();
  change(next);
  next.shouldOfferDaemonAccess = next.daemonStatus == UsbDaemonStatus::notRegistered &&
                                 next.sessionState == UsbSessionState::ready &&
                                 std::any_of(next.devices.begin(), next.devices.end(),
                                             [](const UsbDevice& d) { return !d.capturable; });
  if (!(next == state_.Get()))
    state_.Set(std::move(next));
}

bool UsbRedirection::DaemonRoute() const {
  return Current().daemonStatus == UsbDaemonStatus::enabled && !daemonFailed_;
}

UsbDaemon& UsbRedirection::Daemon() {
  if (!daemon_) {
    std::weak_ptr<int> alive = alive_;
    Platform::MainExecutor* main = &env_.main;
    auto onLost = [alive, main, this] {
      main->Post([alive, this] {
        if (!alive.expired())
          DaemonServeLost();
      });
    };
    daemon_ = env_.optionalMakeDaemon ? env_.optionalMakeDaemon(onLost) : nullptr;
    if (!daemon_)
      daemon_ =
          std::make_shared<UsbDaemonClient>(UsbDaemonClient::Options{.log = env_.log}, onLost);
  }
  return *daemon_;
}

void UsbRedirection::SetHelperState(UsbHelperState s) {
  Update([&](UsbState& st) { st.helperState = s; });
  using Kind = UsbHelperState::Kind;
  if (!servingAfterMove_ || s.kind == Kind::idle || s.kind == Kind::running)
    return;
  servingAfterMove_ = false;
  Tell("USB devices not attached again",
       "The stream moved to another connection, and the shared devices could not be attached "
       "again. Pick them in the USB Devices menu to try once more.");
}

void UsbRedirection::SetSelected(std::set<std::string> selected) {
  Update([&](UsbState& st) { st.selected = std::move(selected); });
}

// ---- Session ----

void UsbRedirection::Negotiate(std::shared_ptr<UsbStreamLink> link, uint16_t hostCaps2) {
  EndSession(false);
  if (env_.helperExecutable.empty() || !link)
    return;
  bool client = (link->AdvertisedCaps2() & kUsbCapabilityBit) != 0;
  bool host = (hostCaps2 & kUsbCapabilityBit) != 0;
  Log(std::string("[USB] negotiated: client=") + (client ? "true" : "false") +
      " host=" + (host ? "true" : "false"));
  if (!client || !host) {
    Update([&](UsbState& s) {
      s.sessionState = client ? UsbSessionState::hostDeclined : UsbSessionState::notAdvertised;
    });
    return;
  }
  HookUp(link);
  link_ = std::move(link);
  Update([](UsbState& s) { s.sessionState = UsbSessionState::ready; });
  if (!hotplug_) {
    std::weak_ptr<int> alive = alive_;
    hotplug_ = env_.makeHotplug([this, alive](UsbPlugEvent event, bool added) {
      if (!alive.expired())
        HandlePlugEvent(event, added);
    });
  }
  if (hotplug_)
    hotplug_->Arm();
  if (Current().devices.empty())
    RefreshDevices();
  if (!Current().selected.empty())
    ServeSelected();
}

// The bridge's frames go to the machine through the link, and the machine's USB messages to the
// bridge; both ways also watch for the session moving to another connection. The server's
// heartbeat passes every second while it serves, so a move is seen within a second even when
// nothing else moves and the machine waits for an answer that went down with the old connection.
void UsbRedirection::HookUp(const std::shared_ptr<UsbStreamLink>& link) {
  bridge_ = std::make_shared<UsbBridge>(env_.bridge);
  bridge_->Start();
  served_ = std::make_shared<ServedConnection>();
  served_->servedOn = link->ConnectionsReplaced();
  std::weak_ptr<UsbStreamLink> weakLink = link;
  // The inbound route may run just after it was cleared (it runs outside the inbound's lock): it
  // holds the bridge weakly.
  std::weak_ptr<UsbBridge> weakBridge = bridge_;
  std::weak_ptr<int> alive = alive_;
  Platform::MainExecutor* main = &env_.main;
  // Runs on the bridge's read thread: holding a message there holds back the server, whose
  // socket then fills. A message that cannot go at all detaches the server, which ends its
  // session and releases the devices, rather than leaving the machine's request unanswered.
  // The bridge outlives its read threads (its destructor joins them), so the raw pointer holds;
  // a strong one taken here could make this thread the bridge's last owner and its joiner.
  UsbBridge* bridge = bridge_.get();
  bridge_->SetToHost([weakLink, bridge, hold = env_.sendHold, log = env_.log, served = served_,
                      main, alive, this](std::vector<uint8_t> message) {
    auto l = weakLink.lock();
    if (l)
      WatchConnection(served, *l, *main, alive, this);
    UsbSendOutcome outcome = l ? SendHeld(*l, message, hold) : UsbSendOutcome::lost;
    if (outcome == UsbSendOutcome::sent)
      return;
    if (outcome == UsbSendOutcome::queueFull)
      log("[USB] the session did not take a USB packet within " +
              std::to_string(hold.limit.count()) + " ms; detaching the USB server",
          CSLevel::error);
    else
      log("[USB] the session is gone; detaching the USB server", std::nullopt);
    bridge->DetachHelper();
  });
  inbound_->RouteTo(
      [weakBridge, weakLink, served = served_, main, alive, this](std::span<const uint8_t> packet) {
        if (auto l = weakLink.lock())
          WatchConnection(served, *l, *main, alive, this);
        if (auto b = weakBridge.lock())
          b->SendToHelper(packet);
      });
}

void UsbRedirection::EndSession(bool forgetChoices) {
  DismissPrompt();
  servingAfterMove_ = false;
  if (forgetChoices) {
    declined_.clear();
    confirmedTakeover_.clear();
  }
  StopServing();
  inbound_->RouteTo(nullptr);
  link_.reset();
  served_.reset();
  if (bridge_)
    bridge_->Stop();
  bridge_.reset();
  // Stopping the bridge cut the daemon's connection: nothing more will come over it.
  retiring_.reset();
  if (!exiting_)
    exitTimer_.Cancel();
  Update([](UsbState& s) { s.sessionState = UsbSessionState::none; });
}

void UsbRedirection::MarkOrgBlocked() {
  EndSession(false);
  Update([](UsbState& s) { s.sessionState = UsbSessionState::orgBlocked; });
}

void UsbRedirection::ReattachAfterPathRestore() {
  if (Current().sessionState != UsbSessionState::ready || Current().selected.empty())
    return;
  // The server's own watch may have seen the move first and served again on this connection: a
  // second serve would take the devices from the machine and hand them over once more.
  if (link_ && servedAgainOn_ == link_->ConnectionsReplaced())
    return;
  Log("[USB] path restored \u2014 reattaching the selected devices");
  ServeAgainAfterMove();
}

void UsbRedirection::WatchConnection(const std::shared_ptr<ServedConnection>& served,
                                     const UsbStreamLink& link, Platform::MainExecutor& main,
                                     std::weak_ptr<int> alive, UsbRedirection* self) {
  if (link.ConnectionsReplaced() == served->servedOn.load() || served->posted.exchange(true))
    return;
  main.Post([alive = std::move(alive), served, self] {
    if (alive.expired())
      return;
    served->posted = false;
    if (served == self->served_)
      self->ConnectionReplaced();
  });
}

// Nothing in the USB protocol asks again for a lost request or answer, and the session cannot
// hand over what the old connection held (the machine would take a resent answer twice), so a
// device served across the move is served again: the server's departure makes the machine fail
// every request it still has outstanding for it at once, instead of after its own deadline,
// and the arrival after it lets the machine use the device again.
void UsbRedirection::ConnectionReplaced() {
  if (!link_ || !served_ || served_->servedOn.load() == link_->ConnectionsReplaced())
    return;
  const bool serving = helper_ || daemonServing_ || serveAfterExit_;
  if (Current().sessionState != UsbSessionState::ready || Current().selected.empty() || !serving) {
    NoteServedConnection();
    return;
  }
  Log("[USB] the session moved to another connection; serving the selected devices again");
  ServeAgainAfterMove();
}

// The devices left the machine with the old connection, so the person hears that they are back,
// or that they are not when the serve that follows fails.
void UsbRedirection::ServeAgainAfterMove() {
  Tell("USB devices attached again",
       "The stream moved to another connection; the shared devices were attached again.");
  ServeSelected();
  servedAgainOn_ = link_ ? std::optional(link_->ConnectionsReplaced()) : std::nullopt;
  servingAfterMove_ = true;
}

void UsbRedirection::NoteServedConnection() {
  if (link_ && served_)
    served_->servedOn = link_->ConnectionsReplaced();
}

// ---- Selection and serving ----

void UsbRedirection::ApplySelection(const std::string& id, bool selected) {
  servingAfterMove_ = false;
  std::set<std::string> next = Current().selected;
  bool changed = selected ? next.insert(id).second : next.erase(id) > 0;
  if (!changed)
    return;
  size_t count = next.size();
  SetSelected(std::move(next));
  Log("[USB] device " + id + " " + (selected ? "selected" : "released") + ", " +
      std::to_string(count) + " selected");
  if (Current().sessionState != UsbSessionState::ready)
    return;
  if (count > 0) {
    ServeSelected();
  } else {
    StopServing();
    SetHelperState({});
  }
}

void UsbRedirection::ServeSelected() {
  // Whatever is served from here on is announced on the connection the link has now.
  NoteServedConnection();
  StopServing();
  if ((!DaemonRoute() && env_.helperExecutable.empty()) || !bridge_ || Current().selected.empty())
    return;
  // The previous helper still holds its devices until it has gone: a new one started now could
  // find them claimed and exit, and the daemon would refuse them; either empties the selection.
  // The daemon's stopped session tells the machine its devices have gone over the old
  // connection, which a new one handed over now would cut. The end (or the limit) starts the
  // next serve, by whichever route is in force then.
  if (exiting_ || retiring_) {
    serveAfterExit_ = true;
    SetHelperState({UsbHelperState::Kind::running, 0}); // under way, as the user asked
    if (!exitTimer_.Active()) {
      std::weak_ptr<int> alive = alive_;
      exitTimer_ = env_.main.PostAfter(kHelperExitWait, [alive, this] {
        if (!alive.expired() && (exiting_ || retiring_))
          ServeAnywayAtTheLimit();
      });
    }
    return;
  }
  StartServing();
}

void UsbRedirection::StartServing() {
  NoteServedConnection();
  if (DaemonRoute())
    ServeThroughDaemon();
  else
    LaunchHelper();
}

void UsbRedirection::ServeAnywayAtTheLimit() {
  const std::string waited = std::to_string(kHelperExitWait.count()) + " ms";
  Log(exiting_ ? "[USB] helper pid " + std::to_string(*exiting_) + " still running after " +
                     waited + "; serving anyway"
               : "[USB] the daemon's stopped session still held its connection after " + waited +
                     "; cutting it and serving anyway",
      CSLevel::error);
  PreviousServerGone();
}

void UsbRedirection::PreviousServerGone() {
  exiting_.reset();
  retiring_.reset();
  exitTimer_.Cancel();
  if (bridge_ && !daemonServing_ && !helper_)
    bridge_->DetachHelper(bridge_->Attachment());
  if (!serveAfterExit_)
    return;
  serveAfterExit_ = false;
  if (!Current().selected.empty() && bridge_ && (DaemonRoute() || !env_.helperExecutable.empty()))
    StartServing();
  else if (Current().helperState.kind == UsbHelperState::Kind::running)
    SetHelperState({});
}

void UsbRedirection::LaunchHelper() {
  if (!bridge_->Listen()) {
    SetHelperState(UsbHelperState::Failed(-1));
    return;
  }
  std::vector<std::string> args{"--serve", "--bridge-socket", bridge_->Path()};
  for (const auto& id : Current().selected) { // a std::set: ascending text order
    args.push_back("--device");
    args.push_back(id);
  }
  uint64_t generation = helperGeneration_;
  std::weak_ptr<int> alive = alive_;
  Platform::MainExecutor* main = &env_.main;
  UsbLogFn logFn = env_.log;
  std::string error;
  auto budget = std::make_shared<UsbLineBudget>(env_.clock);
  auto pid = env_.runner->SpawnHelper(
      env_.helperExecutable, args,
      [logFn, budget](std::string line) {
        std::optional<std::string> summary;
        const bool copy = budget->Take(&summary);
        if (summary)
          logFn("[USB/helper] " + *summary, CSLevel::warning);
        if (copy)
          logFn("[USB/helper] " + line, std::nullopt);
      },
      [alive, main, generation, this](HelperExit exit) {
        main->Post([alive, generation, exit, this] {
          if (!alive.expired())
            HelperExited(generation, exit);
        });
      },
      &error);
  if (!pid) {
    Log("[USB] helper launch failed: " + error, CSLevel::error);
    SetHelperState(UsbHelperState::Failed(-1));
    return;
  }
  bridge_->SetExpectedPid(int(*pid));
  helper_ = *pid;
  SetHelperState({UsbHelperState::Kind::running, 0});
  Log("[USB] helper pid " + std::to_string(*pid) + " serving " +
      std::to_string(Current().selected.size()) + " device(s)");
}

void UsbRedirection::ServeThroughDaemon() {
  int fds[2] = {-1, -1};
  if (env_.optionalSocketPair(fds) != 0) {
    // Nothing can be served without the pair: showing "running" here would be a lie.
    Log("[USB] socketpair failed errno=" + std::to_string(errno), CSLevel::error);
    SetHelperState(UsbHelperState::Failed(-1));
    return;
  }
  std::vector<std::string> ids(Current().selected.begin(), Current().selected.end());
  uint64_t generation = helperGeneration_;
  std::shared_ptr<UsbDaemon> client = (Daemon(), daemon_);
  bridge_->Attach(fds[0]);
  daemonServing_ = true;
  SetHelperState({UsbHelperState::Kind::running, 0});
  std::weak_ptr<int> alive = alive_;
  Platform::MainExecutor* main = &env_.main;
  int theirs = fds[1];
  env_.serveQueue.Post([client, ids, theirs, generation, alive, main, this] {
    auto result = client->Serve(ids, theirs);
    close(theirs);
    main->Post([alive, generation, result, this] {
      if (!alive.expired())
        DaemonServeFinished(generation, result);
    });
  });
  Log("[USB] daemon asked to serve " + std::to_string(ids.size()) + " device(s)");
}

void UsbRedirection::StopServing(bool daemonAtOnce) {
  ++helperGeneration_;
  serveAfterExit_ = false;
  bool told = false;
  if (daemonServing_) {
    daemonServing_ = false;
    TellDaemonToStop(daemonAtOnce);
    if (bridge_)
      AwaitDaemonConnectionEnd();
    told = true;
  }
  if (helper_) {
    env_.runner->Terminate(*helper_);
    exiting_ = helper_;
    exitingGeneration_ = helperGeneration_ - 1;
    told = true;
  }
  helper_.reset();
  if (bridge_ && told)
    RetireServer();
  else if (bridge_)
    bridge_->DetachHelper();
  if (Current().helperState.kind == UsbHelperState::Kind::running)
    SetHelperState({});
}

// The stop goes behind a serve still on its way: sent before it, it would find nothing to stop,
// and the serve would then keep the devices on a connection nobody uses. At termination it
// goes at once: the close that follows ends whatever the daemon serves for us anyway.
void UsbRedirection::TellDaemonToStop(bool atOnce) {
  std::shared_ptr<UsbDaemon> client = (Daemon(), daemon_);
  if (atOnce)
    client->Stop();
  else
    env_.serveQueue.Post([client] { client->Stop(); });
}

// The daemon ends a stopped session by telling the machine each device has gone and then
// closing its end; the next serve waits for that (PreviousServerGone), bounded by the exit wait.
void UsbRedirection::AwaitDaemonConnectionEnd() {
  const uint64_t retirement = ++retirements_;
  retiring_ = retirement;
  std::weak_ptr<int> alive = alive_;
  Platform::MainExecutor* main = &env_.main;
  bridge_->WhenEnded(bridge_->Attachment(), [alive, main, retirement, this] {
    main->Post([alive, retirement, this] {
      if (!alive.expired())
        DaemonConnectionEnded(retirement);
    });
  });
}

void UsbRedirection::DaemonConnectionEnded(uint64_t retirement) {
  if (retiring_ != retirement)
    return;
  retiring_.reset();
  if (!exiting_)
    PreviousServerGone();
}

// A server told to stop sends the machine a departure for each device it still serves, over
// its connection: cutting that first would leave the devices attached on the machine. The
// connection goes when the server closes it, or at the exit wait's limit; no new helper is let
// in meanwhile but the next one launched.
//
// A serve waiting for this very daemon session is let in by the limit here, not by the cut's end
// coming back from the bridge's thread: that end would race the serve's own wait, which expires at
// the same moment, and which of the two came first decided whether the wait was logged.
void UsbRedirection::RetireServer() {
  bridge_->SetExpectedPid(0);
  const uint64_t attachment = bridge_->Attachment();
  const std::optional<uint64_t> retirement = exiting_ ? std::nullopt : retiring_;
  std::weak_ptr<UsbBridge> weak = bridge_; // a later session's bridge is not this one's
  std::weak_ptr<int> alive = alive_;
  std::erase_if(retireTimers_, [](const Platform::TimerHandle& t) { return !t.Active(); });
  retireTimers_.push_back(
      env_.main.PostAfter(kHelperExitWait, [weak, attachment, alive, retirement, this] {
        if (retirement && !alive.expired() && retiring_ == retirement && !exiting_ &&
            serveAfterExit_ && weak.lock() == bridge_) {
          exitTimer_.Cancel();
          ServeAnywayAtTheLimit(); // cuts this connection before the next serve
          return;
        }
        if (auto bridge = weak.lock())
          bridge->DetachHelper(attachment);
      }));
}

void UsbRedirection::HelperExited(uint64_t generation, HelperExit exit) {
  if (exiting_ && generation == exitingGeneration_) {
    exiting_.reset();
    if (!retiring_)
      PreviousServerGone();
  }
  if (generation != helperGeneration_)
    return;
  helper_.reset();
  if (bridge_)
    bridge_->DetachHelper();
  Log("[USB] helper exited status=" + std::to_string(exit.status) +
      (exit.bySignal ? " (signal)" : ""));
  if (exit.bySignal) {
    SetHelperState(UsbHelperState::Failed(exit.status));
  } else if (exit.status == 2) {
    SetSelected({});
    SetHelperState({UsbHelperState::Kind::heldBySystem, 0});
  } else if (exit.status == 0) {
    SetHelperState({});
    ServerEndedOnItsOwn();
  } else {
    SetHelperState(UsbHelperState::Failed(exit.status));
  }
}

void UsbRedirection::DaemonServeFinished(uint64_t generation,
                                         std::optional<UsbServeResult> result) {
  if (generation != helperGeneration_)
    return;
  if (!result) {
    daemonServing_ = false;
    if (bridge_)
      bridge_->DetachHelper();
    SetHelperState({UsbHelperState::Kind::serviceStopped, 0});
    return;
  }
  std::set<std::string> selected = Current().selected;
  for (const auto& [id, reason] : result->refused) {
    Log("[USB] daemon refused " + id + ": " + reason);
    selected.erase(id);
  }
  SetSelected(selected);
  if (result->ok) {
    servingAfterMove_ = false;
    Log("[USB] daemon serving " + std::to_string(result->served.size()) + " device(s)");
    return;
  }
  daemonServing_ = false;
  if (bridge_)
    bridge_->DetachHelper();
  if (result->busy) {
    SetHelperState({UsbHelperState::Kind::busy, 0});
  } else if (result->code == 2) {
    SetSelected({});
    SetHelperState({UsbHelperState::Kind::refused, 0});
  } else {
    SetHelperState(UsbHelperState::Failed(int32_t(result->code)));
  }
}

void UsbRedirection::DaemonServeLost() {
  if (!daemonServing_)
    return;
  daemonServing_ = false;
  if (bridge_)
    bridge_->DetachHelper();
  Log("[USB] daemon connection lost while serving", CSLevel::warning);
  SetHelperState({UsbHelperState::Kind::serviceStopped, 0});
  Tell("USB sharing stopped",
       "The USB service stopped; the shared devices left the remote machine.");
  daemonFailed_ = false;
  ApplyDaemonStatus(env_.daemonStatus());
}

void UsbRedirection::ApplyDaemonStatus(UsbDaemonStatus status) {
  bool wasDaemon = DaemonRoute();
  if (status != Current().daemonStatus) {
    Log(std::string("[USB] daemon status ") + ToString(status));
    Update([&](UsbState& s) {
      s.daemonStatus = status;
      s.approvalCommand =
          status == UsbDaemonStatus::requiresApproval ? kDaemonEnableCommand : std::string();
    });
  }
  bool isDaemon = DaemonRoute();
  if (isDaemon == wasDaemon)
    return;
  Log(std::string("[USB] serving through the ") + (isDaemon ? "daemon" : "user-level helper"));
  if (!Current().enabled)
    return;
  StopServing();
  RefreshDevices();
  if (Current().sessionState == UsbSessionState::ready && !Current().selected.empty())
    ServeSelected();
}

void UsbRedirection::SetEnabled(bool enabled) {
  if (enabled == Current().enabled)
    return;
  env_.settings.Set(kUsbRedirectionKey, enabled);
  Update([&](UsbState& s) { s.enabled = enabled; });
  Log(std::string("[USB] redirection ") + (enabled ? "on" : "off") + " by user");
  if (enabled) {
    daemonFailed_ = false;
    RefreshDevices();
  } else {
    StopServing();
    if (!Current().selected.empty())
      SetSelected({});
  }
}

void UsbRedirection::AppActivated() {
  daemonFailed_ = false;
  ApplyDaemonStatus(env_.daemonStatus());
}

void UsbRedirection::AppTerminating() {
  StopServing(true);
  if (daemon_)
    daemon_->Close(); // after the stop queued above, which it sends first
}

// ---- Registration ----

void UsbRedirection::RegisterDaemonOnFirstUse() {
  if (Current().daemonStatus != UsbDaemonStatus::notRegistered)
    return;
  Log("[USB] registering the capture daemon on first use");
  // Installing and enabling a root service is an administrator's act; the app only reads the
  // units again and says what to run.
  UsbDaemonStatus status = env_.daemonStatus();
  if (status == UsbDaemonStatus::notRegistered)
    Log(std::string("[USB] daemon register: its units are not installed; an administrator "
                    "installs them and runs ") +
            kDaemonEnableCommand,
        CSLevel::warning);
  ApplyDaemonStatus(status);
}

// The app does not raise its own privileges to turn the root service on: the person is told
// what an administrator runs, or that the service is not installed.
void UsbRedirection::OpenDaemonApproval() {
  RegisterDaemonOnFirstUse();
  if (Current().daemonStatus == UsbDaemonStatus::requiresApproval) {
    Log(std::string("[USB] daemon approval: an administrator runs ") + kDaemonEnableCommand);
    Tell("Allow USB access", std::string("An administrator turns the USB service on with: sudo ") +
                                 kDaemonEnableCommand);
    return;
  }
  if (Current().daemonStatus == UsbDaemonStatus::enabled)
    return;
  Log("[USB] daemon approval asked, but the USB service is not installed", CSLevel::warning);
  Tell("USB service not installed",
       "Devices in use by this computer can be shared once an administrator installs the "
       "Quorvane USB service.");
}

void UsbRedirection::Tell(std::string title, std::string detail) {
  Log("[USB] notice: " + title + " \u2014 " + detail);
  Update([&](UsbState& s) { s.notice = std::make_pair(std::move(title), std::move(detail)); });
  noticeTimer_.Cancel();
  std::weak_ptr<int> alive = alive_;
  noticeTimer_ = env_.main.PostAfter(kNoticeTime, [alive, this] {
    if (!alive.expired())
      Update([](UsbState& s) { s.notice.reset(); });
  });
}

// The machine was told the device left; the person is told too, and the listing that follows
// drops what is gone from the selection (a device still there stays selected for the next serve:
// serving it again at once could go round for ever with a server that cannot keep it).
void UsbRedirection::ServerEndedOnItsOwn() {
  if (Current().sessionState != UsbSessionState::ready || Current().selected.empty())
    return;
  Tell("USB device disconnected",
       "A shared device went away from this computer and left the remote machine.");
  RefreshDevices();
}

} // namespace Quorvane::Usb
