// Session state, the link's lifecycle and the reconnect loop.
#include "app/stream/session/StreamManager.h"

#include "platform/core/Clock.h"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace Quorvane::Stream {

namespace {
constexpr uint32_t kFirstConnectTimeoutMs = 30000;
constexpr uint32_t kReconnectTimeoutMs = 15000;
} // namespace

std::string ConnectionStateText(const ConnectionState& state) {
  switch (state.kind) {
  case ConnectionState::Kind::reconnecting:
    return "reconnecting(" + std::to_string(state.attempt) + ")";
  case ConnectionState::Kind::disconnected:
    return "disconnected";
  case ConnectionState::Kind::connecting:
    return "connecting";
  case ConnectionState::Kind::connected:
    return "connected";
  }
  return "?";
}

StreamSessionParts StreamManager::Create(StreamManagerEnvironment env) {
  std::shared_ptr<StreamManager> manager(new StreamManager(std::move(env)));
  manager->MakeParts();
  auto& m = *manager;
  SessionFeatures features{m.options_,     m.join_,        m.capture_, m.presets_,
                           m.audioNotice_, *m.statistics_, m.layout_,  m.pathHealth_,
                           *m.media_,      *m.reconnect_,  m.typing_,  m.medium_};
  return {std::move(manager), features};
}

StreamManager::StreamManager(StreamManagerEnvironment env)
    : env_(std::move(env)), parts_(*env_.features.Get()), route_(parts_.Route()),
      main_(route_.Main()), clock_(parts_.SessionClock()), settings_(parts_.SessionSettings()),
      usb_(*env_.neighbours.usb), clipboard_(*env_.neighbours.clipboard),
      input_(*env_.neighbours.input), windows_(*env_.neighbours.windows),
      app_(*env_.neighbours.app), mediaSide_(*parts_.MediaSide()), hudSampler_(mediaSide_.Hud()),
      screens_(mediaSide_.Screens()), linkSide_(*env_.links.Get()), medium_(linkSide_.Medium()),
      metrics_(route_.Metrics()), transportSlot_(route_.Slot()),
      join_(main_, clock_, *this, route_.LogHook()), options_(parts_.Options()),
      capture_(parts_.Capture()), presets_(parts_.Presets()), audioNotice_(parts_.AudioNotice()),
      fpsFeedback_(parts_.Feedback()), status_(route_.StatusStore()),
      connectionState_(route_.Connection()), pathHealth_(parts_.PathHealth()),
      typing_(parts_.Typing()) {}

// The parts that hold the controller weakly, made once it is shared.
void StreamManager::MakeParts() {
  SessionMediaSide::SessionServices media{
      .main = main_,
      .clock = clock_,
      .settings = settings_,
      .log = route_.LogHook(),
      // Key-frame and repair requests go out through the current session. The lanes read the
      // slot, never the controller: one holding it as the program lets go would end it on that
      // lane.
      .transport = [slot = transportSlot_]() -> std::shared_ptr<StreamTransport> {
        return slot->Load();
      }};
  std::weak_ptr<StreamManager> weak = weak_from_this();
  pipeline_ = mediaSide_.MakePipeline(std::move(media), shared_from_this(), menuHintBackdrops_);
  media_ = &pipeline_->State();
  auto log = [weak](std::string_view line) {
    if (auto self = weak.lock())
      self->Log(line);
  };
  ledger_ = std::make_unique<FrameLedger>(settings_, clock_, *media_, log,
                                          mediaSide_.PresentStatsTaker());
  statistics_ = std::make_unique<SessionStatistics>(
      SessionStatistics::Parts{main_, clock_, *media_, metrics_, options_, capture_, layout_,
                               input_, hudSampler_, screens_, mediaSide_.Renderers(), log},
      static_cast<StatsSession&>(*this));
  hiddenRate_ = std::make_unique<HiddenRate>(*media_, options_, fpsFeedback_, route_);
  // Whoever asks for a rate, the hidden-stream rule knows what to ask for again (after the
  // feedback, which the feature parts set following first).
  route_.FollowRateSent([weak](uint16_t rate, uint16_t p3) {
    if (auto self = weak.lock())
      self->hiddenRate_->Sent(rate, p3);
  });
  // A window shown again is answered at once, not at the next second's look at the windows.
  media_->OnAnyShownAgain([weak] {
    if (auto self = weak.lock(); self && self->Connected())
      self->CheckShown();
  });
  reconnect_ = std::make_unique<ReconnectController>(
      ReconnectController::Parts{main_, clock_, status_, live_, *this, weak, route_.LogHook()});
  audioIngest_ = mediaSide_.MakeAudioIngest(main_, [weak](std::shared_ptr<AudioPlayer> player) {
    if (auto self = weak.lock())
      self->audioPlayer_ = std::move(player);
  });
}

