#include "app/ui/overlay/OverlaySource.h"

#include "app/health/NetworkHealth.h"
#include "app/stream/session/StreamManager.h"
#include "app/usb/UsbRedirection.h"

namespace Quorvane::Overlay {

namespace {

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

void ApplyUsbState(OverlayInputs& inputs, const Usb::UsbState& usb) {
  if (usb.sessionState == Usb::UsbSessionState::ready && usb.plugPrompt)
    inputs.usbPlugPrompt = usb.plugPrompt->name;
  else
    inputs.usbPlugPrompt.reset();
  inputs.usbNotice = usb.notice;
}

OverlayInputs ReadOverlayInputs(Stream::StreamManager& m, const Stream::SessionFeatures& f,
                                const Health::NetworkHealth* health, int perMonitorWindows) {
  OverlayInputs in;
  in.connection = ConnectionOf(m.GetConnectionState());
  in.useAllScreens = f.options.useAllScreens;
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
  if (f.capture.webcamNotice)
    in.webcamNotice = std::make_pair(f.capture.webcamNotice->title, f.capture.webcamNotice->detail);
  in.missingHostAudioDevices = status.missingHostAudioDevices;
  in.showNoGpuNotice = status.showNoGpuNotice;
  in.deviceGpuNotice = status.deviceGpuNotice;
  in.showWatermark = status.showWatermark;
  in.menuHintPosition = PositionOf(f.options.menuHintPosition);
  in.reconnectTitle = f.reconnect.Title();
  in.reconnectDetail = f.reconnect.Detail();
  in.signingIn = status.signingIn;
  in.awaitingPicture = status.awaitingPicture;
  in.restartReturning = status.restartReturning;
  in.pictureStale = status.pictureStale;
  in.networkDelayed = status.networkDelayed;
  in.pictureStaleSeconds = status.pictureStaleSeconds;
  in.health = health ? health->State() : Health::NetworkHealthState::good;
  in.linkMediumLabel = f.medium.Label();
  in.audioNoticeMask = f.audioNotice.NoticeMask();
  if (f.join.prompt)
    in.joinPrompt = JoinRecord{f.join.prompt->deviceName, f.join.prompt->deadline};
  if (f.join.choice)
    in.joinChoice = JoinRecord{f.join.choice->deviceName, f.join.choice->deadline};
  if (f.join.wait)
    in.joinWait = JoinRecord{"", f.join.wait->deadline};
  in.connectedDevices = f.join.connectedDevices;
  in.serverResolution = status.serverResolution;
  in.serverCodec = status.serverCodec;
  in.colourFormatLabel = status.ColourFormatLabel();
  return in;
}

} // namespace Quorvane::Overlay
