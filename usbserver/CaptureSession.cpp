/*
 * Runs one session between the captured devices and the far side of the bridge link.
 * RunCaptureSession builds a Session, whose Start resets and announces the devices and gives each
 * announced one a pump. Loop then alternates between housekeeping (stop request, unplugged
 * devices, heartbeat) and one receive, whose packet Dispatch handles itself or passes to the
 * addressed device's pump. A device is served while the pump map holds its number, and an empty
 * map ends the loop. End stops the pumps and settles the result. The reappear watch is separate
 * state: recent departures by device id, under its own lock.
 */
#include "usbserver/CaptureSession.h"

#include "usbserver/MassStorage.h"
#include "usbserver/UsbLog.h"

#include <chrono>
#include <cstring>

namespace Quorvane::Usb {
namespace {

using PumpMap = std::map<uint32_t, std::unique_ptr<DevicePump>>;

// A steady clock, so setting the system time neither delays heartbeats nor trips the silence
// limit.
uint64_t SteadyMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void SendDeparture(IUsbLink& link, uint32_t number) {
  auto record = DeparturePayload(number);
  link.SendPacket(kPacketDeviceArrival, record.data(), uint32_t(record.size()));
}

// The order matters: the pump was built on this back-end, so it is stopped and destroyed before
// the medium is reloaded here and the back-end closed. A device without a pump, such as one whose
// announcement failed in Start, skips that step. Once released is set, the session's loops over
// devices pass it by.
void Release(IUsbLink& link, CapturedDevice& device, PumpMap& pumps, bool announce,
             bool reloadMedium, const SessionOptions& options) {
  auto it = pumps.find(device.number);
  if (it != pumps.end()) {
    it->second->Stop();
    pumps.erase(it);
  }
  if (reloadMedium)
    LoadMedium(*device.backend, options.services.sleepMs);
  if (announce && link.IsOpen())
    SendDeparture(link, device.number);
  device.backend->Close();
  device.released = true;
}

void Answer(IUsbLink& link, uint32_t command, uint32_t device, uint32_t value) {
  auto p = ControlPayload(command, device, value);
  link.SendPacket(kPacketControl, p.data(), uint32_t(p.size()));
}

// Holds references only, so the link, the devices and the options must outlive it. The pumps are
// its own.
struct Session {
  IUsbLink& link;
  std::vector<CapturedDevice>& devices;
  const SessionOptions& options;
  PumpMap pumps;

  // Null means the number is unknown or its device is no longer served; callers choose between
  // refusing and dropping.
  DevicePump* PumpFor(uint32_t device) {
    auto it = pumps.find(device);
    return it == pumps.end() ? nullptr : it->second.get();
  }

  void HandleControl(const std::vector<uint8_t>& payload) {
    UsbControl c;
    if (!ParseControl(payload.data(), payload.size(), c))
      return;
    if (c.command == kControlReannounce) {
      uint32_t count = 0;
      for (auto& d : devices) {
        // Devices without a pump are not brought back by a re-announcement.
        if (d.released || !PumpFor(d.number))
          continue;
        ResetMassStorage(*d.backend);
        LoadMedium(*d.backend, options.services.sleepMs);
        // A device whose announcement fails is left out of the count but keeps its pump; unlike
        // Start, nothing is released here.
        if (SendDeviceArrived(link, d, options.services.ArrivalFlags()) == 0)
          ++count;
      }
      Answer(link, kControlReannounced, 0, count);
      USB_LOG_INFO("re-announced %u device(s) on request", count);
    } else if (c.command == kControlEjected) {
      for (auto& d : devices) {
        if (d.released || d.number != c.device)
          continue;
        USB_LOG_INFO("device %u (%s) was ejected on the far side; releasing", d.number,
                     d.id.c_str());
        // No departure is announced, because the far side ejected the device itself; the eject
        // answer below tells it the outcome. The medium is reloaded before the back-end closes.
        Release(link, d, pumps, false, true, options);
        Answer(link, kControlEjectHandled, c.device, 0);
        return;
      }
      // Reached when no unreleased device has that number, for example on a repeated eject: the
      // answer carries 1 where a completed release carries 0.
      Answer(link, kControlEjectHandled, c.device, 1);
    } else {
      USB_LOG_WARN("unhandled control command %u", c.command);
    }
  }

