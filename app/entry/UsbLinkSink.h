#pragma once
// What the program's links are made with for the machine's USB messages: each goes to USB
// sharing's inbound, which hands it to the session USB sharing negotiated, if any.
//
// Threads: any (the links call it on their receiving threads).

#include "app/stream/link/LinkDelegates.h"
#include "app/usb/UsbInbound.h"

#include <memory>

namespace Quorvane::Entry {

class UsbLinkSink final : public Stream::UsbMessageSink {
public:
  explicit UsbLinkSink(std::shared_ptr<Usb::UsbInbound> inbound) : inbound_(std::move(inbound)) {}
  void IngestUsbMessage(std::span<const uint8_t> body) override { inbound_->Receive(body); }

private:
  const std::shared_ptr<Usb::UsbInbound> inbound_;
};

} // namespace Quorvane::Entry
