// Every payload parser the server runs on the far side's packets; the first byte picks one.
#include "usbserver/InterruptStream.h"
#include "usbserver/MassStorage.h"
#include "wireformat/UsbPackets.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Usb;

// Traps when a parser accepts a payload but the data span it returns leaves that payload or, for
// URB requests and BOT responses, does not finish exactly at its end; the other cases check no
// result and only exercise the code.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  switch (data[0] % 7) {
  case 0: {
    UsbControl c;
    ParseControl(p, n, c);
    break;
  }
  case 1: {
    UsbUrbRequest r;
    if (ParseUrbRequest(p, n, r) && r.data + r.dataSize != p + n)
      __builtin_trap();
    break;
  }
  case 2: {
    QUORVANE_USB_BOT_REQUEST r;
    const uint8_t* out = nullptr;
    if (QuorvaneUsbBotParseRequest(p, n, r, &out)) {
      // With outLength 0 the pointer is not checked, since it may still be null.
      if (r.outLength && (out < p || out + r.outLength > p + n))
        __builtin_trap();
      uint64_t epoch = 0;
      QuorvaneUsbBotRequestEpoch(p, n, r, epoch);
      QuorvaneUsbBotClassify(r.cbw);
      QuorvaneUsbBotRefuse(r, kStatusInvalidParameter);
    }
    break;
  }
  case 3: {
    QUORVANE_USB_BOT_RESPONSE r;
    QUORVANE_USB_BOT_PREFETCH_TAIL tail;
    const uint8_t* in = nullptr;
    size_t inSize = 0;
    if (QuorvaneUsbBotParseResponse(p, n, r, &tail, &in, &inSize) && in + inSize != p + n)
      __builtin_trap();
    break;
  }
  case 4: {
    QUORVANE_USB_INT_STREAM s;
    QuorvaneUsbParseIntStream(p, n, s);
    break;
  }
  case 5: {
    UsbArrival a;
    ParseArrival(p, n, a);
    UsbUrbResponse r;
    ParseUrbResponse(p, n, r);
    break;
  }
  case 6:
    // The classifier is given no length, so the 31 bytes of a command block wrapper must be
    // present before the call.
    if (n >= 31)
      QuorvaneUsbBotClassify(p);
    break;
  }
  return 0;
}