  // packet: header and payload in one buffer.
  void Dispatch(const QUORVANE_USB_PACKET_HEADER& h, const std::vector<uint8_t>& payload) {
    switch (h.type) {
    case kPacketControl:
      HandleControl(payload);
      return;
    case kPacketHeartbeat:
      // Nothing to do: Loop has already noted the time of arrival, which is what holds off the
      // silence limit.
      return;
    case kPacketUrbRequest:
      return RouteUrb(h, payload);
    case kPacketBotRequest:
      return RouteBot(h, payload);
    case kPacketIntStream:
      return RouteStream(h, payload);
    default:
      USB_LOG_WARN("unhandled packet type %u", unsigned(h.type));
    }
  }

  // Rebuilds the packet as it is laid out with its header, since the link delivers the two apart
  // while the pumps and the BOT and stream parsers take one buffer. Magic goes at offset 0, type
  // at 4, reserved at 6, length at 8, and the payload follows at kPacketHeaderSize.
  static std::vector<uint8_t> WithHeader(const QUORVANE_USB_PACKET_HEADER& h,
                                         const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> packet(kPacketHeaderSize + payload.size());
    StoreLe32(packet.data(), h.magic);
    StoreLe16(packet.data() + 4, h.type);
    StoreLe16(packet.data() + 6, h.reserved);
    StoreLe32(packet.data() + 8, h.length);
    if (!payload.empty())
      std::memcpy(packet.data() + kPacketHeaderSize, payload.data(), payload.size());
    return packet;
  }

  void RouteUrb(const QUORVANE_USB_PACKET_HEADER& h, const std::vector<uint8_t>& payload) {
    UsbUrbRequest req;
    if (!ParseUrbRequest(payload.data(), payload.size(), req)) {
      USB_LOG_WARN("short URB request (%zu bytes)", payload.size() + kPacketHeaderSize);
      return;
    }
    if (DevicePump* pump = PumpFor(req.device))
      return pump->Submit(WithHeader(h, payload));
    // With no pump to answer, the refusal is sent from here, carrying the request's urbId so that
    // it can be matched to its URB.
    auto answer = UrbResponsePayload(req.urbId, req.device, kStatusDeviceNotConnected, 0, 0);
    link.SendPacket(kPacketUrbResponse, answer.data(), uint32_t(answer.size()));
  }

  // A packet that does not parse is dropped: its device field may lie past a short payload.
  void RouteBot(const QUORVANE_USB_PACKET_HEADER& h, const std::vector<uint8_t>& payload) {
    auto packet = WithHeader(h, payload);
    QUORVANE_USB_BOT_REQUEST req;
    if (!QuorvaneUsbBotParseRequest(packet.data(), packet.size(), req, nullptr)) {
      USB_LOG_WARN("malformed BOT request (%zu bytes)", packet.size());
      return;
    }
    if (DevicePump* pump = PumpFor(req.device))
      return pump->Submit(std::move(packet));
    // A notice gets no refusal; other requests for an absent device do.
    if (req.flags & kBotNotice)
      return;
    auto refusal = QuorvaneUsbBotRefuse(req, kStatusDeviceNotConnected);
    link.SendPacket(kPacketBotResponse, refusal.data(), uint32_t(refusal.size()));
  }

  void RouteStream(const QUORVANE_USB_PACKET_HEADER& h, const std::vector<uint8_t>& payload) {
    auto packet = WithHeader(h, payload);
    QUORVANE_USB_INT_STREAM req;
    if (!QuorvaneUsbParseIntStream(packet.data(), packet.size(), req)) {
      USB_LOG_WARN("malformed interrupt stream request (%zu bytes)", packet.size());
      return;
    }
    // A stream request for a device without a pump is dropped without an answer.
    if (DevicePump* pump = PumpFor(req.device))
      pump->Stream(req);
  }