void StreamManager::ToggleWatermark() {
  Platform::CheckMainThread(main_);
  const bool shown = !CurrentStatus().showWatermark;
  status_.Set(&SessionStatus::showWatermark, shown);
  Log(shown ? "[StreamManager] watermark shown" : "[StreamManager] watermark hidden");
}

void StreamManager::ToggleDevHud() {
  Platform::CheckMainThread(main_);
  const bool on = CurrentStatus().hudMode != HudMode::dev;
  SetHudMode(on ? HudMode::dev : HudMode::off);
  Log(on ? "[StreamManager] developer HUD shown" : "[StreamManager] developer HUD hidden");
}

StreamManager::~StreamManager() {
  // A picture still decoding would report to this controller's executor after it is gone.
  if (pipeline_)
    pipeline_->Stop();
  CloseHeldLink();
  linkCloser_.reset(); // every close handed over has ended
}

double StreamManager::NowSeconds() const {
  return std::chrono::duration<double>(clock_.MonotonicNow().time_since_epoch()).count();
}

void StreamManager::Log(std::string_view line) const {
  route_.Write(line);
}

void StreamManager::Logf(const char* format, ...) const {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Log(buffer);
}

void StreamManager::SetConnectionState(ConnectionState state) {
  Platform::CheckMainThread(main_);
  connectionState_.Set(state);
  if (state.kind == ConnectionState::Kind::disconnected)
    live_.hudDeadline.reset();
}

// ---- Lifecycle ----

std::shared_ptr<SessionLink> StreamManager::MakeLink(const std::vector<std::string>& urls,
                                                     uint32_t timeoutMs) {
  // Each link feeds the pipeline through a feed of its own, bound to the media session it is
  // made in: what the link still hands over once that session has ended goes nowhere.
  videoFeed_ = pipeline_->FeedForLink();
  auto link = linkSide_.MakeLink(LinkRequest{urls, timeoutMs, videoFeed_, audioIngest_,
                                             usb_.UsbMessages(), clipboard_.ClipboardMessages()},
                                 weak_from_this());
  brokerClient_ = link;
  return link;
}

void StreamManager::CloseHeldLink() {
  videoFeed_.reset();
  if (auto link = std::move(brokerClient_)) {
    brokerClient_.reset();
    link->StopDelivery();
    linkCloser_->Post([link = std::move(link)] { link->Close(); });
  }
}

void StreamManager::HandLostLinkToReconnect() {
  CloseHeldLink();
  DropTransport();
  // The reconnect brings a new link, not the old one back: the frames the lost link left waiting
  // for the decoders, its frame ids, repair base, key-frame throttle and encoder epoch, and the
  // decoders' pictures belong to a stream that has ended. Drawn after the reconnect, they would
  // show the machine as it was before the loss, and the ids and throttles would hold back the new
  // link's first pictures. The user's session (windows, settings, the chosen rate) goes on.
  pipeline_->ResetOnDisconnect();
  reconnect_->Start();
}

void StreamManager::DropTransport() {
  if (transport_)
    AttachTransport(nullptr);
}

