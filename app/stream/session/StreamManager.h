#pragma once
// The one session object of the app: drives the stream link from the connect call to the
// disconnect, sends and dispatches the stream commands, applies the machine's handshake and
// notices, watches the session once a second, publishes its statistics and reconnects a lost
// link. The features live in controllers of their own that it holds (join, typing, capture,
// settings, presets, the audio notice, path health, the frame ledger, the counters); the parts
// that act on a feature are handed its controller when the program is wired, and reach it there,
// not through this object. Frames never pass here: each link is made with the media side's sinks
// and hands its pictures and sound straight to them.
//
// Threads: main thread only (checked in debug builds); the media state it owns is shared with the
// ingest and decode lanes under its pendingLock. Timers and delays go through the executor and
// every duration is measured on the monotonic clock, so a wall-clock step never ends a session.
// A link's close may block (the transport spends up to a second a session delivering what was
// queued), so links end on the manager's link closer, a thread of its own: the main thread only
// stops their delivery. The closer holds nothing but the links (which hold the manager weakly),
// so the manager is never let go of there; its destructor waits for every close handed over.
// Lifetime: made by Create() (held by shared_ptr: links and timers hold it weakly); released on
// the main thread.

#include "app/stream/link/SessionSeams.h"
#include "app/stream/link/TransportSlot.h"
#include "app/stream/media/AudioIngest.h"
#include "app/stream/media/FrameLedger.h"
#include "app/stream/media/MenuHintBackdrop.h"
#include "app/stream/media/VideoPipeline.h"
#include "app/stream/session/AudioDefaultsNotice.h"
#include "app/stream/session/CaptureController.h"
#include "app/stream/session/HudFeed.h"
#include "app/stream/session/JoinController.h"
#include "app/stream/session/PathHealthController.h"
#include "app/stream/session/PresetController.h"
#include "app/stream/session/Published.h"
#include "app/stream/session/SessionControls.h"
#include "app/stream/session/SettingsController.h"
#include "app/stream/session/StreamCounters.h"
#include "app/stream/session/StreamStats.h"
#include "app/stream/session/TypingController.h"
#include "base/WipingAllocator.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/NotificationBus.h"
#include "platform/core/Observable.h"
#include "platform/core/SerialQueue.h"
#include "wire/ClientIdentity.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Health {
class NetworkHealth;
}
namespace Quorvane::Platform {
class Clock;
class ScreenProvider;
struct Screen;
class Settings;
class SleepInhibitor;
class PathMonitor;
class WifiDetail;
struct NetworkPath;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

struct ConnectionState {
  enum class Kind { reconnecting, disconnected, connecting, connected };
  Kind kind = Kind::disconnected;
  int attempt = 0; // reconnecting only
  static ConnectionState Reconnecting(int attempt) { return {Kind::reconnecting, attempt}; }
  bool operator==(const ConnectionState& other) const {
    return kind == other.kind && (kind != Kind::reconnecting || attempt == other.attempt);
  }
};
std::string ConnectionStateText(const ConnectionState& state);

// What the controller is made with. Every member is required and checked at creation (a
// program that forgot one would run a session with that part silently missing; Create stops the
// process naming each), except those whose names end in "IfEnabled" (a feature that may be off,
// and is off without them).
struct StreamManagerEnvironment {
  Platform::MainExecutor* main = nullptr;
  Platform::Clock* clock = nullptr;
  Platform::Settings* settings = nullptr;
  SessionLinkFactory links;
  // The neighbours it drives, a role each: USB sharing, the clipboard sync, the input handler, the
  // stream windows and their layout, the HUD's views, and the application (walkthrough, terminate).
  SessionUsb* usb = nullptr;
  SessionClipboard* clipboard = nullptr;
  SessionInput* input = nullptr;
  SessionWindows* windows = nullptr;
  SessionHud* hudViews = nullptr;
  SessionApp* app = nullptr;
  Platform::SleepInhibitor* inhibitor = nullptr;
  // The reconnect overlay's words, and "reconnect" urgency while reconnecting.
  Health::NetworkHealth* networkHealth = nullptr;
  // The app's log (CSLog) in the program.
  std::function<void(std::string_view)> log;
  // The device name of the identity message and this client's stored instance id (not all zero).
  std::string deviceName = LocalDeviceName();
  std::array<uint8_t, 16> clientInstanceId{};
  // The decode pool and decoders (the shared pool and the real decoder in the program); main,
  // clock, settings, transport and log are the controller's own, filled in at creation.
  MediaEnvironment media;
  // The process's one audio player and its lane (SharedAudioPlayer::Shared() in the program).
  SharedAudioPlayer* audio = nullptr;
  // The frame trace of monitor 0's frames; it traces only while "quorvane.frameTrace" is on.
  FrameTrace* frameTrace = nullptr;
  // The input handler's hidden key sequences arrive here ("QuorvaneToggleWatermark",
  // "QuorvaneToggleDevOverlay").
  Platform::NotificationBus* notifications = nullptr;
  // The heads-up display's sampler.
  HudSampler* hudSampler = nullptr;
  // The renderers by monitor (monitor 0's is the main view's when it has none of its own).
  std::function<std::map<uint8_t, RendererCounters>()> renderers;
  // Each renderer's presenting since it was last asked, by monitor (the frame ledger).
  std::function<std::map<uint8_t, PresentStats>()> takePresentStats;
  // The per-monitor windows of all-screens mode by monitor (empty while there are none).
  std::function<std::map<uint8_t, PerMonitorWindowFacts>()> perMonitorWindows;
  // The attached screens, read on every use.
  Platform::ScreenProvider* screens = nullptr;
  // The webcam and microphone captures, made on first use.
  std::function<std::unique_ptr<WebcamCapture>()> makeWebcam;
  std::function<std::unique_ptr<MicCapture>()> makeMic;
  // Which medium this computer's network path uses.
  Platform::PathMonitor* linkMonitor = nullptr;
  // The Wi-Fi link's sample for the link line.
  Platform::WifiDetail* wifi = nullptr;
  // This computer's keys for the machine's layout, Shift and the clipboard's text, which Type
  // Clipboard uses; without them typing is off, and Type Clipboard says so.
  TypingKeys* typingKeysIfEnabled = nullptr;
};

// What the page's statistics request shows of the latency history and of each monitor.
struct LatencyHistoryView {
  std::vector<int> rtt;
  std::vector<double> mbps; // rounded to two decimals
};
struct MonitorSampleView {
  uint8_t id = 0;
  long arrivedFps = 0, decodeFps = 0, renderFps = 0;
  double mbps = 0;
  std::string size; // "W × H", or "—" without geometry
};

class StreamManager final : public SessionLinkEvents,
                            public MediaHooks,
                            private TypingSession,
                            private JoinSession,
                            private SettingsSession,
                            public std::enable_shared_from_this<StreamManager> {
  // Declared first: the feature controllers are made from these, and the published fields below
  // refer into the controllers.
  StreamManagerEnvironment env_;
  StreamMetrics metrics_;
  // Set from session up to teardown; capture threads and the media side read it. Shared, so that
  // the media side reads it without holding the controller.
  std::shared_ptr<TransportSlot> transportSlot_ = std::make_shared<TransportSlot>();
  // The feature controllers, each owning its state.
  JoinController join_;
  SettingsController options_;
  CaptureController capture_;
  PresetController presets_;
  AudioDefaultsNotice audioNotice_;

public:
  using MintToken = std::function<void(const std::string& machineUuid,
                                       std::function<void(std::optional<std::string>)> done)>;
  using HudMode = Hud::HudMode;
  static std::shared_ptr<StreamManager> Create(StreamManagerEnvironment env);
  ~StreamManager() override;

  // ---- The feature controllers, for the wiring to hand to the parts that use them ----
  SettingsController& Options() { return options_; }
  JoinController& Join() { return join_; } // the session's side in StreamManagerJoin.cpp
  CaptureController& Capture() { return capture_; }
  PresetController& Presets() { return presets_; }
  AudioDefaultsNotice& AudioNotice() { return audioNotice_; }

  // ---- Lifecycle ----
  void ConnectViaBroker(const std::string& machineUuid, const std::string& sessionToken,
                        const std::vector<std::string>& rendezvousUrls, const std::string& traceId);
  void ConnectBrokerOnce(const std::string& machineUuid, const std::string& sessionToken,
                         const std::vector<std::string>& rendezvousUrls,
                         std::function<void(bool)> done);
  void ResumeBrokerConnect(bool value);
  // The renderer's first drawn frame of a connect (main thread).
  void FirstFrameRendered();
  void Disconnect();
  void EndSession(const std::string& code);
  // ---- Reconnect ----
  void ConnectionLost(const std::string& reason);
  void StartReconnect();
  void CancelReconnect();
  std::string ReconnectTitle() const;
  std::string ReconnectDetail() const;
  bool ReconnectRunning() const { return reconnectTask_ != nullptr; }
  // Loops neither cancelled nor finished (never more than one).
  int RunningReconnectLoops() const { return runningLoops_; }
  // ---- Commands ----
  void SendCommand(uint16_t command, uint16_t p1 = 0, uint16_t p2 = 0, uint16_t p3 = 0);
  void RequestKeyframe(); // every monitor
  // The session-start announcement: mode, quality, frame rate, colour preferences and clock,
  // then the layout (at once, or after the full-screen drawable) through the stream views.
  void AnnounceSession(bool deferLayout);
  // ---- Timers and statistics ----
  void StartSessionTimers();
  void SetHudMode(HudMode mode);
  void SendPing();
  void SecondTick();
  void PublishStats();
  void LogStats();
  void RecordLatencySample();
  bool HostIsEncoding() const;
  uint64_t WireBytesTotal();
  bool TimersRunning() const;
  LatencyHistoryView LatencyHistoryJSON() const;
  std::string TransportEndpointLabel() const;
  std::vector<MonitorSampleView> HudSamplesByMonitor() const;
  // ---- Screens (read afresh on every call) ----
  std::vector<Platform::Screen> OrderedScreens() const;
  uint16_t PreferredRefreshRate() const;
  std::string ScreenSignature() const;
  // ---- State ----
  void SetConnectionState(ConnectionState state);
  const ConnectionState& GetConnectionState() const { return connectionState_.Get(); }
  Platform::Observable<ConnectionState>& ConnectionStateValue() { return connectionState_; }
  StreamStatsStore& Stats() { return stats_; }
  StreamMetrics& Metrics() { return metrics_; }
  MediaState& Media() { return pipeline_->State(); }
  void SetMintSessionToken(MintToken mint) {
    Platform::CheckMainThread(*env_.main);
    mintSessionToken_ = std::move(mint);
  }
  std::shared_ptr<SessionLink> CurrentLink() const { return brokerClient_; }
  double NowSeconds() const; // monotonic

  // SessionLinkEvents.
  void LinkEstablished(SessionLink& link, const std::string& pathName) override;
  void LinkConnectFailed(SessionLink& link, const std::string& code,
                         const std::string& message) override;
  void LinkPathRestored(SessionLink& link) override;
  void LinkFailedOver(SessionLink& link) override;
  void LinkFoundClosed(SessionLink& link) override;
  void OnCommand(const QuorvaneCommand& command) override;
  void OnStats(const QuorvaneStats& stats) override;
  void OnHandshake(const QuorvaneHandshake& handshake) override;
  void OnTiledFrame() override {}
  void OnPong() override;
  void OnMonitorLayout(const std::vector<QuorvaneMonitorDesc>& monitors,
                       const QuorvaneMonitorLayout& layout) override;
  void OnPeerName(const std::string& name) override;
  void OnDisconnect(BrokerClient&, const std::optional<std::string>&) override {}
  void OnAudioTransport(const std::string& label) override {
    Platform::CheckMainThread(*env_.main);
    metrics_.audioTransport = label;
  }
  // Handed to the clipboard neighbour as it arrives (main thread).
  void OnClipboard(const QuorvaneClipboardHeader& header, std::span<const uint8_t> chunk) override;
  // MediaHooks.
  void NoteFrameArrival(const FrameArrival& arrival) override;
  // A monitor's first picture of the session: a decoder on the processor shows the notice once.
  void NoteFirstPicture(uint8_t monitor, bool hardware) override;

  // ---- Published and session fields (main thread) ----
  Published<std::string> host;
  double connectStartedAt = 0;
  Published<bool> videoVisible = false;
  std::string brokerFailureCode;
  bool userInitiatedDisconnect = false;
  std::optional<std::string> sessionEndCode;
  std::optional<double> streamTroubleStart;
  Published<bool> showReconnectOverlay = false;
  double reconnectBaseDelay = 1.0;
  // How long a reconnect attempt waits for a fresh session token (its request has its own
  // 20 s time-out, but waits behind the account queue's other work).
  static constexpr std::chrono::seconds kMintWait{30};
  std::optional<std::string> brokerMachineUuid;
  std::optional<WipedString> brokerSessionToken; // zeroed when replaced or reset
  std::optional<std::vector<std::string>> brokerRendezvousUrls;
  // Liveness (monotonic seconds).
  double lastPingTime = 0;
  std::optional<double> lastDataReceivedDate;
  std::optional<double> lastPongDate;
  std::optional<double> lastRecvBytesGrowth;
  std::optional<double> frameGapProbeSentAt;
  std::optional<double> networkDelayedUntil;
  std::optional<double> sessionStartDate;
  std::optional<double> lastStatsDate;
  // When the decoded and drawn totals last grew: a rate whose count stands still reads 0.
  struct GrowthMark {
    uint64_t total = 0;
    std::optional<double> grewAt;
  };
  GrowthMark decodedGrowth, drawnGrowth;
  uint64_t lastRecvBytes = 0;
  uint64_t bytesWindowBase = 0;
  double bytesWindowStart = 0;
  bool frameGapKeyframeRequested = false;
  bool noPictureLayoutResent = false;
  bool reconfigArmed = false;
  bool pendingInitialLayout = false;
  // Status.
  Published<std::optional<std::string>> clipboardStatus;
  Published<int> connectionStalledSeconds = 0;
  Published<bool> hostRebooting = false;
  Published<bool> pictureStale = false;
  Published<int> pictureStaleSeconds = 0;
  Published<bool> networkDelayed = false;
  Published<bool> hostUnreachable = false;
  Published<bool> desktopReconfiguring = false;
  Published<uint16_t> reconfigureReason = 0;
  Published<bool> awaitingPicture = false;
  Published<bool> restartReturning = false;
  Published<bool> signingIn = false;
  Published<bool> showWatermark = false;
  Published<uint16_t> missingHostAudioDevices = 0;
  Published<bool> showNoGpuNotice = false;
  bool noGpuNoticeShown = false;
  Published<std::optional<std::string>> deviceGpuNotice;
  bool deviceGpuNoticeShown = false;
  // Machine-reported.
  Published<uint8_t> serverCodec = 0;
  Published<bool> serverChroma444 = false, serverTenBit = false, serverHdr10 = false;
  bool codecVerified = false;
  uint32_t receivedBps = 0;
  uint32_t hostEncodeBps = 0;
  Published<StreamingMode> serverMode = StreamingMode::adaptive;
  Published<uint16_t> serverQuality = 80;
  Published<uint16_t> serverTargetFps = 0;
  Published<std::pair<uint16_t, uint16_t>> serverResolution{{0, 0}};
  Published<uint32_t> availBwBps = 0, deliveredBps = 0, sendBacklogDrops = 0, budgetBps = 0;
  Published<uint16_t> pathRttMs = 0, pathMinRttMs = 0;
  Published<uint16_t> abrScalePct = 100;
  Published<std::vector<QuorvaneMonitorDesc>> serverMonitors;
  Published<bool> hostAllowsTuning = false;
  // Every launch starts with the HUD closed; "quorvane.hudMode" is written, never read back.
  HudMode hudMode = HudMode::off;
  std::optional<double> hudDeadline;
  // Client controls.
  std::string lastSentMonitorSig;
  Published<std::pair<uint16_t, uint16_t>> requestedResolution{{1920, 1080}};
  std::deque<std::pair<int, double>> latencyHistory;
  std::map<uint8_t, HudMonitorFacts> perMonitorGeometry;
  bool hardwareDecode = true;
  // The process's one player of the machine's sound, once the first packet made it.
  std::shared_ptr<AudioPlayer> audioPlayer;
  std::string lastScreenSignature;
  static constexpr size_t kLatencyHistoryLimit = 600;

  // A layout send the stream views have scheduled but not made yet.
  bool monitorSendPending = false;

  // ---- The HUD and renderers (StreamManagerView.cpp) ----
  double HudCloseCountdown() const;
  std::string StreamingModeLabel() const;
  // The monitor's menu-hint backdrop, made on first use and kept (any thread).
  std::shared_ptr<MenuHintBackdrop> GetMenuHintBackdrop(uint8_t monitor);
  // The main view's renderer as monitor 0's (none: removed), while all-screens mode is off.
  void AttachMainRenderer(std::shared_ptr<FrameSink> renderer);
  // Hands the decode side a copy of the renderer table (after every change of it).
  void RefreshDecodeRenderers();
  // The renderers by monitor (main thread; the per-monitor windows keep it in all-screens mode).
  std::map<uint8_t, std::shared_ptr<FrameSink>> metalRenderers;
  // "4:2:0" or "4:4:4" as the machine reports its stream, with " HDR10" or " 10-bit".
  std::string ColourFormatLabel() const;
  // The statistics line's webcam part: "off", or resolution, rate, bitrate and its kind.
  std::string WebcamStatsLabel() const;
  // The HUD's keyboard mode: "positional", or "bound · " and the layout's short name.
  std::string KeyboardModeLabel() const;
  void SendCtrlAltDel();
  void RequestKeyframe(uint8_t monitor);

  // ---- Path health and frame-rate feedback (StreamManagerPath.cpp) ----
  void StartLinkMonitor(); // once per run
  void LinkPathChanged(const Platform::NetworkPath& path);
  std::string LinkMediumLabel() const;
  void PathVerdict();
  void LogPathHealth();
  void LogFrameLedger();
  FrameLedger& GetFrameLedger() { return *ledger_; }
  void FpsFeedbackTick();
  void SetAutoFps(uint16_t fps, const std::string& reason);
  void StartMainStallTimer(); // with "quorvane.frameLedger" on; never stopped
  // The newest HUD sample's per-monitor arrived and shown rates; none when there is no valid one.
  // Unset: read from the HUD sampler.
  std::function<std::optional<std::vector<std::pair<double, double>>>()> newestDelivery;
  std::optional<std::vector<std::pair<double, double>>> SamplerDelivery() const;
  std::string linkMedium = "unknown";
  bool loggedLinkOnce = false;
  const PathHealthState& PathHealth() const { return pathHealth_.State(); }
  uint16_t autoFps = 0;
  double autoFpsLastChange = 0;
  int autoFpsLaggingTicks = 0, autoFpsClearTicks = 0;

  // ---- Typing the clipboard (TypingController; off without the typing keys) ----
  void TypeClipboard();
  void TypeText(const std::string& text);
  // Runs of typing started so far.
  int TypingRuns() const { return typing_ ? typing_->Generation() : 0; }

private:
  struct ReconnectLoop;
  explicit StreamManager(StreamManagerEnvironment env);
  void Log(std::string_view line) const;
  void Logf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  bool IsCurrentLink(SessionLink& link, const char* event);
  bool AlreadyHandshaken(const std::shared_ptr<SessionLink>& link) const;
  std::shared_ptr<SessionLink> MakeLink(const std::vector<std::string>& urls, uint32_t timeoutMs);
  void CloseHeldLink();
  void DropTransport(); // the input handler lets go of it too
  // Every change of the attached link: logged, and handed to the input handler.
  void AttachTransport(std::shared_ptr<SessionLink> link);
  void StopTimers();
  void StopCaptureChannels(); // clipboard sync, webcam and microphone
  // Everything Disconnect() does except marking it the user's and the state change.
  void TeardownSession();
  void SessionDidStart(bool isReconnect);
  void ResetSessionStatus();
  // The reconnect loop's steps.
  void LoopBegin(const std::shared_ptr<ReconnectLoop>& loop);
  void LoopAttempt(const std::shared_ptr<ReconnectLoop>& loop);
  void LoopAfterSleep(const std::shared_ptr<ReconnectLoop>& loop);
  void LoopConnect(const std::shared_ptr<ReconnectLoop>& loop, std::optional<std::string> minted);
  void LoopAfterAttempt(const std::shared_ptr<ReconnectLoop>& loop, bool ok);
  void LoopEnd(const std::shared_ptr<ReconnectLoop>& loop);
  void CancelLoop(const std::shared_ptr<ReconnectLoop>& loop, bool tornDown);
  // Host commands.
  void RunHostCommand(const QuorvaneCommand& command);
  void OnCommandResponse(const QuorvaneCommand& command);
  void OnHostSignIn(bool inProgress, uint16_t seconds);
  void ShowStatusText(const std::string& text);
  // Watchdog rules; each returns true when it ended the tick.
  bool TickLiveness(double now, bool bytesRecent);
  bool TickNoPicture(double now);
  bool TickFrameGap(double now, bool bytesRecent);
  void TickBitrate(double now);
  // Statistics helpers (StreamManagerStats.cpp).
  HudInput MakeHudInput(double now, double secondsSinceLastFrame,
                        std::map<uint8_t, HudStreamCounters> counters);
  void FillHudFrames(StreamStatsSnapshot& snapshot);
  void LogMonitorStats();
  template <class F> void Post(F&& work);
  template <class F> Platform::TimerHandle Every(std::chrono::milliseconds interval, F work);

  Platform::Observable<ConnectionState> connectionState_;
  bool inhibitorHeld_ = false;
  StreamStatsStore stats_;
  std::shared_ptr<VideoPipeline> pipeline_;
  std::shared_ptr<AudioIngest> audioIngest_;
  MediaState* media_ = nullptr;
  // Made with the pipeline, whose media state it reads.
  std::unique_ptr<FrameLedger> ledger_;
  std::unique_ptr<StreamCounters> counters_;
  PathHealthController pathHealth_;
  std::shared_ptr<SessionLink> brokerClient_;
  // Closes links handed over (see the header); joined by the destructor.
  std::unique_ptr<Platform::ThreadSerialQueue> linkCloser_ =
      std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.link-close");
  TransportSlot& transport_ = *transportSlot_;
  // The link whose session the identity, USB and clipboard were set up for: a machine that sends
  // its handshake again on the same link restarts none of them (each restart built a USB bridge and
  // a clipboard poll, and a flood of handshakes outran their teardown).
  std::weak_ptr<SessionLink> handshakenLink_;
  std::function<void(bool)> brokerConnectContinuation_;
  MintToken mintSessionToken_;
  std::shared_ptr<ReconnectLoop> reconnectTask_;
  // The attempt that last brought the session back, and when: a session lost again before it
  // settled carries the count on (0: none to carry).
  int reconnectedOnAttempt_ = 0;
  double reconnectedAt_ = 0;
  uint64_t connectGeneration_ = 0;
  int runningLoops_ = 0;
  bool walkthroughOffered_ = false;
  std::vector<Platform::NotificationBus::Token> observers_;
  Platform::TimerHandle pingTimer_, statsLogTimer_, bitrateTimer_;
  Platform::TimerHandle signInClear_, noGpuClear_, statusClear_, deviceGpuClear_;
  int statusGen_ = 0;
  // Session join.
  double JoinNow() const override { return NowSeconds(); }
  void JoinAnswer(uint16_t answer, uint16_t requestId) override;
  void JoinLog(const std::string& line) override { Log(line); }
  const Platform::MainExecutor& JoinMain() const override { return *env_.main; }
  void JoinReleaseInput() override;
  void JoinAdmitted() override;
  void JoinStopWaiting(uint16_t requestId) override;
  // Settings, capture, presets and the audio notice.
  void SessionCommand(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) override {
    SendCommand(command, p1, p2, p3);
  }
  void SessionLog(const std::string& line) override { Log(line); }
  const Platform::MainExecutor& SessionMain() const override { return *env_.main; }
  bool SettingsLinkAttached() const override { return static_cast<bool>(transport_); }
  bool SettingsConnected() const override {
    return GetConnectionState().kind == ConnectionState::Kind::connected;
  }
  uint16_t SettingsDisplayRate() const override { return PreferredRefreshRate(); }
  // Path health.
  bool linkMonitorStarted_ = false;
  Platform::TimerHandle mainStallTimer_;
  // Menu-hint backdrops by monitor, never removed; the decode lanes offer to them directly.
  std::shared_ptr<MenuHintBackdrops> menuHintBackdrops_ = std::make_shared<MenuHintBackdrops>();
  // Typing.
  bool TypingConnected() const override;
  void TypingInProgress(const std::string& text) override { clipboardStatus = text; }
  void TypingStatus(const std::string& text) override { ShowStatusText(text); }
  std::shared_ptr<TypingController> typing_;
};

template <class F> void StreamManager::Post(F&& work) {
  std::weak_ptr<StreamManager> weak = weak_from_this();
  env_.main->Post([weak, work = std::forward<F>(work)]() mutable {
    if (auto self = weak.lock())
      work(*self);
  });
}

} // namespace Quorvane::Stream
