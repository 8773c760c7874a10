/*
 * Presents the stream manager to the shell in the shell's own types. Connection changes are
 * pushed: a subscription made in the constructor translates each state and publishes it when it
 * differs from the last. Settings and statistics are pulled instead, built afresh from the
 * manager's current values on each call. Picture visibility is kept both in the manager and in an
 * observable.
 */
#include "app/entry/ManagerSession.h"

namespace Quorvane::Entry {

ManagerSession::ManagerSession(Platform::MainExecutor& main,
                               std::shared_ptr<Stream::StreamManager> manager)
    : manager_(std::move(manager)), connection_(main, Mirror(manager_->connectionState())),
      videoVisible_(main, false), joinChoice_(main, false), joinWait_(main, false),
      hdr10_(main, manager_->hdr10Enabled), colour444_(main, manager_->colour444Enabled),
      useAllScreens_(main, manager_->useAllScreens) {
  // The handler captures `this`; mirror_, declared last, is destroyed first, while the observables
  // it writes still exist.
  mirror_ = manager_->connectionStateValue().Subscribe([this](const Stream::ConnectionState& s) {
    // The picture is hidden before the new state is published, so an observer of the connection
    // already finds the flag cleared.
    const auto mirrored = Mirror(s);
    if (mirrored.kind != Shell::ConnectionKind::connected)
      SetVideoVisible(false);
    if (!(connection_.Get() == mirrored))
      connection_.Set(mirrored);
  });
}

// Only reconnecting carries its attempt number (attempt 2 stays 2); the other kinds give 0.
Shell::ConnectionState ManagerSession::Mirror(const Stream::ConnectionState& state) {
  using K = Stream::ConnectionState::Kind;
  switch (state.kind) {
  case K::reconnecting:
    return {Shell::ConnectionKind::reconnecting, state.attempt};
  case K::connecting:
    return {Shell::ConnectionKind::connecting, 0};
  case K::connected:
    return {Shell::ConnectionKind::connected, 0};
  case K::disconnected:
    break;
  }
  return {Shell::ConnectionKind::disconnected, 0};
}

void ManagerSession::SetVideoVisible(bool visible) {
  manager_->videoVisible = visible;
  if (videoVisible_.Get() != visible)
    videoVisible_.Set(visible);
}

Shell::StreamSettings ManagerSession::Settings() {
  Shell::StreamSettings s;
  static const char* kModes[] = {"adaptive", "quality", "responsive"};
  // The unsigned cast lets one comparison cover both ends: 1 gives "quality", while 3, or a
  // negative number wrapped to a huge one, gives "adaptive".
  const auto mode = static_cast<size_t>(manager_->serverMode.get());
  s.serverMode = mode < 3 ? kModes[mode] : "adaptive";
  s.serverQuality = manager_->serverQuality;
  s.targetFPS = manager_->targetFPS;
  if (manager_->displayRefreshOverride)
    s.displayRefreshOverride = *manager_->displayRefreshOverride;
  for (const auto& [id, on] : manager_->hostTunables)
    s.hostTunables[id] = on;
  for (const auto& [id, value] : manager_->hostTunableValues)
    s.hostTunableValues[id] = value;
  s.hostAllowsTuning = manager_->hostAllowsTuning;
  s.micEnabled = manager_->micEnabled;
  s.webcamEnabled = manager_->webcamEnabled;
  s.useAllScreens = manager_->useAllScreens;
  s.colour444Enabled = manager_->colour444Enabled;
  s.hdr10Enabled = manager_->hdr10Enabled;
  s.clockSync = manager_->clockSync;
  return s;
}

std::optional<std::string> ManagerSession::TakeSessionEndCode() {
  // Moving out of the optional leaves it engaged, so without the reset the next call would return
  // a moved-from code instead of none.
  auto code = std::move(manager_->sessionEndCode);
  manager_->sessionEndCode.reset();
  return code;
}

Shell::StreamStats ManagerSession::Stats() {
  Shell::StreamStats s;
  const auto& m = manager_->metrics();
  s.serverEncodeFPS = m.serverEncodeFPS;
  s.decodeFPS = m.decodeFPS;
  s.renderFPS = m.renderFPS;
  s.networkLatencyMs = m.networkLatencyMs;
  s.pathRttMs = manager_->pathRttMs;
  s.pathMinRttMs = manager_->pathMinRttMs;
  s.receivedBps = manager_->receivedBps;
  s.serverCodec = manager_->serverCodec;
  s.transport = m.transport;
  s.serverWidth = manager_->serverResolution.get().first;
  s.serverHeight = manager_->serverResolution.get().second;
  s.serverMonitorCount = static_cast<int>(manager_->serverMonitors.size());
  return s;
}

} // namespace Quorvane::Entry