  // False when the session must end with code 0 before its loop.
  int Start() {
    // A return of -1 lets RunCaptureSession go on to the loop; zero or more is handed back as the
    // session's result, without passing through End.
    for (auto& d : devices) {
      if (d.released)
        continue;
      ResetMassStorage(*d.backend);
      LoadMedium(*d.backend, options.services.sleepMs);
      int sent = SendDeviceArrived(link, d, options.services.ArrivalFlags());
      if (sent == 1) {
        Release(link, d, pumps, false, false, options);
        continue;
      }
      if (sent == 2) {
        // The link failed part-way through the list, so the pumps already started for earlier
        // devices are stopped here. The devices themselves are neither closed nor marked released.
        for (auto& [n, pump] : pumps)
          pump->Stop();
        pumps.clear();
        return kSessionLinkGone;
      }
      // The pump starts only after the arrival went out, so a device that could not be announced
      // never has one.
      auto pump = std::make_unique<DevicePump>(*d.backend, link, d.number, options.services);
      pump->Start();
      pumps[d.number] = std::move(pump);
    }
    return pumps.empty() ? kSessionNoDevice : -1;
  }

  int Loop() {
    auto now = options.nowMs ? options.nowMs : SteadyMs;
    uint64_t interval = UsbEnvNumber("QUORVANE_USB_HEARTBEAT_MS", 1000);
    uint64_t silence = UsbEnvNumber("QUORVANE_USB_PEER_SILENCE_MS", 60000);
    // Silence is counted from the start of the loop until the first packet arrives.
    uint64_t lastReceive = now();
    uint64_t lastHeartbeat = 0;
    bool firstHeartbeat = true;
    uint64_t sequence = 0;
    while (true) {
      if (options.stop && options.stop()) {
        USB_LOG_INFO("stop requested; releasing every device");
        return kSessionStopped;
      }
      for (auto& d : devices) {
        DevicePump* pump = d.released ? nullptr : PumpFor(d.number);
        if (!pump || !pump->DeviceGone())
          continue;
        // Release removes the pump, not the entry in devices, so this loop may go on. The callback
        // runs last, when the device is already closed and marked released.
        USB_LOG_WARN("device %u (%s) was unplugged; serving the rest", d.number, d.id.c_str());
        Release(link, d, pumps, true, false, options);
        if (options.onUnplugged)
          options.onUnplugged(d);
      }
      // Also catches an eject handled by the previous pass's Dispatch that released the last
      // device.
      if (pumps.empty())
        return kSessionNoDevice;
      uint64_t t = now();
      // The flag sends a heartbeat on the first pass whatever the clock reads: with a clock
      // starting at 500 and an interval of 1000, the difference from 0 alone would hold it back.
      // Later ones go out on the first pass at least an interval after the last, so their spacing
      // also depends on how long RecvPacket waits.
      if (firstHeartbeat || t - lastHeartbeat >= interval) {
        auto hb = HeartbeatPayload(sequence, t);
        if (!link.SendPacket(kPacketHeartbeat, hb.data(), uint32_t(hb.size()))) {
          USB_LOG_WARN("heartbeat send failed; bridge socket is gone");
          return kSessionLinkGone;
        }
        ++sequence;
        lastHeartbeat = t;
        firstHeartbeat = false;
      }
      QUORVANE_USB_PACKET_HEADER header;
      std::vector<uint8_t> payload;
      int r = link.RecvPacket(header, payload);
      if (r == 1) {
        // Tested only on an idle receive, since a packet restarts the count anyway. With the
        // default limit, a gap of exactly 60000 ms is still tolerated and 60001 drops the link.
        if (now() - lastReceive > silence) {
          USB_LOG_WARN("nothing from the far side for %llums; dropping link",
                       (unsigned long long)silence);
          return kSessionLinkGone;
        }
        continue;
      }
      if (r == 2) {
        USB_LOG_INFO("bridge socket closed");
        return kSessionLinkGone;
      }
      lastReceive = now();
      Dispatch(header, payload);
    }
  }

