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

OverlayInputs ReadOverlayInputs(Stream::StreamManager& m, const Health::NetworkHealth* health,
                                int perMonitorWindows) {
  OverlayInputs in;
  in.connection = ConnectionOf(m.GetConnectionState());
  in.useAllScreens = m.Options().useAllScreens;
  in.perMonitorWindows = perMonitorWindows;
  const auto& status = m.CurrentStatus();
  in.hudMode = status.hudMode;
  in.framesReceived = m.Statistics().Snapshot().framesReceived;
  in.clipboardStatus = status.clipboardStatus;
  in.desktopReconfiguring = status.desktopReconfiguring;
  in.reconfigureReason = status.reconfigureReason;
  in.hostRebooting = status.hostRebooting;
  in.connectionStalledSeconds = status.connectionStalledSeconds;
  in.showReconnectOverlay = status.showReconnectOverlay;
  if (m.Capture().webcamNotice)
    in.webcamNotice =
        std::make_pair(m.Capture().webcamNotice->title, m.Capture().webcamNotice->detail);
  in.missingHostAudioDevices = status.missingHostAudioDevices;
  in.showNoGpuNotice = status.showNoGpuNotice;
  in.deviceGpuNotice = status.deviceGpuNotice;
  in.showWatermark = status.showWatermark;
  in.menuHintPosition = PositionOf(m.Options().menuHintPosition);
  in.reconnectTitle = m.Reconnect().Title();
  in.reconnectDetail = m.Reconnect().Detail();
  in.signingIn = status.signingIn;
  in.awaitingPicture = status.awaitingPicture;
  in.restartReturning = status.restartReturning;
  in.pictureStale = status.pictureStale;
  in.networkDelayed = status.networkDelayed;
  in.pictureStaleSeconds = status.pictureStaleSeconds;
  in.health = health ? health->State() : Health::NetworkHealthState::good;
  in.linkMediumLabel = m.Medium().Label();
  in.audioNoticeMask = m.AudioNotice().audioNoticeMask;
  if (m.Join().prompt)
    in.joinPrompt = JoinRecord{m.Join().prompt->deviceName, m.Join().prompt->deadline};
  if (m.Join().choice)
    in.joinChoice = JoinRecord{m.Join().choice->deviceName, m.Join().choice->deadline};
  if (m.Join().wait)
    in.joinWait = JoinRecord{"", m.Join().wait->deadline};
  in.connectedDevices = m.Join().connectedDevices;
  in.serverResolution = status.serverResolution;
  in.serverCodec = status.serverCodec;
  in.colourFormatLabel = status.ColourFormatLabel();
  return in;
}

} // namespace Quorvane::Overlay
