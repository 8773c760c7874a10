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
  in.hudMode = static_cast<Hud::HudMode>(static_cast<int>(m.hudMode));
  in.framesReceived = m.Stats().Snapshot().framesReceived;
  in.clipboardStatus = m.clipboardStatus.get();
  in.desktopReconfiguring = m.desktopReconfiguring;
  in.reconfigureReason = m.reconfigureReason;
  in.hostRebooting = m.hostRebooting;
  in.connectionStalledSeconds = m.connectionStalledSeconds;
  in.showReconnectOverlay = m.showReconnectOverlay;
  if (m.Capture().webcamNotice)
    in.webcamNotice =
        std::make_pair(m.Capture().webcamNotice->title, m.Capture().webcamNotice->detail);
  in.missingHostAudioDevices = m.missingHostAudioDevices;
  in.showNoGpuNotice = m.showNoGpuNotice;
  in.deviceGpuNotice = m.deviceGpuNotice.get();
  in.showWatermark = m.showWatermark;
  in.menuHintPosition = PositionOf(m.Options().menuHintPosition);
  in.reconnectTitle = m.ReconnectTitle();
  in.reconnectDetail = m.ReconnectDetail();
  in.signingIn = m.signingIn;
  in.awaitingPicture = m.awaitingPicture;
  in.restartReturning = m.restartReturning;
  in.pictureStale = m.pictureStale;
  in.networkDelayed = m.networkDelayed;
  in.pictureStaleSeconds = m.pictureStaleSeconds;
  in.health = health ? health->State() : Health::NetworkHealthState::good;
  in.linkMediumLabel = m.LinkMediumLabel();
  in.audioNoticeMask = m.AudioNotice().audioNoticeMask.get();
  if (m.Join().prompt)
    in.joinPrompt = JoinRecord{m.Join().prompt->deviceName, m.Join().prompt->deadline};
  if (m.Join().choice)
    in.joinChoice = JoinRecord{m.Join().choice->deviceName, m.Join().choice->deadline};
  if (m.Join().wait)
    in.joinWait = JoinRecord{"", m.Join().wait->deadline};
  in.connectedDevices = m.Join().connectedDevices;
  in.serverResolution = m.serverResolution.get();
  in.serverCodec = m.serverCodec;
  in.colourFormatLabel = m.ColourFormatLabel();
  return in;
}

} // namespace Quorvane::Overlay