  int End(int code) {
    for (auto& [n, pump] : pumps)
      pump->Stop();
    // Must be read before clear(), which would make it true for every session.
    bool empty = pumps.empty();
    pumps.clear();
    // Departures are sent only for a requested stop, and after the pumps have stopped. Devices
    // still unreleased at this point are not closed here.
    if (code == kSessionStopped && link.IsOpen())
      for (auto& d : devices)
        if (!d.released)
          SendDeparture(link, d.number);
    bool allReleased = true;
    for (auto& d : devices)
      allReleased = allReleased && d.released;
    // Having nothing left to serve outranks the loop's own code, so a lost link with every device
    // released still reports kSessionNoDevice.
    return (empty || allReleased) ? kSessionNoDevice : code;
  }
};

} // namespace

// Returns 0 when the arrival was sent, 1 when the device's descriptors could not be read, and 2
// when the link refused the packet. Start relies on the difference: 1 costs only that device, 2
// ends the session.
int SendDeviceArrived(IUsbLink& link, CapturedDevice& device, uint8_t offeredFlags) {
  uint8_t speed = 0;
  std::vector<uint8_t> dd, cd;
  if (!device.backend->GetDeviceInfo(speed, dd, cd)) {
    USB_LOG_ERR("device %u (%s): descriptors unreadable", device.number, device.id.c_str());
    return 1;
  }
  // A USB device descriptor is 18 bytes long, with the vendor id at offset 8 and the product id at
  // 10, both little-endian. A shorter one leaves the stored ids as they were.
  if (dd.size() >= 18) {
    device.vendorId = LoadLe16(dd.data() + 8);
    device.productId = LoadLe16(dd.data() + 10);
  }
  std::string serial;
  // The serial bit is masked out of the offered flags and set again only for a serial that was
  // read and passed the validity check. Otherwise the arrival carries an empty serial.
  uint8_t flags = offeredFlags & uint8_t(~kArrivalSerialTrusted);
  if (device.backend->GetSerial(serial) && QuorvaneUsbSerialIsValid(serial.c_str()))
    flags |= kArrivalSerialTrusted;
  else
    serial.clear();
  auto payload = ArrivalPayload(device.number, speed, flags, serial, dd, cd);
  if (!link.SendPacket(kPacketDeviceArrival, payload.data(), uint32_t(payload.size())))
    return 2;
  USB_LOG_INFO("device %u (%s) announced: %04x:%04x speed %u", device.number, device.id.c_str(),
               unsigned(device.vendorId), unsigned(device.productId), unsigned(speed));
  return 0;
}

int RunCaptureSession(IUsbLink& link, std::vector<CapturedDevice>& devices,
                      const SessionOptions& options) {
  if (devices.empty())
    return kSessionNoDevice;
  Session s{link, devices, options, {}};
  int started = s.Start();
  if (started >= 0)
    return started;
  return s.End(s.Loop());
}

// The caller must hold lock_. An entry exactly kWindowMs old is kept; one millisecond more removes
// it.
void QuorvaneUsbReappearWatch::PruneLocked(uint64_t nowMs) {
  for (auto it = departures_.begin(); it != departures_.end();)
    it = (nowMs - it->second.departedMs > kWindowMs) ? departures_.erase(it) : std::next(it);
}

void QuorvaneUsbReappearWatch::Departed(const std::string& id, uint16_t vendorId,
                                        uint16_t productId, uint64_t nowMs) {
  Platform::MutexLock lock(lock_);
  PruneLocked(nowMs);
  // A repeated departure of the same id replaces the earlier record and so restarts its window.
  departures_[id] = {vendorId, productId, nowMs};
}

// True when the id left within the window and is back with the same vendor but a different product
// id; coming back unchanged does not count. The record stays, so asking again gives the same
// answer until it expires, is replaced or is taken. previousProductId is written only on success
// and may be null.
bool QuorvaneUsbReappearWatch::Restarted(const std::string& id, uint16_t vendorId,
                                         uint16_t productId, uint64_t nowMs,
                                         uint16_t* previousProductId) {
  Platform::MutexLock lock(lock_);
  PruneLocked(nowMs);
  auto it = departures_.find(id);
  if (it == departures_.end() || it->second.vendorId != vendorId ||
      it->second.productId == productId)
    return false;
  if (previousProductId)
    *previousProductId = it->second.productId;
  return true;
}

// Like Restarted, but uses the record up: a later call for the id fails until Departed records it
// again. Restarted locks for itself, so the lock here is taken only after it has returned.
bool QuorvaneUsbReappearWatch::Take(const std::string& id, uint16_t vendorId, uint16_t productId,
                                    uint64_t nowMs, uint16_t* previousProductId) {
  if (!Restarted(id, vendorId, productId, nowMs, previousProductId))
    return false;
  Platform::MutexLock lock(lock_);
  departures_.erase(id);
  return true;
}

} // namespace Quorvane::Usb