void StreamManager::AttachTransport(std::shared_ptr<SessionLink> link) {
  const bool attached = link != nullptr;
  // The old link's input sender goes now, so no input reaches it once it is no longer the
  // session's, whenever the input handler learns of the change.
  inputSender_ = attached ? std::make_shared<AttachedLinkInput>(link) : nullptr;
  transport_ = std::move(link);
  Log(std::string("[StreamManager] transport didSet: t=") + (attached ? "set" : "nil"));
  // The input handler follows one turn later, with the link as it was at this change.
  Post([sender = std::weak_ptr<LinkInputSender>(inputSender_)](StreamManager& self) {
    const bool live = self.input_.InputHandlerLive();
    self.Log(std::string("[StreamManager] transport->inputHandler bridge: ih=") +
             (live ? "live" : "nil"));
    self.input_.InputAttachLink(sender);
  });
}

void StreamManager::ConnectViaBroker(const std::string& machineUuid,
                                     const std::string& sessionToken,
                                     const std::vector<std::string>& rendezvousUrls,
                                     const std::string& traceId) {
  Platform::CheckMainThread(main_);
  if (GetConnectionState().kind != ConnectionState::Kind::disconnected)
    return;
  live_.userInitiatedDisconnect = false;
  status_.Set(&SessionStatus::videoVisible, false);
  live_.connectStartedAt = NowSeconds();
  SetConnectionState({ConnectionState::Kind::connecting});
  status_.Set(&SessionStatus::host, machineUuid);
  Log("[StreamManager] connectViaBroker() -> machine " + machineUuid + " via " +
      UrlList(rendezvousUrls));
  reconnect_->BeginSession(machineUuid, sessionToken, rendezvousUrls);
  status_.Set(&SessionStatus::brokerFailureCode, std::string());
  CloseHeldLink();
  auto link = MakeLink(rendezvousUrls, kFirstConnectTimeoutMs);
  link->Prewarm();
  link->Connect(machineUuid, sessionToken, traceId);
}

void StreamManager::ReconnectConnectOnce(const std::string& machineUuid,
                                         const std::string& sessionToken,
                                         const std::vector<std::string>& rendezvousUrls,
                                         std::function<void(bool)> done) {
  Platform::CheckMainThread(main_);
  // One attempt at a time: a still pending one is completed as failed first.
  ResumeBrokerConnect(false);
  brokerConnectContinuation_ = std::move(done);
  status_.Set(&SessionStatus::brokerFailureCode, std::string());
  CloseHeldLink();
  auto link = MakeLink(rendezvousUrls, kReconnectTimeoutMs);
  link->Prewarm();
  link->Connect(machineUuid, sessionToken, "");
}

void StreamManager::ResumeBrokerConnect(bool value) {
  Platform::CheckMainThread(main_);
  if (!brokerConnectContinuation_)
    return;
  auto done = std::move(brokerConnectContinuation_);
  brokerConnectContinuation_ = nullptr;
  done(value);
}

bool StreamManager::IsCurrentLink(SessionLink& link, const char* event) {
  if (brokerClient_ && brokerClient_.get() == &link)
    return true;
  Log(std::string("[StreamManager] ignored ") + event +
      " from a connect that was cancelled or replaced");
  return false;
}

void StreamManager::LinkEstablished(SessionLink& link, const std::string& pathName) {
  Platform::CheckMainThread(main_);
  if (!IsCurrentLink(link, "session up")) {
    link.Close(); // no second session stays open
    return;
  }
  Log("[StreamManager] broker session established via " + pathName);
  status_.Set(&SessionStatus::sessionEndCode, std::nullopt);
  join_.Clear();
  metrics_.transport = "Broker/" + pathName;
  metrics_.tls = link.TransportDescription();
  AttachTransport(brokerClient_);
  layout_.lastSentMonitorSig.clear();
  options_.ForgetSentDpi();
  SetConnectionState({ConnectionState::Kind::connected});
  SessionDidStart(static_cast<bool>(brokerConnectContinuation_));
  ResumeBrokerConnect(true);
}

void StreamManager::LinkConnectFailed(SessionLink& link, const std::string& code,
                                      const std::string& message) {
  Platform::CheckMainThread(main_);
  if (!IsCurrentLink(link, "connect failure"))
    return;
  Log("[StreamManager] broker connect failed: " + message);
  brokerClient_.reset(); // it has freed its handles itself
  status_.Set(&SessionStatus::brokerFailureCode, code);
  if (!brokerConnectContinuation_)
    SetConnectionState({ConnectionState::Kind::disconnected});
  else
    ResumeBrokerConnect(false);
}

