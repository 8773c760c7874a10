#pragma once
// What USB sharing needs of a stream session's link: the capability word this client advertised,
// a send for complete stream messages (saying whether the session took it), a sink for the
// machine's USB message bodies, and how often the session has moved to another connection.
// BrokerUsbLink adapts the broker client (or anything shaped like it) and holds it weakly, so a
// session that ended is never kept alive by USB sharing.
//
// Threads: send from any thread; setUsbSink from the main thread; the sink is called on the
// link's I/O thread.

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
  virtual void SetUsbSink(std::function<void(std::span<const uint8_t>)> sink) = 0;
  // Failovers and renewals so far; any thread. What was in flight on the old connection may be
  // lost in either direction, and nothing in the USB protocol asks for it again, so the served
  // devices have to be presented again. Counted before the new connection's first bytes reach
  // the sink, so a packet the sink sees already reads the new count.
  virtual uint64_t ConnectionsReplaced() const = 0;
};

// Broker: AdvertisedCaps2(), Send(span) giving an enum with `queued` and `queueFull` among its
// values, SetUsbSink(function) and ConnectionsReplaced().
template <class Broker> class BrokerUsbLink final : public UsbStreamLink {
public:
  explicit BrokerUsbLink(const std::shared_ptr<Broker>& broker) : broker_(broker) {}
  uint16_t AdvertisedCaps2() const override {
    auto b = broker_.lock();
    return b ? b->AdvertisedCaps2() : 0;
  }
  UsbSendOutcome Send(std::span<const uint8_t> message) override {
    auto b = broker_.lock();
    if (!b)
      return UsbSendOutcome::lost;
    auto result = b->Send(message);
    using Result = decltype(result);
    if (result == Result::queued)
      return UsbSendOutcome::sent;
    return result == Result::queueFull ? UsbSendOutcome::queueFull : UsbSendOutcome::lost;
  }
  void SetUsbSink(std::function<void(std::span<const uint8_t>)> sink) override {
    if (auto b = broker_.lock())
      b->SetUsbSink(std::move(sink));
  }
  uint64_t ConnectionsReplaced() const override {
    auto b = broker_.lock();
    return b ? b->ConnectionsReplaced() : 0;
  }

private:
  std::weak_ptr<Broker> broker_;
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
