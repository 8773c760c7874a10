#pragma once
// USB sharing's way out over one session link: it sends on the link it was made for, held
// weakly so that USB sharing never keeps an ended session alive; once that link is gone every
// send is lost and the link reads as having advertised nothing.
//
// Threads: any (the link's Send, AdvertisedCaps2 and ConnectionsReplaced are).

#include "app/stream/link/SessionSeams.h"
#include "app/usb/UsbStreamLink.h"

#include <memory>

namespace Quorvane::Entry {

class SessionUsbLink final : public Usb::UsbStreamLink {
public:
  explicit SessionUsbLink(std::weak_ptr<Stream::SessionLink> link) : link_(std::move(link)) {}

  uint16_t AdvertisedCaps2() const override;
  Usb::UsbSendOutcome Send(std::span<const uint8_t> message) override;
  uint64_t ConnectionsReplaced() const override;

private:
  std::weak_ptr<Stream::SessionLink> link_;
};

} // namespace Quorvane::Entry
