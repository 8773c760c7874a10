/*
 * Data read from an interrupt IN endpoint reaches the far side by one of two paths, both fed by
 * that endpoint's reader thread. Without a pusher, reads collect in a bounded backlog, and
 * ServeInterruptIn parks a worker until one arrives to answer its URB. Once Stream has installed a
 * pusher, the reader hands it reads and failures directly. StartReaderLocked creates the
 * endpoint's record on first use and replaces it after its reader has ended. The record's mutex
 * guards backlog, pusher and finished flag, and its condition variable wakes both parked workers
 * and a reader that is pausing.
 */
#include "usbserver/DevicePump.h"

#include "usbserver/UsbLog.h"

#include <algorithm>
#include <chrono>

// The pump's interrupt IN endpoints: one reader per endpoint keeps a read posted, and the far
// side's URBs or its pusher take what it read.

namespace Quorvane::Usb {
namespace {

// Bounds how long a silent endpoint keeps the reader inside one read, so the loop gets back to its
// stop checks.
constexpr uint32_t kReadTimeoutMs = 1000;
constexpr uint32_t kFirstReadPauseMs = 10;

} // namespace

// A live reader is reused as it is, so the transfer passed in, its length included, counts only
// when a new record is made.
std::shared_ptr<DevicePump::InterruptEndpoint>
DevicePump::StartReaderLocked(const UsbTransfer& transfer) {
  auto& slot = endpoints_[transfer.endpoint];
  if (slot) {
    {
      Platform::MutexLock lock(slot->mutex);
      if (!slot->finished)
        return slot;
    }
    // A finished reader must still be joined, because destroying a joinable std::thread terminates
    // the process. The wait is short: finished is set at the very end of the loop.
    if (slot->reader.joinable())
      slot->reader.join();
  }
  slot = std::make_shared<InterruptEndpoint>();
  slot->readTransfer = transfer;
  slot->readTransfer.timeout = kReadTimeoutMs;
  InterruptEndpoint* ep = slot.get();
  // The thread starts last because it uses readTransfer without a lock.
  ep->reader = std::thread([this, ep] { InterruptReaderLoop(*ep); });
  return slot;
}

void DevicePump::InterruptReaderLoop(InterruptEndpoint& ep) {
  uint32_t pauseMs = kFirstReadPauseMs;
  while (!stopRequested_.load() && !deviceGone_.load()) {
    uint32_t actual = 0;
    std::vector<uint8_t> data;
    uint32_t status = RunTransfer(ep.readTransfer, nullptr, 0, actual, data);
    IInterruptPusher* pusher = nullptr;
    {
      Platform::MutexLock lock(ep.mutex);
      pusher = ep.pusher.get();
    }
    if (status == kUrbNoDevice)
      NoteDeviceGone();
    // A timeout only means there was no data: it is not reported, adds no pause and leaves the
    // current back-off as it was.
    if (status == kUrbTimeout)
      continue;
    if (status == kUrbSuccess || status == kUrbUnderrun) {
      pauseMs = kFirstReadPauseMs;
      if (data.size() > actual)
        data.resize(actual);
      if (pusher) {
        pusher->OnRead(0, 0, data.data(), uint32_t(data.size()));
      } else {
        Platform::MutexLock lock(ep.mutex);
        // With 32 reads waiting, the next one pushes out the oldest, so a slow far side gets the
        // most recent input.
        if (ep.backlog.size() >= kMaxBacklog)
          ep.backlog.pop_front();
        ep.backlog.push_back(std::move(data));
        ep.dataReady.NotifyOne();
      }
      continue;
    }
    if (status == kUrbAborted || stopRequested_.load() || deviceGone_.load())
      break;
    // Failures go to a pusher only; a parked URB is not answered for one and keeps waiting for
    // data or its own timeout.
    if (pusher) {
      WireStatus w = TranslateUrbStatus(status);
      pusher->OnRead(w.ntStatus, w.usbdStatus, nullptr, 0);
    }
    // A read that fails at once (an endpoint the device does not have, say) would otherwise be
    // posted again in a tight loop, each failure a log line of the back-end; failures in a row
    // back off to one read a second.
    if (pauseMs == kFirstReadPauseMs * 8)
      USB_LOG_WARN("dev=%u interrupt ep=%02X reads keep failing (0x%08X); retrying less often",
                   device_, unsigned(ep.readTransfer.endpoint), status);
    Platform::MutexLock lock(ep.mutex);
    // Waiting on the condition variable instead of sleeping lets a notify end the pause early once
    // a stop flag is set.
    ep.dataReady.WaitFor(lock, std::chrono::milliseconds(pauseMs),
                         [this] { return stopRequested_.load() || deviceGone_.load(); });
    // Pauses run 10, 20, 40, 80 ms and so on up to 640, then stay at 1000. The warning at 80
    // therefore comes on the fourth failure in a row, once until a good read resets the pause.
    pauseMs = std::min(pauseMs * 2, kMaxReadPauseMs);
  }
  Platform::MutexLock lock(ep.mutex);
  // Wakes workers parked with no timeout, who would otherwise wait for data that no reader will
  // bring, and lets StartReaderLocked replace the record.
  ep.finished = true;
  ep.dataReady.NotifyAll();
}

bool DevicePump::ReaderRunning(uint8_t endpoint) {
  Platform::MutexLock lock(endpointMutex_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end() || !it->second)
    return false;
  InterruptEndpoint& ep = *it->second;
  Platform::MutexLock endpointLock(ep.mutex);
  return !ep.finished;
}

// Each reader is a thread reading the device for as long as it is served: one for an endpoint
// the device does not have would only fail, so such a request is refused as a bad parameter.
bool DevicePump::IsInterruptInEndpoint(uint8_t endpoint) {
  uint8_t speed = 0;
  std::vector<uint8_t> device, config;
  // Bit 0x80 of the address marks an IN endpoint, and 3 is the USB interrupt transfer type. A
  // failed GetDeviceInfo also counts as not having the endpoint.
  if ((endpoint & 0x80) && backend_.GetDeviceInfo(speed, device, config) &&
      QuorvaneUsbConfigHasEndpoint(config, endpoint, 3))
    return true;
  Platform::MutexLock lock(endpointMutex_);
  // The list only silences repeated warnings; each request checks the configuration afresh.
  if (std::find(refusedEndpoints_.begin(), refusedEndpoints_.end(), endpoint) ==
      refusedEndpoints_.end()) {
    refusedEndpoints_.push_back(endpoint);
    USB_LOG_WARN("dev=%u has no interrupt IN endpoint %02X; not read", device_, unsigned(endpoint));
  }
  return false;
}

void DevicePump::ServeInterruptIn(uint64_t urbId, const UsbTransfer& transfer, uint32_t timeoutMs) {
  if (!IsInterruptInEndpoint(transfer.endpoint)) {
    SendResponse(urbId, kStatusInvalidParameter, 0, 0, nullptr, 0);
    return;
  }
  Platform::MutexLock mapLock(endpointMutex_);
  if (stopRequested_.load()) {
    mapLock.Unlock();
    SendResponse(urbId, kStatusCancelled, 0, 0, nullptr, 0);
    return;
  }
  if (parkedInterrupt_ >= kMaxParkedInterrupt) {
    mapLock.Unlock();
    SendResponse(urbId, kStatusInsufficientResources, 0, 0, nullptr, 0);
    return;
  }
  // The place is taken under the same lock as the limit check, so two workers cannot both take the
  // last one. It is given back after the URB has been answered.
  ++parkedInterrupt_;
  std::shared_ptr<InterruptEndpoint> held = StartReaderLocked(transfer);
  mapLock.Unlock();
  ServeParkedInterruptIn(urbId, transfer, timeoutMs, *held);
  Platform::MutexLock relock(endpointMutex_);
  --parkedInterrupt_;
}

void DevicePump::ServeParkedInterruptIn(uint64_t urbId, const UsbTransfer& transfer,
                                        uint32_t timeoutMs, InterruptEndpoint& ep) {
  Platform::MutexLock lock(ep.mutex);
  auto ready = [&]() QV_REQUIRES(ep.mutex) {
    return !ep.backlog.empty() || ep.finished || stopRequested_.load() || deviceGone_.load();
  };
  // A timeout of 0 waits without limit, until data comes, the reader ends, or the pump stops or
  // loses the device.
  if (timeoutMs == 0) {
    ep.dataReady.Wait(lock, ready);
  } else if (!ep.dataReady.WaitFor(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    lock.Unlock();
    SendResponse(urbId, kStatusIoTimeout, 0, 0, nullptr, 0);
    return;
  }
  // The backlog is looked at before the stop flags, so data already read is still delivered during
  // a stop.
  if (ep.backlog.empty()) {
    lock.Unlock();
    SendResponse(urbId, deviceGone_.load() ? kStatusDeviceNotConnected : kStatusCancelled, 0, 0,
                 nullptr, 0);
    return;
  }
  std::vector<uint8_t> data = std::move(ep.backlog.front());
  ep.backlog.pop_front();
  lock.Unlock();
  // One read answers one URB. If 64 bytes were read and the URB asks for 8, it gets the first 8
  // and the rest are dropped.
  size_t n = std::min<size_t>(data.size(), transfer.length);
  SendResponse(urbId, 0, 0, uint32_t(n), data.data(), n);
}

void DevicePump::Stream(const QUORVANE_USB_INT_STREAM& request) {
  if (!services_.pushers || (request.op == 1 && !IsInterruptInEndpoint(request.endpoint)))
    return;
  Platform::MutexLock mapLock(endpointMutex_);
  if (stopRequested_.load())
    return;
  std::shared_ptr<InterruptEndpoint> ep;
  // Only op 1 may start a reader or create a pusher; credit and close requests for an endpoint
  // without them are ignored.
  if (request.op == 1) {
    if (deviceGone_.load())
      return;
    UsbTransfer t;
    t.endpoint = request.endpoint;
    t.type = 3;
    t.direction = 1;
    t.length = request.bytesPerRead;
    ep = StartReaderLocked(t);
  } else {
    auto it = endpoints_.find(request.endpoint);
    if (it == endpoints_.end())
      return;
    ep = it->second;
  }
  IInterruptPusher* pusher = nullptr;
  {
    Platform::MutexLock lock(ep->mutex);
    if (!ep->pusher) {
      if (request.op != 1)
        return;
      ep->pusher =
          services_.pushers(device_, request.endpoint, [this](const uint8_t* bytes, size_t n) {
            return link_.SendPacket(kPacketIntReport, bytes, uint32_t(n));
          });
      if (!ep->pusher)
        return;
      // Reads that came before the pusher are handed to it oldest first, ahead of the Open call
      // below.
      for (auto& read : ep->backlog)
        ep->pusher->OnRead(0, 0, read.data(), uint32_t(read.size()));
      ep->backlog.clear();
    }
    pusher = ep->pusher.get();
  }
  // The pusher is called with neither mutex held; the local shared pointer keeps its record alive
  // even if the map's entry is replaced meanwhile.
  mapLock.Unlock();
  switch (request.op) {
  case 1:
    USB_LOG_INFO("dev=%u interrupt ep=%02X pushed, epoch %08X, window %u, %u byte(s) per read",
                 device_, unsigned(request.endpoint), request.epoch, request.value,
                 request.bytesPerRead);
    pusher->Open(request.epoch, request.value);
    break;
  case 2:
    pusher->Credit(request.epoch, request.value);
    break;
  case 3:
    pusher->Close(request.epoch);
    break;
  }
}

} // namespace Quorvane::Usb
