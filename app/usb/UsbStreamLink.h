#pragma once
// What USB sharing needs of a stream session's link to send over it: the capability word this
// client advertised, a send for complete stream messages (saying whether the session took it),
// and how often the session has moved to another connection. The machine's USB messages come
// the other way through UsbInbound, which the link is made with. An implementation holds the
// session weakly, so a session that ended is never kept alive by USB sharing.
//
// Threads: any.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace Quorvane::Usb {

enum class UsbSendOutcome {
  sent,      // the session took the message
  queueFull, // the session's send queue is full for now; the message was not taken
  lost,      // no session, or it failed: the message cannot go
};

class UsbStreamLink {
public:
  virtual ~UsbStreamLink() = default;
  virtual uint16_t AdvertisedCaps2() const = 0;
  virtual UsbSendOutcome Send(std::span<const uint8_t> message) = 0;
  // Failovers and renewals so far; any thread. What was in flight on the old connection may be
  // lost in either direction, and nothing in the USB protocol asks for it again, so the served
  // devices have to be presented again. Counted before the new connection's first bytes reach
  // UsbInbound, so a packet that arrives there already reads the new count.
  virtual uint64_t ConnectionsReplaced() const = 0;
};

// How long a USB message waits for room in a full send queue before the server is detached.
struct UsbSendHold {
  std::chrono::milliseconds limit{5000};
  std::function<void(std::chrono::milliseconds)> pause; // a plain sleep when empty
};

// Hands one message to the session, holding it (pauses doubling from 1 ms to 64 ms) while the
// session's queue is full: a USB packet dropped here would leave the machine's request
// unanswered for good. queueFull when the queue stayed full past the limit.
UsbSendOutcome SendHeld(UsbStreamLink& link, std::span<const uint8_t> message,
                        const UsbSendHold& hold);

} // namespace Quorvane::Usb
