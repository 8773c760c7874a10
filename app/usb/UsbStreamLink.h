#pragma once
// What USB sharing needs of a stream session's link: the capability word this client advertised,
// a send for complete stream messages, and a sink for the machine's USB message bodies.
// BrokerUsbLink adapts the broker client (or anything shaped like it) and holds it weakly, so a
// session that ended is never kept alive by USB sharing.
//
// Threads: send from any thread; setUsbSink from the main thread; the sink is called on the
// link's I/O thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace Quorvane::Usb {

class UsbStreamLink {
public:
  virtual ~UsbStreamLink() = default;
  virtual uint16_t advertisedCaps2() const = 0;
  virtual void send(std::span<const uint8_t> message) = 0;
  virtual void setUsbSink(std::function<void(std::span<const uint8_t>)> sink) = 0;
};

// Broker: advertisedCaps2(), send(span) (any result ignored) and setUsbSink(function).
template <class Broker> class BrokerUsbLink final : public UsbStreamLink {
public:
  explicit BrokerUsbLink(const std::shared_ptr<Broker>& broker) : broker_(broker) {}
  uint16_t advertisedCaps2() const override {
    auto b = broker_.lock();
    return b ? b->advertisedCaps2() : 0;
  }
  void send(std::span<const uint8_t> message) override {
    if (auto b = broker_.lock())
      (void)b->send(message);
  }
  void setUsbSink(std::function<void(std::span<const uint8_t>)> sink) override {
    if (auto b = broker_.lock())
      b->setUsbSink(std::move(sink));
  }

private:
  std::weak_ptr<Broker> broker_;
};

} // namespace Quorvane::Usb
