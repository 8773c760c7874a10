// The stream state report: the one dictionary behind "stream.getState", the "state" of the
// stream setting replies and the "streamState" event.

#include "app/shell/AppShell.h"

namespace Quorvane::Shell {
// Names as the pages know them, paired with the ids the host settings are keyed by.
// StreamMethods.cpp searches the same table for stream.setTunable, so a name or id changed here
// changes both what is reported and what can be set.
const std::pair<const char*, int> kBoolTunables[5] = {{"staticRefine", 1},
                                                      {"datagramVideo", 2},
                                                      {"cappedCQ", 3},
                                                      {"qualityAbr", 4},
                                                      {"abrTransportRate", 5}};
// Kept apart from the switches because these carry a number: stream.setTunable does not find this
// name, nor stream.setTunableValue the ones above.
const std::pair<const char*, int> kValueTunables[1] = {{"ackInFlightBudget", 7}};

namespace {

// An absent text becomes null, so its key stays in the report.
Json OrNull(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}
} // namespace

// The settings are copied once, so all settings fields of one report come from the same reading.
Json AppShell::StreamStateSnapshot() {
  StreamSettings s = env_.stream->Settings();
  bool connected = env_.stream->Connection().Get().kind == ConnectionKind::connected;

  // A display that does not report its rate (0) counts as 60 Hz, like no display at all.
  int displayHz = 60;
  // A 120 Hz display reports 60 and a 50 Hz one 50.
  if (auto screen = env_.screens->Current())
    if (screen->refreshHz > 0)
      displayHz = std::min(screen->refreshHz, 60);

  Json tunables = Json::object();
  for (const auto& [name, id] : kBoolTunables) {
    // An id the host has not reported reads as off, so the page finds the same five keys whether
    // or not a session is open.
    auto it = s.hostTunables.find(id);
    tunables[name] = it != s.hostTunables.end() && it->second;
  }
  Json tunableValues = Json::object();
  for (const auto& [name, id] : kValueTunables) {
    // As above, with 0 for a missing value.
    auto it = s.hostTunableValues.find(id);
    tunableValues[name] = it != s.hostTunableValues.end() ? it->second : 0;
  }

  // Made an array up front: without cameras the page gets an empty list, not null.
  Json devices = Json::array();
  for (const auto& camera : env_.cameras())
    devices.push_back(Json{{"id", camera.id}, {"name", camera.name}});
  // The current rate is held in bits per second: 1500000 is reported as 1500.
  Json webcam = {{"enabled", s.webcamEnabled}, {"deviceId", OrNull(s.selectedCameraID)},
                 {"devices", devices},         {"resolution", s.webcamResolution},
                 {"bitrate", s.webcamBitrate}, {"autoOn", s.webcamAutoOnRequest},
                 {"mic", s.micEnabled},        {"currentKbps", s.webcamCurrentBitrateBps / 1000}};
  Json client = {{"retina", s.retinaEnabled},
                 {"adaptiveFrameRate", s.fpsFeedback},
                 {"compositorPath", s.displayLayerPath},
                 {"invertScroll", s.invertScroll},
                 {"positionalKeys", s.positionalKeys},
                 {"useAllScreens", s.useAllScreens},
                 {"colour444", s.colour444Enabled},
                 {"hdr10", s.hdr10Enabled},
                 {"clockSync", s.clockSync}};
  // Automatic rate means that no override is set. Tuning is offered only while connected, even if
  // the settings still say that the host allows it.
  return Json{{"connected", connected},
              {"mode", s.streamingMode},
              {"quality", s.streamQuality},
              {"machineMode", s.serverMode},
              {"machineQuality", s.serverQuality},
              {"testPage", s.testPage},
              {"fps", s.targetFPS},
              {"fpsAuto", !s.displayRefreshOverride.has_value()},
              {"displayHz", displayHz},
              {"screenCount", env_.screens->All().size()},
              {"preset", OrNull(s.currentQualityPreset)},
              {"tunables", tunables},
              {"tunableValues", tunableValues},
              {"tunablesAvailable", connected && s.hostAllowsTuning},
              {"hintPosition", s.menuHintPosition},
              {"webcam", webcam},
              {"client", client},
              {"unavailable", HardwareNotices()}};
}

} // namespace Quorvane::Shell
