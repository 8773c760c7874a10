/*
 * Adapts the stream controller and its feature parts to the interfaces the shell's pages use.
 * State flows outward in two ways: connection, video, join and all-screens values are held in
 * observables here that change only when the value differs, while Settings, Health and Stats build
 * a fresh snapshot at each call. Controls flow inward: each checks or converts its argument,
 * forwards it to the options, presets or capture part, and returns an empty outcome when done or a
 * refusal with a code. Subscriptions made in the constructor keep the connection and join mirrors
 * current; the all-screens mirror has no subscription and relies on UseAllScreensChanged being
 * called.
 */
#include "app/ui/session/ManagerSession.h"

#include <algorithm>

namespace Quorvane::Ui {
namespace {
using Shell::ControlOutcome;
using Shell::ControlRefusal;

// Takes C strings, so it suits the fixed texts. The microphone and webcam toggles build their
// ControlRefusal directly because their message is made at run time.
ControlOutcome Refuse(const char* code, const char* message) {
  return ControlRefusal{code, message};
}

// Adaptive leaves the switch and shares the final return, so a value outside the three enumerators
// also reads as "adaptive". SetStreamingMode maps the same three words back.
const char* ModeName(Stream::StreamingMode mode) {
  switch (mode) {
  case Stream::StreamingMode::quality:
    return "quality";
  case Stream::StreamingMode::responsive:
    return "responsive";
  case Stream::StreamingMode::adaptive:
    break;
  }
  return "adaptive";
}

// Clamps before narrowing, because a bare cast would wrap: 70000 becomes 65535 here rather than
// 4464, and -1 becomes 0 rather than 65535.
uint16_t Held16(int value) {
  return static_cast<uint16_t>(std::clamp(value, 0, 65535));
}

Shell::Json HistoryJson(const Stream::LatencyHistoryView& view) {
  return Shell::Json{{"rtt", view.rtt}, {"mbps", view.mbps}};
}

Shell::Json ScreensJson(const std::vector<Stream::MonitorSampleView>& samples) {
  // Made an array explicitly, so that no samples still gives an empty list rather than a null
  // value.
  Shell::Json list = Shell::Json::array();
  for (const auto& s : samples)
    list.push_back(Shell::Json{{"id", s.id},
                               {"arrivedFps", s.arrivedFps},
                               {"decodeFps", s.decodeFps},
                               {"renderFps", s.renderFps},
                               {"mbps", s.mbps},
                               {"size", s.size}});
  return list;
}
} // namespace

// Members are initialised in the order the class declares them, so manager_ and features_ must
// stay declared before the observables whose first values are read through them. The `manager`
// parameter is already moved from by then, hence manager_ in the initialisers. hdr10_ and
// colour444_ are references to observables obtained from the options, so they need no mirror. The
// subscriptions are declared after the observables and so are destroyed before them, which matters
// because their callbacks capture this and write to those observables.
ManagerSession::ManagerSession(Platform::MainExecutor& main,
                               std::shared_ptr<Stream::StreamManager> manager,
                               Stream::SessionFeatures features, Channels::CameraSystem& cameras,
                               std::function<void(bool)> setUseAllScreens, Windows windows)
    : manager_(std::move(manager)), features_(features), cameras_(cameras),
      setUseAllScreens_(std::move(setUseAllScreens)),
      connection_(main, manager_->GetConnectionState()), videoVisible_(main, false),
      joinChoice_(main, features_.join.Choice().has_value()),
      joinWait_(main, features_.join.Wait().has_value()),
      useAllScreens_(main, features_.options.UseAllScreens()),
      hdr10_(features_.options.Hdr10Enabled().Observe(main)),
      colour444_(features_.options.Colour444Enabled().Observe(main)), windows_(std::move(windows)) {
  // Every state other than connected clears the video flag, and does so before the new state is
  // set here. Code reacting to the mirrored connection state therefore doesn't find a picture
  // still marked visible from the session that ended.
  mirror_ = manager_->ConnectionStateValue().Subscribe([this](const Stream::ConnectionState& s) {
    if (s.kind != Stream::ConnectionState::Kind::connected)
      SetVideoVisible(false);
    if (!(connection_.Get() == s))
      connection_.Set(s);
  });
  // Only the presence of a choice is mirrored. When one choice replaces another the flag stays
  // true and is not set again; it changes when a choice appears or goes.
  joinChoiceWatch_ = features_.join.Choice().Observe(main).Subscribe(
      [this](const std::optional<Stream::JoinChoice>& c) {
        if (joinChoice_.Get() != c.has_value())
          joinChoice_.Set(c.has_value());
      });
  joinWaitWatch_ = features_.join.Wait().Observe(main).Subscribe(
      [this](const std::optional<Stream::JoinWait>& w) {
        if (joinWait_.Get() != w.has_value())
          joinWait_.Set(w.has_value());
      });
}

// The manager is told on every call, even with an unchanged value; the comparison guards only the
// mirror that the pages watch.
void ManagerSession::SetVideoVisible(bool visible) {
  manager_->SetVideoVisible(visible);
  if (videoVisible_.Get() != visible)
    videoVisible_.Set(visible);
}

// Takes no value from the caller: the stored option decides, so it must be called after the option
// has been written.
void ManagerSession::UseAllScreensChanged() {
  if (useAllScreens_.Get() != features_.options.UseAllScreens())
    useAllScreens_.Set(features_.options.UseAllScreens());
}

std::vector<Shell::Camera> ManagerSession::Cameras() {
  std::vector<Shell::Camera> list;
  // The cameras are listed anew at each call, so one plugged in or removed since the last call is
  // reflected if the camera system lists it so.
  for (const auto& camera : cameras_.List())
    list.push_back({camera.id, camera.name});
  return list;
}

// Pairs two views of the stream: streamingMode and streamQuality come from the options held here,
// serverMode and serverQuality from the controller's current status. The two can differ, so
// neither may stand in for the other.
Shell::StreamSettings ManagerSession::Settings() {
  const auto& m = manager_->CurrentStatus();
  const auto& settings = features_.options;
  const auto& presets = features_.presets;
  const auto& capture = features_.capture;
  Shell::StreamSettings s;
  s.streamingMode = ModeName(settings.Mode());
  s.streamQuality = settings.Quality();
  s.serverMode = ModeName(m.serverMode);
  s.serverQuality = m.serverQuality;
  s.testPage = presets.TestPageShown();
  s.targetFPS = settings.TargetFPS();
  // Without an override the field keeps the default that StreamSettings gives it.
  if (settings.DisplayRefreshOverride())
    s.displayRefreshOverride = *settings.DisplayRefreshOverride();
  s.currentQualityPreset = presets.CurrentQualityPreset();
  for (const auto& [id, on] : presets.HostTunables())
    s.hostTunables[id] = on;
  for (const auto& [id, value] : presets.HostTunableValues())
    s.hostTunableValues[id] = value;
  s.hostAllowsTuning = m.hostAllowsTuning;
  s.menuHintPosition = Stream::RawValue(settings.MenuHint());
  s.webcamEnabled = capture.WebcamEnabled();
  s.selectedCameraID = capture.SelectedCameraID();
  s.webcamResolution = Stream::RawValue(capture.Resolution());
  s.webcamBitrate = Stream::RawValue(capture.Bitrate());
  s.webcamAutoOnRequest = capture.WebcamAutoOnRequest();
  s.micEnabled = capture.MicEnabled();
  s.webcamCurrentBitrateBps = capture.WebcamCurrentBitrateBps();
  s.retinaEnabled = settings.RetinaEnabled();
  s.fpsFeedback = settings.FpsFeedbackOn();
  s.displayLayerPath = settings.DisplayLayerPath();
  s.invertScroll = settings.InvertScroll();
  s.positionalKeys = settings.PositionalKeys();
  s.useAllScreens = settings.UseAllScreens();
  s.colour444Enabled = settings.Colour444Enabled();
  s.hdr10Enabled = settings.Hdr10Enabled();
  s.clockSync = settings.ClockSync();
  return s;
}

Shell::PathHealth ManagerSession::Health() {
  const auto& health = features_.pathHealth.State();
  // Values are matched by position, so this order must follow that of the fields in
  // Shell::PathHealth.
  return {health.verdict, health.sessionSamples, health.sessionDegraded};
}

std::optional<std::string> ManagerSession::TakeSessionEndCode() {
  return manager_->TakeSessionEndCode();
}

Shell::StreamStats ManagerSession::Stats() {
  Shell::StreamStats s;
  const auto& statistics = features_.statistics;
  const auto& status = manager_->CurrentStatus();
  const auto& m = statistics.Metrics();
  s.serverEncodeFPS = m.serverEncodeFPS;
  s.decodeFPS = m.decodeFPS;
  s.renderFPS = m.renderFPS;
  s.networkLatencyMs = m.networkLatencyMs;
  s.pathRttMs = status.pathRttMs;
  s.pathMinRttMs = status.pathMinRttMs;
  s.history = HistoryJson(statistics.LatencyHistory());
  s.receivedBps = statistics.ReceivedBps();
  s.serverCodec = status.serverCodec;
  s.colourFormatLabel = status.ColourFormatLabel();
  s.linkMediumLabel = features_.medium.Label();
  s.transport = m.transport;
  s.transportEndpointLabel = statistics.TransportEndpointLabel();
  s.serverWidth = status.serverResolution.first;
  s.serverHeight = status.serverResolution.second;
  s.serverMonitorCount = static_cast<int>(status.serverMonitors.size());
  s.hudSamplesByMonitor = ScreensJson(statistics.SamplesByMonitor());
  return s;
}

ControlOutcome ManagerSession::SetTestPage(bool on) {
  features_.presets.SetTestPage(on);
  return std::nullopt;
}

ControlOutcome ManagerSession::ApplyQualityPreset(const std::string& name) {
  features_.presets.ApplyQualityPreset(name);
  return std::nullopt;
}

// A word other than "quality" or "responsive" selects adaptive instead of being refused, and the
// match is case-sensitive: "Quality" gives adaptive.
ControlOutcome ManagerSession::SetStreamingMode(const std::string& mode) {
  using M = Stream::StreamingMode;
  features_.options.SetStreamingMode(mode == "quality"      ? M::quality
                                     : mode == "responsive" ? M::responsive
                                                            : M::adaptive);
  return std::nullopt;
}

ControlOutcome ManagerSession::SetStreamQuality(int quality) {
  features_.options.SetStreamQuality(Held16(quality));
  return std::nullopt;
}

ControlOutcome ManagerSession::SetDisplayRefresh(int fps, bool followDisplay) {
  features_.options.SetDisplayRefresh(Held16(fps), followDisplay);
  return std::nullopt;
}

// Checks run before `apply`, so a refusal changes nothing. The id is checked first: an unknown one
// gives "bad_value" even on a machine that takes no tuning. `apply` is called at most once and
// before this returns, which is why the callers' lambdas may capture their arguments by reference.
ControlOutcome ManagerSession::Tunable(int id,
                                       const std::function<void(Stream::HostTunable)>& apply) {
  auto tunable = Stream::HostTunableFromRaw(Held16(id));
  if (!tunable)
    return Refuse("bad_value", "");
  // The machine's handshake says whether it takes tuning at all; a switch it ignores is no
  // change the user asked for.
  if (!manager_->CurrentStatus().hostAllowsTuning)
    return Refuse("tuning_unavailable", "This machine does not accept tuning.");
  apply(*tunable);
  return std::nullopt;
}

ControlOutcome ManagerSession::SetHostTunable(int id, bool on) {
  return Tunable(id, [&](Stream::HostTunable t) { features_.presets.SetHostTunable(t, on); });
}

ControlOutcome ManagerSession::SetHostTunableValue(int id, int value) {
  return Tunable(
      id, [&](Stream::HostTunable t) { features_.presets.SetHostTunableValue(t, Held16(value)); });
}

ControlOutcome ManagerSession::ToggleMic() {
  // A microphone that cannot be opened sends the machine nothing: the switch says so.
  if (auto failure = features_.capture.ToggleMic())
    return ControlRefusal{"mic_unavailable", *failure};
  return std::nullopt;
}

// The camera check applies only when switching on. If the last camera is unplugged while the
// webcam is enabled, the toggle still goes through and can switch it off.
ControlOutcome ManagerSession::ToggleWebcam() {
  // Switching on without any camera would tell the machine a camera is coming that never does.
  if (!features_.capture.WebcamEnabled() && cameras_.List().empty())
    return Refuse("no_camera", "No camera is connected to this computer.");
  // One that is listed but cannot be opened sends the machine nothing: the switch says so.
  if (auto failure = features_.capture.ToggleWebcam())
    return ControlRefusal{"webcam_unavailable", *failure};
  return std::nullopt;
}

// Keys are matched exactly, and an unknown one is refused without changing anything. Most go to
// the options, but "webcamAutoOn" belongs to the capture part and "useAllScreens" goes through the
// stream windows' callback, since windows have to be built or removed.
ControlOutcome ManagerSession::SetClientOption(const std::string& key, bool value) {
  auto& settings = features_.options;
  if (key == "webcamAutoOn")
    features_.capture.SetWebcamAutoOnRequest(value);
  else if (key == "retina")
    settings.SetRetinaEnabled(value);
  else if (key == "adaptiveFrameRate")
    settings.SetFpsFeedback(value);
  else if (key == "compositorPath")
    settings.SetDisplayLayerPath(value);
  else if (key == "colour444")
    settings.SetColour444Enabled(value);
  else if (key == "hdr10")
    settings.SetHdr10Enabled(value);
  else if (key == "invertScroll")
    settings.SetInvertScroll(value);
  else if (key == "clockSync")
    settings.SetClockSync(value);
  else if (key == "positionalKeys")
    settings.SetPositionalKeys(value);
  else if (key == "useAllScreens") {
    // The callback must run first, because it stores the setting that the next line reads back
    // into the mirror. With one screen, a request for true leaves the option false, and the check
    // below turns that mismatch into a refusal. A request for false is never refused.
    setUseAllScreens_(value);
    UseAllScreensChanged();
    // The stream windows take it back at once with a single screen: the page hears why, rather
    // than a switch that flips back without a word.
    if (value && !settings.UseAllScreens())
      return Refuse("needs_two_screens", "Use all screens needs a second screen.");
  } else
    return Refuse("unknown_option", "");
  return std::nullopt;
}

ControlOutcome ManagerSession::SetMenuHintPosition(const std::string& position) {
  auto parsed = Stream::MenuHintPositionFromRaw(position);
  if (!parsed)
    return Refuse("bad_value", "");
  features_.options.SetMenuHintPosition(*parsed);
  return std::nullopt;
}

// No id skips the lookup and is passed on as it is. A given id must match a camera listed now,
// otherwise the earlier selection stays.
ControlOutcome ManagerSession::SetSelectedCamera(std::optional<std::string> id) {
  if (id) {
    // One copy of the list is kept so that both iterators of the search come from the same
    // container.
    const auto list = cameras_.List();
    const bool known = std::any_of(list.begin(), list.end(),
                                   [&](const Channels::CameraInfo& c) { return c.id == *id; });
    if (!known)
      return Refuse("no_camera", "That camera is not connected to this computer.");
  }
  features_.capture.SetSelectedCameraID(id);
  return std::nullopt;
}

// Text that does not parse is refused before the capture part is touched, so the earlier
// resolution stays in force. Settings reports the current one through RawValue.
ControlOutcome ManagerSession::SetWebcamResolution(const std::string& value) {
  auto parsed = Stream::WebcamResolutionFromRaw(value);
  if (!parsed)
    return Refuse("bad_value", "");
  features_.capture.SetWebcamResolution(*parsed);
  return std::nullopt;
}

ControlOutcome ManagerSession::SetWebcamBitrate(const std::string& value) {
  auto parsed = Stream::WebcamBitrateFromRaw(value);
  if (!parsed)
    return Refuse("bad_value", "");
  features_.capture.SetWebcamBitrate(*parsed);
  return std::nullopt;
}

} // namespace Quorvane::Ui
