/*
 * Gathers the live session state into one OverlayInputs value, which the scene builders can then
 * read without touching the session. ReadOverlayInputs starts from a default value and fills it
 * from the stream manager, the session features and, if present, the network health. It does not
 * fill the USB fields; ApplyUsbState does that separately, so it has to run on each freshly read
 * value that should show USB prompts or notices.
 */
#include "app/ui/overlay/OverlaySource.h"

#include "app/health/NetworkHealth.h"
#include "app/stream/session/ReconnectWords.h"
#include "app/stream/session/StreamManager.h"
#include "app/usb/UsbRedirection.h"

namespace Quorvane::Overlay {

namespace {

// Without a default label, a compiler with switch warnings can point out a kind that is not
// handled. At run time such a value counts as disconnected.
Connection ConnectionOf(const Stream::ConnectionState& state) {
  using Kind = Stream::ConnectionState::Kind;
  switch (state.kind) {
  case Kind::connected:
    return Connection::connected;
  case Kind::connecting:
    return Connection::connecting;
  case Kind::reconnecting:
    return Connection::reconnecting;
  case Kind::disconnected:
    break;
  }
  return Connection::disconnected;
}

// Any value other than left or right ends up in the centre.
TabPosition PositionOf(Stream::MenuHintPosition position) {
  switch (position) {
  case Stream::MenuHintPosition::left:
    return TabPosition::left;
  case Stream::MenuHintPosition::right:
    return TabPosition::right;
  case Stream::MenuHintPosition::center:
    break;
  }
  return TabPosition::center;
}

} // namespace

// The prompt is offered only while the USB session is ready; otherwise an older one is cleared, so
// the inputs may be reused. The notice is copied in any state.
void ApplyUsbState(OverlayInputs& inputs, const Usb::UsbState& usb) {
  if (usb.sessionState == Usb::UsbSessionState::ready && usb.plugPrompt)
    inputs.usbPlugPrompt = usb.plugPrompt->name;
  else
    inputs.usbPlugPrompt.reset();
  inputs.usbNotice = usb.notice;
}

// health may be null; the null is also handed on to the functions that word the reconnect title
// and detail.
OverlayInputs ReadOverlayInputs(Stream::StreamManager& m, const Stream::SessionFeatures& f,
                                const Health::NetworkHealth* health, int perMonitorWindows) {
  OverlayInputs in;
  in.connection = ConnectionOf(m.GetConnectionState());
  in.useAllScreens = f.options.UseAllScreens();
  in.perMonitorWindows = perMonitorWindows;
  const auto& status = m.CurrentStatus();
  in.hudMode = status.hudMode;
  in.framesReceived = f.statistics.Snapshot().framesReceived;
  in.clipboardStatus = status.clipboardStatus;
  in.desktopReconfiguring = status.desktopReconfiguring;
  in.reconfigureReason = status.reconfigureReason;
  in.hostRebooting = status.hostRebooting;
  in.connectionStalledSeconds = status.connectionStalledSeconds;
  in.showReconnectOverlay = status.showReconnectOverlay;
  if (f.capture.Notice())
    in.webcamNotice = std::make_pair(f.capture.Notice()->title, f.capture.Notice()->detail);
  in.missingHostAudioDevices = status.missingHostAudioDevices;
  in.showNoGpuNotice = status.showNoGpuNotice;
  in.deviceGpuNotice = status.deviceGpuNotice;
  in.showWatermark = status.showWatermark;
  in.menuHintPosition = PositionOf(f.options.MenuHint());
  in.reconnectTitle = Stream::ReconnectTitle(status, health);
  in.reconnectDetail = Stream::ReconnectDetail(status, health);
  in.signingIn = status.signingIn;
  in.awaitingPicture = status.awaitingPicture;
  in.restartReturning = status.restartReturning;
  in.pictureStale = status.pictureStale;
  in.networkDelayed = status.networkDelayed;
  in.pictureStaleSeconds = status.pictureStaleSeconds;
  // Without a health source the network counts as good, so it cannot raise an unstable or offline
  // pill.
  in.health = health ? health->State() : Health::NetworkHealthState::good;
  in.linkMediumLabel = f.medium.Label();
  in.audioNoticeMask = f.audioNotice.NoticeMask();
  // Prompt, choice and wait are copied independently and may all be set; ActiveJoinCard decides
  // which one shows. The deadlines are passed on unchanged, and the countdown is worked out later
  // against the window's clock.
  if (f.join.Prompt())
    in.joinPrompt = JoinRecord{f.join.Prompt()->deviceName, f.join.Prompt()->deadline};
  if (f.join.Choice())
    in.joinChoice = JoinRecord{f.join.Choice()->deviceName, f.join.Choice()->deadline};
  // A wait carries no device name here, so the record gets an empty one.
  if (f.join.Wait())
    in.joinWait = JoinRecord{"", f.join.Wait()->deadline};
  in.connectedDevices = f.join.ConnectedDevices();
  in.serverResolution = status.serverResolution;
  in.serverCodec = status.serverCodec;
  in.colourFormatLabel = status.ColourFormatLabel();
  return in;
}

} // namespace Quorvane::Overlay
