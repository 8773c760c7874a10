/*
 * Plays out USB transfers on scripted devices held in memory. A backend looks its device up on the
 * bus in Open, and SubmitUrb then hands each transfer to that device's Run, which applies the
 * latency and calls the handler. Transfers that must wait sit in Block on the device's condition
 * variable; an abort, a nudge or an unplug changes state under the device's mutex and wakes them.
 * Backends made by one bus share its devices, so their counters cover all of those backends.
 */
#include "usbserver/testing/FakeUsbBackend.h"

#include "usbserver/DeviceRules.h"
#include "wireformat/UsbPackets.h"

#include <chrono>

namespace Quorvane::Usb::Testing {

std::vector<uint8_t> FakeUsbDevice::DeviceDescriptor(uint16_t vid, uint16_t pid, uint8_t cls,
                                                     uint8_t sub, uint8_t proto, uint8_t iSerial) {
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, cls,  sub, proto, 64,      0,
                            0,  0, 0,    0x00, 0x01, 1,   2,     iSerial, 1};
  // The ids are zero in the table and stored here low byte first: vid 0x1209 becomes 09 12.
  StoreLe16(d.data() + 8, vid);
  StoreLe16(d.data() + 10, pid);
  return d;
}

std::vector<uint8_t> FakeUsbDevice::ConfigDescriptor(const std::vector<Interface>& interfaces) {
  std::vector<uint8_t> c = {9, 2, 0, 0, uint8_t(interfaces.size()), 1, 0, 0x80, 50};
  uint8_t number = 0;
  for (const auto& i : interfaces) {
    std::vector<uint8_t> d = {9,     4,     number++, 0, uint8_t(i.endpoints.size()),
                              i.cls, i.sub, i.proto,  0};
    c.insert(c.end(), d.begin(), d.end());
    for (const auto& e : i.endpoints) {
      // The packet size is split low byte first, so 512 gives 0x00, 0x02. Only interrupt endpoints
      // (low attribute bits 3) get a non-zero interval.
      std::vector<uint8_t> ed = {7,
                                 5,
                                 e.address,
                                 e.attributes,
                                 uint8_t(e.maxPacket),
                                 uint8_t(e.maxPacket >> 8),
                                 uint8_t((e.attributes & 3) == 3 ? 4 : 0)};
      c.insert(c.end(), ed.begin(), ed.end());
    }
  }
  // The total length is known only once everything is appended: one interface with two endpoints
  // gives 9 + 9 + 7 + 7 = 32.
  StoreLe16(c.data() + 2, uint16_t(c.size()));
  return c;
}

void FakeUsbDevice::Unplug() {
  Platform::MutexLock lock(mutex_);
  // Stored under the mutex so that a waiter between testing its condition and going to sleep can't
  // miss the notification.
  present_.store(false);
  changed_.NotifyAll();
}

uint32_t FakeUsbDevice::Block(uint32_t timeoutMs) {
  Platform::MutexLock lock(mutex_);
  // The wait ends only when a counter moves on from these snapshots, so an abort or nudge that
  // came before this call has no effect on it.
  uint64_t generation = abortGeneration_;
  uint64_t nudges = nudgeGeneration_;
  ++blocked_;
  auto done = [&]() QV_REQUIRES(mutex_) {
    return abortGeneration_ != generation || nudgeGeneration_ != nudges || !present_.load();
  };
  bool woke = true;
  if (timeoutMs == 0)
    changed_.Wait(lock, done);
  else
    woke = changed_.WaitFor(lock, std::chrono::milliseconds(timeoutMs), done);
  --blocked_;
  // An unplug outranks both a time-out and an abort, and below an abort outranks a nudge.
  if (!present_.load())
    return kUrbNoDevice;
  if (!woke)
    return kUrbTimeout;
  return abortGeneration_ != generation ? kUrbAborted : kUrbSuccess;
}

void FakeUsbDevice::Nudge() {
  Platform::MutexLock lock(mutex_);
  ++nudgeGeneration_;
  changed_.NotifyAll();
}

void FakeUsbDevice::AbortAllBlocked() {
  Platform::MutexLock lock(mutex_);
  ++abortCalls_;
  // A counter, unlike a flag, releases every current waiter and needs no reset before the next
  // transfer.
  ++abortGeneration_;
  changed_.NotifyAll();
}

uint32_t FakeUsbDevice::Run(const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                            uint32_t& actual, std::vector<uint8_t>& in) {
  if (!present_.load())
    return kUrbNoDevice;
  int now = ++running_;
  int seen = maxConcurrent_.load();
  // Raises the maximum to now unless it is already as high. A failed exchange reloads seen: with
  // now 3 and seen 2, another thread storing 4 ends the loop.
  while (now > seen && !maxConcurrent_.compare_exchange_weak(seen, now)) {
  }
  uint32_t status = kUrbSuccess;
  // Zero must skip the wait, because Block(0) has no time limit. Running out the time is the
  // normal end here; an abort or unplug becomes the status and the handler is not called.
  if (latencyMs > 0) {
    uint32_t waited = Block(latencyMs);
    if (waited != kUrbTimeout)
      status = waited;
  }
  if (status == kUrbSuccess) {
    if (handler)
      status = handler(t, out, outLength, actual, in);
    else if (t.type != 0)
      status = Block(t.timeout);
  }
  --running_;
  // A device unplugged while its handler ran reports that, whatever the handler returned.
  if (!present_.load())
    status = kUrbNoDevice;
  return status;
}