void StreamManager::LinkPathRestored(SessionLink& link) {
  Platform::CheckMainThread(main_);
  if (!IsCurrentLink(link, "path restored"))
    return;
  if (GetConnectionState().kind != ConnectionState::Kind::connected)
    return;
  Log("[StreamManager] path restored \u2014 re-announcing monitors and DPI to the new host "
      "session");
  layout_.lastSentMonitorSig.clear();
  options_.ForgetSentDpi();
  live_.lastPongDate.reset();
  live_.lastRecvBytes = 0;
  live_.lastRecvBytesGrowth.reset();
  // A renewal loses what was in flight as a failover does: a release among it would leave a key
  // held on the machine.
  input_.InputReleaseAndFlush();
  AnnounceSession(false);
  RequestKeyframe();
  usb_.UsbReattachAfterPathRestore();
}

// The machine's session is the same, but what either side had in flight on the old connection is
// gone: the picture needs a key frame, the settings, layout and DPI are told again, and a key or
// button whose release was lost is released on the machine. USB serves its devices again, as on a
// renewal: an idle device sends nothing that would show it the move by itself.
void StreamManager::LinkFailedOver(SessionLink& link) {
  Platform::CheckMainThread(main_);
  if (!IsCurrentLink(link, "failover"))
    return;
  if (GetConnectionState().kind != ConnectionState::Kind::connected)
    return;
  Log("[StreamManager] the session moved to its standby connection \u2014 asking for a key frame "
      "and re-announcing monitors and settings");
  layout_.lastSentMonitorSig.clear();
  options_.ForgetSentDpi();
  input_.InputReleaseAndFlush();
  AnnounceSession(false);
  RequestKeyframe();
  usb_.UsbReattachAfterPathRestore();
}

// What the statistics and the HUD call the transport follows the path the session is on now, not
// the one it began on. (The run report keeps the path its connect came up on, with its time.)
void StreamManager::LinkPathMoved(SessionLink& link, const std::string& pathName) {
  Platform::CheckMainThread(main_);
  if (!IsCurrentLink(link, "path move") || pathName.empty())
    return;
  if (GetConnectionState().kind != ConnectionState::Kind::connected)
    return;
  const std::string transport = "Broker/" + pathName;
  if (transport == metrics_.transport)
    return;
  Log("[StreamManager] the session's path is now " + pathName + " (was " + metrics_.transport +
      ")");
  metrics_.transport = transport;
}

void StreamManager::AnnounceSession(bool deferLayout) {
  Platform::CheckMainThread(main_);
  StartMainStallTimer();
  medium_.Start(weak_from_this());
  options_.Announce();
  layout_.pendingInitialLayout = deferLayout;
  // The layout itself is measured and sent by the stream views.
  windows_.AnnounceSession(deferLayout);
  hiddenRate_->SessionAnnounced();
}

void StreamManager::StopTimers() {
  pingTimer_.Cancel();
  statsLogTimer_.Cancel();
  bitrateTimer_.Cancel();
  pingTimer_ = {};
  statsLogTimer_ = {};
  bitrateTimer_ = {};
}

bool StreamManager::TimersRunning() const {
  return pingTimer_.Active() || statsLogTimer_.Active() || bitrateTimer_.Active();
}

void StreamManager::StopCaptureChannels() {
  clipboard_.ClipboardStop();
  capture_.StopForSessionEnd();
}

void StreamManager::LinkFoundClosed(SessionLink& link) {
  Platform::CheckMainThread(main_);
  if (brokerClient_ && brokerClient_.get() != &link) {
    Log("[StreamManager] ignored a close from a connect that was cancelled or replaced");
    return;
  }
  usb_.UsbEndSession(false);
  input_.InputReleaseAndFlush();
  StopTimers();
  StopCaptureChannels();
  if (live_.userInitiatedDisconnect) {
    SetConnectionState({ConnectionState::Kind::disconnected});
    Log("[StreamManager] Disconnected (user-initiated)");
    return;
  }
  Log("[StreamManager] Server closed connection \u2014 reconnecting");
  HandLostLinkToReconnect();
}

