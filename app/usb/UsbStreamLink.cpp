/*
 * Retries a send while the session's queue is full, blocking the calling thread between tries, and
 * returns sent or lost at once.
 */
#include "app/usb/UsbStreamLink.h"

#include <algorithm>
#include <thread>

namespace Quorvane::Usb {

UsbSendOutcome SendHeld(UsbStreamLink& link, std::span<const uint8_t> message,
                        const UsbSendHold& hold) {
  std::chrono::milliseconds waited{0}, pause{1};
  while (true) {
    UsbSendOutcome outcome = link.Send(message);
    // Only requested pauses count: a limit of 0 tries once, and 5000 gives up when waited reaches
    // 5055.
    if (outcome != UsbSendOutcome::queueFull || waited >= hold.limit)
      return outcome;
    if (hold.pause)
      hold.pause(pause);
    else
      std::this_thread::sleep_for(pause);
    waited += pause;
    pause = std::min(pause * 2, std::chrono::milliseconds(64));
  }
}

} // namespace Quorvane::Usb
