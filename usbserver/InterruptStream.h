#pragma once
// The far side's interrupt stream request (packet type 18) and the switch that offers push.

#include "wireformat/UsbPackets.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quorvane::Usb {

struct QUORVANE_USB_INT_STREAM {
  QUORVANE_USB_PACKET_HEADER header;
  uint32_t device = 0;
  uint8_t endpoint = 0;
  uint8_t op = 0; // 1 open, 2 credit, 3 close
  uint16_t reserved = 0;
  uint32_t epoch = 0;
  uint32_t value = 0;
  uint32_t bytesPerRead = 0;
};

bool QuorvaneUsbInterruptPushEnabled();
uint8_t QuorvaneUsbInterruptArrivalFlags();
// packet: header and payload as received.
bool QuorvaneUsbParseIntStream(const uint8_t* packet, size_t size, QUORVANE_USB_INT_STREAM& out);
std::vector<uint8_t> QuorvaneUsbIntStreamBody(uint32_t device, uint8_t endpoint, uint8_t op,
                                              uint32_t epoch, uint32_t value,
                                              uint32_t bytesPerRead);

} // namespace Quorvane::Usb
