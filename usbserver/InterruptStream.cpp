/*
 * Decodes and builds the request that opens, credits or closes an interrupt stream, and reads the
 * environment switch that decides whether push is offered at all.
 */
#include "usbserver/InterruptStream.h"

#include <cstdlib>

namespace Quorvane::Usb {

bool QuorvaneUsbInterruptPushEnabled() {
  const char* v = std::getenv("QUORVANE_USB_INT_PUSH");
  // The variable is read again on each call, so a change takes effect at once.
  return !v || v[0] != '0';
}

uint8_t QuorvaneUsbInterruptArrivalFlags() {
  return QuorvaneUsbInterruptPushEnabled() ? 8 : 0;
}

bool QuorvaneUsbParseIntStream(const uint8_t* packet, size_t size, QUORVANE_USB_INT_STREAM& out) {
  // The header fields take 12 bytes and the payload 20.
  if (!packet || size < 32)
    return false;
  QUORVANE_USB_INT_STREAM r;
  r.header.magic = LoadLe32(packet);
  r.header.type = LoadLe16(packet + 4);
  r.header.reserved = LoadLe16(packet + 6);
  r.header.length = LoadLe32(packet + 8);
  const uint8_t* p = packet + kPacketHeaderSize;
  r.device = LoadLe32(p);
  r.endpoint = p[4];
  r.op = p[5];
  r.reserved = LoadLe16(p + 6);
  r.epoch = LoadLe32(p + 8);
  r.value = LoadLe32(p + 12);
  r.bytesPerRead = LoadLe32(p + 16);
  // Stored before the checks below, so a request refused for its contents still fills out, while
  // one that is too short leaves it untouched.
  out = r;
  if (r.op < 1 || r.op > 3 || !(r.endpoint & 0x80))
    return false;
  // The read size counts for an open alone; credit and close may carry any value.
  if (r.op == 1 && (r.bytesPerRead < 1 || r.bytesPerRead > kMaxUrbLength))
    return false;
  return true;
}

std::vector<uint8_t> QuorvaneUsbIntStreamBody(uint32_t device, uint8_t endpoint, uint8_t op,
                                              uint32_t epoch, uint32_t value,
                                              uint32_t bytesPerRead) {
  std::vector<uint8_t> b(20, 0);
  StoreLe32(b.data(), device);
  b[4] = endpoint;
  b[5] = op;
  StoreLe32(b.data() + 8, epoch);
  StoreLe32(b.data() + 12, value);
  StoreLe32(b.data() + 16, bytesPerRead);
  return b;
}

} // namespace Quorvane::Usb
