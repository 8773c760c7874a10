#pragma once
// The one session object of the app: drives the stream link from the connect call to the
// disconnect, sends and dispatches the stream commands, applies the machine's handshake and
// notices, and watches the session once a second; a lost link is handed to the reconnect loop. What
// it shows the user is one record, SessionStatus, on one observable (its route's). The features
// live in controllers of their own: those that reach the session only through its route (settings,
// capture, presets, the audio notice, the frame-rate feedback, path health, typing) are made before
// it and given to it (SessionFeatureParts); those that follow its own state (join, the statistics,
// the frame ledger, the hidden-stream rate, the reconnect loop) it makes. Create hands them all out
// beside the controller (SessionFeatures), and the parts that act on a feature are given its
// controller when the program is wired: none reaches it through this object. Frames never pass
// here: each link is made with the media side's sinks and hands its pictures and sound straight to
// them, and the machine's USB and clipboard messages to the sinks of USB sharing and the clipboard
// sync.
//
// Threads: main thread only (checked in debug builds); the media state it owns is shared with the
// ingest and decode lanes, each part under its own lock. Timers and delays go through the executor
// and every duration is measured on the monotonic clock, so a wall-clock step never ends a session.
// A link's close may block (the transport spends up to a second a session delivering what was
// queued), so links end on the manager's link closer, a thread of its own: the main thread only
// stops their delivery. The closer holds nothing but the links (which hold the manager weakly),
// so the manager is never let go of there; its destructor waits for every close handed over.
// Lifetime: made by Create() (held by shared_ptr: links and timers hold it weakly); released on
// the main thread.

#include "app/connection/ConnectionState.h"
#include "app/stream/link/SessionSeams.h"
#include "app/stream/link/TransportSlot.h"
#include "app/stream/media/FrameLedger.h"
#include "app/stream/media/MenuHintBackdrop.h"
#include "app/stream/session/AudioDefaultsNotice.h"
#include "app/stream/session/CaptureController.h"
#include "app/stream/session/ConnectionState.h"
#include "app/stream/session/FpsFeedback.h"
#include "app/stream/session/HiddenRate.h"
#include "app/stream/session/JoinController.h"
#include "app/stream/session/LinkMedium.h"
#include "app/stream/session/PathHealthController.h"
#include "app/stream/session/PresetController.h"
#include "app/stream/session/ReconnectController.h"
#include "app/stream/session/SessionFeatures.h"
#include "app/stream/session/SessionLayout.h"
#include "app/stream/session/SessionLiveness.h"
#include "app/stream/session/SessionStatistics.h"
#include "app/stream/session/SessionStatus.h"
#include "app/stream/session/SessionStatusStore.h"
#include "app/stream/session/SettingsController.h"
#include "app/stream/session/StreamManagerEnvironment.h"
#include "app/stream/session/StreamSession.h"
#include "app/stream/session/TypingController.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Observable.h"
#include "platform/core/SerialQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Stream {

