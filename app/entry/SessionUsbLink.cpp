/*
 * Forwards each call to the session link, locked just for that call, with a fixed answer once it
 * is gone.
 */
#include "app/entry/SessionUsbLink.h"

namespace Quorvane::Entry {

uint16_t SessionUsbLink::AdvertisedCaps2() const {
  auto link = link_.lock();
  return link ? link->AdvertisedCaps2() : 0;
}

Usb::UsbSendOutcome SessionUsbLink::Send(std::span<const uint8_t> message) {
  auto link = link_.lock();
  if (!link)
    return Usb::UsbSendOutcome::lost;
  switch (link->Send(message)) {
  case Stream::SendResult::queued:
    return Usb::UsbSendOutcome::sent;
  case Stream::SendResult::queueFull:
    return Usb::UsbSendOutcome::queueFull;
  default:
    return Usb::UsbSendOutcome::lost;
  }
}

uint64_t SessionUsbLink::ConnectionsReplaced() const {
  auto link = link_.lock();
  // The count can fall back, say from 3 to 0, once the link is gone.
  return link ? link->ConnectionsReplaced() : 0;
}

} // namespace Quorvane::Entry