void StreamManager::SessionDidStart(bool isReconnect) {
  const bool keepWindowed =
      isReconnect && !options_.UseAllScreens() && windows_.StreamWindowShownWindowed();
  // The first layout waits for the full-screen drawable only when the window is about to go full
  // screen; one already there would never bring a new drawable.
  const bool deferLayout =
      !keepWindowed && !options_.UseAllScreens() && windows_.StreamWindowWantsFullScreen();
  Post([keepWindowed](StreamManager& self) {
    if (keepWindowed)
      self.Log("[StreamManager] reconnect \u2014 keeping the stream windowed as the user left it");
    self.windows_.PresentSession(keepWindowed);
  });
  StartSessionTimers();
  AnnounceSession(deferLayout);
  RequestKeyframe();
}

void StreamManager::ResetSessionStatus() {
  signInClear_.Cancel();
  signInClear_ = {};
  live_.streamTroubleStart.reset();
  join_.Clear();
  audioNotice_.Reset();
  noGpuClear_.Cancel();
  noGpuClear_ = {};
  live_.noGpuNoticeShown = false;
  deviceGpuClear_.Cancel();
  live_.deviceGpuNoticeShown = false;
  status_.Edit([](SessionStatus& s) {
    s.hostRebooting = s.restartReturning = s.awaitingPicture = s.hostUnreachable = false;
    s.signingIn = s.showReconnectOverlay = s.showNoGpuNotice = false;
    s.missingHostAudioDevices = 0;
    s.deviceGpuNotice.reset();
  });
}

void StreamManager::TeardownSession() {
  reconnect_->SessionTornDown();
  StopTimers();
  input_.InputReleaseAndFlush();
  usb_.UsbEndSession(true);
  // Nothing is captured or sent into a later session.
  StopCaptureChannels();
  CloseHeldLink();
  ResumeBrokerConnect(false);
  DropTransport();
  ResetSessionStatus();
  pipeline_->ResetOnDisconnect();
}

void StreamManager::FirstFrameRendered() {
  Platform::CheckMainThread(main_);
  if (CurrentStatus().videoVisible ||
      GetConnectionState().kind == ConnectionState::Kind::disconnected)
    return;
  // Logged before it is told: a watcher (the connect flow) reports the connect as it hears of it,
  // and the log reads in the order things happened.
  Logf("[StreamManager] first video frame rendered \u2014 %.2fs after connect()",
       NowSeconds() - live_.connectStartedAt);
  status_.Set(&SessionStatus::videoVisible, true);
  Post([](StreamManager& self) {
    if (self.walkthroughOffered_)
      return;
    self.walkthroughOffered_ = true;
    self.app_.ConsiderWalkthrough();
  });
}

void StreamManager::Disconnect() {
  Platform::CheckMainThread(main_);
  live_.userInitiatedDisconnect = true;
  ReconnectEndSession(true);
}

void StreamManager::ReconnectEndSession(bool closeWindows) {
  TeardownSession();
  SetConnectionState({ConnectionState::Kind::disconnected});
  status_.Set(&SessionStatus::videoVisible, false);
  if (closeWindows)
    windows_.TeardownPerMonitorWindows(true);
}

void StreamManager::ReconnectShowAttempt(int attempt) {
  SetConnectionState(ConnectionState::Reconnecting(attempt));
}

void StreamManager::ReconnectAbandonAttempt() {
  CloseHeldLink();
  ResumeBrokerConnect(false);
}

void StreamManager::EndSession(const std::string& code) {
  Platform::CheckMainThread(main_);
  status_.Set(&SessionStatus::sessionEndCode, code);
  join_.Clear();
  Disconnect();
}

// ---- Reconnect ----

void StreamManager::ConnectionLost(const std::string& reason) {
  Platform::CheckMainThread(main_);
  Log("[StreamManager] " + reason + " \u2014 reconnecting");
  StopTimers();
  usb_.UsbEndSession(false);
  HandLostLinkToReconnect();
}

} // namespace Quorvane::Stream