namespace Testing {
struct StreamManagerPeer;
}
class StreamManager final : public SessionLinkEvents,
                            public MediaHooks,
                            private ReconnectSession,
                            private JoinSession,
                            private StatsSession,
                            public std::enable_shared_from_this<StreamManager> {
public:
  using HudMode = Hud::HudMode;
  // The controller, and the feature parts (those given and those it made) for the wiring to hand
  // to the parts that use each. The program graph makes the given parts first; MakeStreamSession
  // makes both from one environment.
  static StreamSessionParts Create(StreamManagerEnvironment env);
  ~StreamManager() override;

  // ---- Status and state (main thread) ----
  const SessionStatus& CurrentStatus() const { return status_.Get(); }
  Platform::Observable<SessionStatus>& StatusValue() { return status_.Observable(); }
  const ConnectionState& GetConnectionState() const { return connectionState_.Get(); }
  Platform::Observable<ConnectionState>& ConnectionStateValue() { return connectionState_; }
  void SetConnectionState(ConnectionState state);
  // The stream view shows the picture (or no longer does).
  void SetVideoVisible(bool visible);
  // Why the session ended, once: the code is cleared as it is taken.
  std::optional<std::string> TakeSessionEndCode();
  // When an open HUD closes by itself (monotonic seconds).
  std::optional<double> HudDeadline() const { return live_.hudDeadline; }
  double HudCloseCountdown() const;
  std::shared_ptr<SessionLink> CurrentLink() const { return brokerClient_; }
  double NowSeconds() const; // monotonic
  // The hidden key sequences' switches (HiddenKeyToggles): the watermark, and the developer HUD
  // (on from any other mode, off from it).
  void ToggleWatermark();
  void ToggleDevHud();

  // ---- Lifecycle ----
  void ConnectViaBroker(const std::string& machineUuid, const std::string& sessionToken,
                        const std::vector<std::string>& rendezvousUrls, const std::string& traceId);
  // The renderer's first drawn frame of a connect (main thread).
  void FirstFrameRendered();
  void Disconnect();
  void EndSession(const std::string& code);
  // The link is lost: the reconnect loop takes over.
  void ConnectionLost(const std::string& reason);
  // ---- Commands ----
  void SendCommand(uint16_t command, uint16_t p1 = 0, uint16_t p2 = 0, uint16_t p3 = 0);
  void RequestKeyframe(); // every monitor
  void SendCtrlAltDel();
  // The session-start announcement: mode, quality, frame rate, colour preferences and clock,
  // then the layout (at once, or after the full-screen drawable) through the stream views.
  void AnnounceSession(bool deferLayout);
  // The main view's renderer as monitor 0's (none: removed), while all-screens mode is off.
  void AttachMainRenderer(std::shared_ptr<FrameSink> renderer);
  // ---- Timers (each runs on its own; public for the tests that step them) ----
  void StartSessionTimers();
  void SetHudMode(HudMode mode);
  void SendPing();
  void SecondTick();
  // What the windows show now sets the machine's frame rate and how the sound is played.
  void CheckShown();
  void LogStats();
  bool TimersRunning() const;
  // ---- Path health and the frame ledger (StreamManagerPath.cpp) ----
  void PathVerdict();
  void LogFrameLedger();

  // SessionLinkEvents.
  void LinkEstablished(SessionLink& link, const std::string& pathName) override;
  void LinkConnectFailed(SessionLink& link, const std::string& code,
                         const std::string& message) override;
  void LinkPathRestored(SessionLink& link) override;
  void LinkFailedOver(SessionLink& link) override;
  void LinkPathMoved(SessionLink& link, const std::string& pathName) override;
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
  void OnAudioTransport(const std::string& label) override;
  // MediaHooks.
  void NoteFrameArrival(const FrameArrival& arrival) override;
  // A monitor's first picture of the session: a decoder on the processor shows the notice once.
  void NoteFirstPicture(uint8_t monitor, bool hardware) override;

private:
  friend struct Testing::StreamManagerPeer;

  explicit StreamManager(StreamManagerEnvironment env);
  void MakeParts();
  void Log(std::string_view line) const;
  void Logf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  bool Connected() const { return GetConnectionState().kind == ConnectionState::Kind::connected; }
  bool IsCurrentLink(SessionLink& link, const char* event);
  bool AlreadyHandshaken(const std::shared_ptr<SessionLink>& link) const;
  std::shared_ptr<SessionLink> MakeLink(const std::vector<std::string>& urls, uint32_t timeoutMs);
  void ResumeBrokerConnect(bool value);
  void CloseHeldLink();
  void DropTransport(); // the input handler lets go of it too
  // The link was lost, not ended by the user: it is let go of, the media side begins the next
  // link's session, and the reconnect loop takes over.
  void HandLostLinkToReconnect();
  // Every change of the attached link: logged, and handed to the input handler.
  void AttachTransport(std::shared_ptr<SessionLink> link);
  void StopTimers();
  void StopCaptureChannels(); // clipboard sync, webcam and microphone
  // Everything Disconnect() does except marking it the user's and the state change.
  void TeardownSession();
  void SessionDidStart(bool isReconnect);
  void ResetSessionStatus();
  // Host commands.
  void RunHostCommand(const QuorvaneCommand& command);
  void OnCommandResponse(const QuorvaneCommand& command);
  void OnHostSignIn(bool inProgress, uint16_t seconds);
  void ShowStatusText(const std::string& text);
  // Watchdog rules; each returns true when it ended the tick.
  bool HostIsEncoding() const;
  bool TickLiveness(double now, bool bytesRecent);
  bool TickNoPicture(double now);
  bool TickFrameGap(double now, bool bytesRecent);
  void TickBitrate(double now);
  void StartMainStallTimer(); // with "quorvane.frameLedger" on; never stopped
  template <class F> void Post(F&& work);
  template <class F> Platform::TimerHandle Every(std::chrono::milliseconds interval, F work);

  // Declared first: the parts below are made from these.
  StreamManagerEnvironment env_;
  // The feature parts made before the controller, and the route they reach the session through.
  SessionFeatureParts& parts_;
  SessionRoute& route_;
  // The required collaborators, checked present at creation.
  Platform::MainExecutor& main_;
  Platform::Clock& clock_;
  Platform::Settings& settings_;
  SessionUsb& usb_;
  SessionClipboard& clipboard_;
  SessionInput& input_;
  SessionWindows& windows_;
  SessionApp& app_;
  const SessionMediaSide& mediaSide_;
  HudSampler& hudSampler_;
  Platform::ScreenProvider& screens_;
  const SessionLinkSide& linkSide_;
  LinkMedium& medium_;
  StreamMetrics& metrics_;
  // Set from session up to teardown; capture threads and the media side read it (the route's).
  std::shared_ptr<TransportSlot> transportSlot_;
  SessionLayout layout_;
  // The feature controllers, each owning its state: join made here, the others the parts'.
  JoinController join_;
  SettingsController& options_;
  CaptureController& capture_;
  PresetController& presets_;
  AudioDefaultsNotice& audioNotice_;
  FpsFeedback& fpsFeedback_;
  // The route's: the controller keeps them, the parts read them.
  SessionStatusStore& status_;
  Platform::Observable<ConnectionState>& connectionState_;
  SessionLiveness live_;
  std::shared_ptr<VideoPipeline> pipeline_;
  std::shared_ptr<AudioIngest> audioIngest_;
  MediaState* media_ = nullptr;
  // Made with the pipeline, whose media state they read.
  std::unique_ptr<FrameLedger> ledger_;
  std::unique_ptr<SessionStatistics> statistics_;
  PathHealthController& pathHealth_;
  std::shared_ptr<SessionLink> brokerClient_;
  // The attached link's sender for the input channel, which holds it weakly (see AttachTransport).
  std::shared_ptr<LinkInputSender> inputSender_;
  // The held link's way into the pipeline (the link holds it weakly): let go of with the link.
  std::shared_ptr<VideoFrameSink> videoFeed_;
  // Closes links handed over (see the header); joined by the destructor.
  std::unique_ptr<Platform::ThreadSerialQueue> linkCloser_ =
      std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.link-close");
  TransportSlot& transport_ = *transportSlot_;
  // The link, and its connection count then, whose session the identity, USB and clipboard were
  // set up for: a machine that sends its handshake again on the same connection restarts none of
  // them (each restart built a USB bridge and a clipboard poll, and a flood of handshakes outran
  // their teardown). A renewal's new connection opens with a new hello, whose answer sets them up
  // again for the machine's session it reached, which may have started afresh.
  std::weak_ptr<SessionLink> handshakenLink_;
  uint64_t handshakenConnections_ = 0;
  std::function<void(bool)> brokerConnectContinuation_;
  std::unique_ptr<ReconnectController> reconnect_;
  bool walkthroughOffered_ = false;
  Platform::TimerHandle pingTimer_, statsLogTimer_, bitrateTimer_;
  Platform::TimerHandle signInClear_, noGpuClear_, deviceGpuClear_;
  // The renderers by monitor handed to the decode side (the main view's, as monitor 0's).
  std::map<uint8_t, std::shared_ptr<FrameSink>> renderers_;
  // The process's one player of the machine's sound, once the first packet made it.
  std::shared_ptr<AudioPlayer> audioPlayer_;
  Platform::TimerHandle mainStallTimer_;
  // Menu-hint backdrops by monitor, never removed; the decode lanes offer to them directly.
  std::shared_ptr<MenuHintBackdrops> menuHintBackdrops_ = std::make_shared<MenuHintBackdrops>();
  TypingController& typing_;
  // Made with the pipeline, whose renderers it looks at.
  std::unique_ptr<HiddenRate> hiddenRate_;

  // The feature controllers' seams.
  void JoinAnswer(uint16_t answer, uint16_t requestId) override;
  void JoinReleaseInput() override;
  void JoinAdmitted() override;
  void JoinStopWaiting(uint16_t requestId) override;
  void ReconnectShowAttempt(int attempt) override;
  void ReconnectConnectOnce(const std::string& machineUuid, const std::string& token,
                            const std::vector<std::string>& rendezvousUrls,
                            std::function<void(bool)> done) override;
  void ReconnectAbandonAttempt() override;
  void ReconnectEndSession(bool closeWindows) override;
  bool StatsConnected() const override { return Connected(); }
  const SessionStatus& StatsStatus() const override { return CurrentStatus(); }
  const SessionLiveness& StatsLiveness() const override { return live_; }
  std::shared_ptr<SessionLink> StatsLink() const override { return brokerClient_; }
  double StatsHudCloseIn() const override { return HudCloseCountdown(); }
};

template <class F> void StreamManager::Post(F&& work) {
  std::weak_ptr<StreamManager> weak = weak_from_this();
  main_.Post([weak, work = std::forward<F>(work)]() mutable {
    if (auto self = weak.lock())
      work(*self);
  });
}

} // namespace Quorvane::Stream
