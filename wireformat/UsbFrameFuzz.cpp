// Bridge frames arrive from the app's socket, where a broken or hostile peer may write anything.
#include "wireformat/UsbPackets.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Usb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t offset = 0;
  while (offset <= size) {
    QUORVANE_USB_PACKET_HEADER header;
    std::vector<uint8_t> payload;
    size_t used = 0;
    FrameCut cut = CutFrame(data + offset, size - offset, header, payload, used);
    if (cut != FrameCut::kFrame)
      break;
    if (used != payload.size() + 20 || header.length != payload.size() || used > size - offset)
      __builtin_trap();
    offset += used;
  }
  return 0;
}