std::shared_ptr<FakeUsbDevice> FakeUsbBus::Add(std::shared_ptr<FakeUsbDevice> device) {
  Platform::MutexLock lock(mutex_);
  devices_.push_back(device);
  return device;
}

std::shared_ptr<FakeUsbDevice> FakeUsbBus::Find(const std::string& id) {
  Platform::MutexLock lock(mutex_);
  // Ids are not checked for duplicates in Add; the device added first wins.
  for (auto& d : devices_)
    if (d->id == id)
      return d;
  return nullptr;
}

BackendFactory FakeUsbBus::Factory() {
  // The factory and its backends refer to this bus, so it must outlive them.
  return [this] { return std::make_unique<FakeUsbBackend>(*this); };
}

bool FakeUsbBackend::Enumerate(std::vector<UsbDeviceEntry>& out) {
  if (bus_.enumerateFails)
    return false;
  Platform::MutexLock lock(bus_.mutex_);
  for (auto& d : bus_.devices_) {
    if (!d->Present())
      continue;
    UsbDeviceEntry e;
    e.id = d->id;
    e.description = d->description;
    const auto& dd = d->deviceDescriptor;
    // A shorter descriptor leaves the id and class fields at their defaults, and the device is
    // still listed.
    if (dd.size() >= 18) {
      e.vendorId = LoadLe16(dd.data() + 8);
      e.productId = LoadLe16(dd.data() + 10);
      e.bcdDevice = LoadLe16(dd.data() + 12);
      e.deviceClass = dd[4];
      e.deviceSubClass = dd[5];
      e.deviceProtocol = dd[6];
    }
    e.speed = d->speed;
    e.builtin = d->builtin;
    e.hid = DeviceRules::ConfigHasInterfaceClass(d->configDescriptor.data(),
                                                 d->configDescriptor.size(), 3);
    if (e.deviceClass == 9) {
      e.capturable = false;
      e.reason = "hub";
    } else {
      e.reason = d->exclusive ? d->heldBy : "";
      // The flag is tested as well as the text, so a held device with no holder text is not
      // capturable either.
      e.capturable = e.reason.empty() && !d->exclusive;
      DeviceRules::ApplyDevicePolicy(e, d->configDescriptor.data(), d->configDescriptor.size());
    }
    out.push_back(e);
  }
  return true;
}

bool FakeUsbBackend::Open(const std::string& id) {
  // Closing first means that a refused Open leaves the backend with no device open.
  Close();
  refusedExclusive_ = false;
  refusedBy_.clear();
  auto d = bus_.Find(id);
  if (!d || !d->Present() || d->openFails) {
    refusedBy_ = d ? "" : "not connected";
    return false;
  }
  if (d->exclusive) {
    refusedExclusive_ = true;
    refusedBy_ = d->heldBy;
    return false;
  }
  // last_ survives Close, so GetSerial and DevicePresent can still answer for the device
  // afterwards.
  device_ = last_ = d;
  ++d->openCount_;
  return true;
}

void FakeUsbBackend::Close() {
  // Makes a repeated Close harmless: the counters move once per successful Open.
  if (!device_)
    return;
  --device_->openCount_;
  ++device_->closeCount_;
  device_.reset();
}

bool FakeUsbBackend::GetDeviceInfo(uint8_t& speed, std::vector<uint8_t>& dd,
                                   std::vector<uint8_t>& cd) {
  if (!device_ || device_->deviceDescriptor.size() < 18 || device_->configDescriptor.empty())
    return false;
  speed = device_->speed;
  dd = device_->deviceDescriptor;
  cd = device_->configDescriptor;
  return true;
}

bool FakeUsbBackend::SubmitUrb(const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                               uint32_t& status, uint32_t& actual, std::vector<uint8_t>& in) {
  // The return value is true in every case; the outcome is in status, which stays kUrbFailed if
  // the length check below rejects the transfer.
  status = kUrbFailed;
  actual = 0;
  in.clear();
  // This reference keeps the device alive for the whole of Run.
  auto d = device_;
  if (!d) {
    status = kUrbNoDevice;
    return true;
  }
  if (t.length > (t.type == 2 ? kMaxBulkTransferLength : kMaxUrbLength) ||
      (t.direction != 1 && t.length > outLength))
    return true;
  status = d->Run(t, out, outLength, actual, in);
  // Data survives only a success or an underrun, so bytes a handler stored before failing don't
  // reach the caller.
  if (status != kUrbSuccess && status != kUrbUnderrun) {
    actual = 0;
    in.clear();
  }
  return true;
}

void FakeUsbBackend::AbortAll() {
  if (auto d = device_)
    d->AbortAllBlocked();
}

bool FakeUsbBackend::GetSerial(std::string& serial) const {
  if (!last_)
    return false;
  serial = last_->serialTrusted ? last_->serial : "";
  return last_->serialTrusted;
}

bool FakeUsbBackend::DevicePresent() {
  return last_ && last_->Present();
}

} // namespace Quorvane::Usb::Testing
