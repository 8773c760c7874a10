#include "usbserver/DevicePump.h"

#include "usbserver/UsbLog.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Quorvane::Usb {
namespace {

constexpr uint32_t kMaxTimeoutMs = 60000;
constexpr uint32_t kControlTimeoutMs = 1000;
constexpr uint32_t kReadTimeoutMs = 1000;
constexpr uint32_t kFirstReadPauseMs = 10;

// Zero asks the back-end to wait without limit; a transfer the device never ends would then
// hold its worker for good, so it gets the cap like any longer wait.
uint32_t CappedTimeout(uint32_t timeoutMs) {
  return timeoutMs == 0 ? kMaxTimeoutMs : std::min(timeoutMs, kMaxTimeoutMs);
}

uint32_t ControlNoData(IUsbBackend& backend, const uint8_t setup[8]) {
  UsbTransfer t;
  t.type = 0;
  t.direction = (setup[0] & 0x80) ? 1 : 0;
  t.timeout = kControlTimeoutMs;
  std::memcpy(t.setup, setup, 8);
  uint32_t status = kUrbFailed, actual = 0;
  std::vector<uint8_t> in;
  backend.SubmitUrb(t, nullptr, 0, status, actual, in);
  return status;
}

bool ClearHalt(IUsbBackend& backend, uint8_t endpoint) {
  uint8_t setup[8];
  QuorvaneUsbClearHaltSetup(endpoint, setup);
  return ControlNoData(backend, setup) == 0;
}

// A bulk transfer in the endpoint's direction, translated for the far side.
void BulkTransfer(IUsbBackend& backend, uint8_t endpoint, const uint8_t* out, uint32_t outLength,
                  uint32_t inLength, uint32_t timeoutMs, uint32_t& status, uint32_t& actual,
                  std::vector<uint8_t>& in) {
  UsbTransfer t;
  t.endpoint = endpoint;
  t.type = 2;
  t.direction = (endpoint & 0x80) ? 1 : 0;
  t.length = t.direction ? inLength : outLength;
  t.timeout = timeoutMs;
  status = kUrbFailed;
  actual = 0;
  backend.SubmitUrb(t, out, outLength, status, actual, in);
}

} // namespace

uint8_t CaptureServices::ArrivalFlags() const {
  uint8_t flags = 0;
  if (engines)
    flags |= QuorvaneUsbBotArrivalFlags();
  if (pushers)
    flags |= QuorvaneUsbInterruptArrivalFlags();
  return flags;
}

DevicePump::DevicePump(IUsbBackend& backend, IUsbLink& link, uint32_t device,
                       const CaptureServices& services)
    : backend_(backend), link_(link), device_(device), services_(services) {}

DevicePump::~DevicePump() {
  Stop();
  engines_.clear();
}

BotEngineHooks DevicePump::MakeHooks(const QuorvaneUsbBotInterface& interface) {
  BotEngineHooks h;
  h.transport.transfer = [this](uint8_t ep, const uint8_t* out, uint32_t outLength,
                                uint32_t inLength, uint32_t timeoutMs, uint32_t& nt, uint32_t& usbd,
                                uint32_t& actual, std::vector<uint8_t>& in) {
    uint32_t status = kUrbNoDevice;
    actual = 0;
    in.clear();
    if (stopRequested_.load() || !deviceGone_.load()) { // a stop answers "aborted" untried
      UsbTransfer t;
      t.endpoint = ep;
      t.type = 2;
      t.direction = (ep & 0x80) ? 1 : 0;
      t.length = t.direction ? inLength : outLength;
      t.timeout = CappedTimeout(timeoutMs);
      status = RunTransfer(t, out, outLength, actual, in);
    }
    if (status == kUrbNoDevice)
      NoteDeviceGone();
    WireStatus w = TranslateUrbStatus(status);
    nt = w.ntStatus;
    usbd = w.usbdStatus;
  };
  h.transport.clearHalt = [this](uint8_t ep) { return ClearHalt(backend_, ep); };
  h.transport.reset = [this, interface] {
    Platform::MutexLock lock(resetMutex_);
    bool ok = ResetBot(backend_, interface);
    USB_LOG_WARN("dev=%u BOT interface %u reset recovery %s", device_,
                 unsigned(interface.interfaceNumber), ok ? "done" : "incomplete");
    return ok;
  };
  h.send = [this](const std::vector<uint8_t>& bytes) {
    bool ok = link_.SendPacket(kPacketBotResponse, bytes.data(), uint32_t(bytes.size()));
    if (!ok)
      USB_LOG_TRACE("dev=%u BOT response not sent; link is down", device_);
    return ok;
  };
  h.stopping = [this] { return stopRequested_.load() || deviceGone_.load(); };
  return h;
}

void DevicePump::Start() {
  botInterfaces_ = BotInterfaces(backend_);
  if (services_.engines) {
    uint32_t mode = QuorvaneUsbBotBatchMode();
    for (const auto& i : botInterfaces_)
      if (auto engine = services_.engines(i, mode, MakeHooks(i)))
        engines_.push_back(std::move(engine));
  }
  Platform::MutexLock lock(queueMutex_);
  for (size_t i = 0; i < kStartWorkers; ++i)
    StartWorkerLocked();
}

// A worker counts as idle from its start until it takes a packet, so that a burst of requests
// grows the pool only by what the requests outnumber the workers not yet busy.
void DevicePump::StartWorkerLocked() {
  ++idleWorkers_;
  workers_.emplace_back([this] { WorkerLoop(); });
}

size_t DevicePump::WorkerCount() {
  Platform::MutexLock lock(queueMutex_);
  return workers_.size();
}

namespace {

// Control transfers go to their own queue: the default pipe must stay usable however many
// requests the data endpoints hold.
bool IsControlUrb(const std::vector<uint8_t>& packet) {
  if (packet.size() < kPacketHeaderSize || GetU16(packet.data() + 4) != kPacketUrbRequest)
    return false;
  UsbUrbRequest req;
  return ParseUrbRequest(packet.data() + kPacketHeaderSize, packet.size() - kPacketHeaderSize,
                         req) &&
         req.transferType == 0;
}

} // namespace

void DevicePump::Submit(std::vector<uint8_t> packet) {
  bool control = IsControlUrb(packet);
  const uint8_t lane = control ? 0 : LaneOf(packet);
  bool refused = false;
  {
    Platform::MutexLock lock(queueMutex_);
    if (stopRequested_.load())
      return;
    Queue& q = control ? controlQueue_ : queue_;
    size_t maxPackets = control ? kMaxQueuedControl : kMaxQueuedPackets;
    size_t maxBytes = control ? kMaxQueuedControlBytes : kMaxQueuedBytes;
    if (q.packets.size() >= maxPackets || q.bytes + packet.size() > maxBytes) {
      if (!refusing_)
        USB_LOG_WARN("dev=%u request queue full (%zu packet(s), %zu bytes); refusing requests",
                     device_, q.packets.size(), q.bytes);
      refusing_ = true;
      refused = true;
    } else {
      if (q.packets.size() < maxPackets / 2)
        refusing_ = false;
      q.bytes += packet.size();
      q.packets.push_back(Queued{std::move(packet), lane});
      size_t waiting = RunnableLocked();
      size_t limit = control ? kMaxWorkers + kControlWorkers : kMaxWorkers;
      if (waiting > idleWorkers_ && workers_.size() < limit)
        StartWorkerLocked();
    }
  }
  if (refused)
    return Refuse(packet, kStatusInsufficientResources);
  workAvailable_.NotifyOne();
}

void DevicePump::Refuse(const std::vector<uint8_t>& packet, uint32_t ntStatus) {
  if (packet.size() < kPacketHeaderSize)
    return;
  if (GetU16(packet.data() + 4) == kPacketBotRequest) {
    QUORVANE_USB_BOT_REQUEST req;
    const uint8_t* outData = nullptr;
    if (!QuorvaneUsbBotParseRequest(packet.data(), packet.size(), req, &outData) ||
        (req.flags & kBotNotice))
      return;
    auto refusal = QuorvaneUsbBotRefuse(req, ntStatus);
    if (!link_.SendPacket(kPacketBotResponse, refusal.data(), uint32_t(refusal.size())))
      USB_LOG_TRACE("urb %llu BOT response not sent; link is down", (unsigned long long)req.urbId);
    return;
  }
  UsbUrbRequest req;
  if (ParseUrbRequest(packet.data() + kPacketHeaderSize, packet.size() - kPacketHeaderSize, req))
    SendResponse(req.urbId, ntStatus, 0, 0, nullptr, 0);
}

// The lane of a packet on one of the device's mass-storage interfaces: its bulk OUT endpoint.
// An interrupt OUT transfer's lane is its own endpoint.
uint8_t DevicePump::LaneOf(const std::vector<uint8_t>& packet) const {
  if (packet.size() < kPacketHeaderSize)
    return 0;
  uint8_t bulkOut = 0, bulkIn = 0;
  const uint16_t type = GetU16(packet.data() + 4);
  if (type == kPacketBotRequest) {
    QUORVANE_USB_BOT_REQUEST req;
    const uint8_t* outData = nullptr;
    if (!QuorvaneUsbBotParseRequest(packet.data(), packet.size(), req, &outData))
      return 0;
    bulkOut = req.bulkOut;
    bulkIn = req.bulkIn;
  } else if (type == kPacketUrbRequest) {
    UsbUrbRequest req;
    if (!ParseUrbRequest(packet.data() + kPacketHeaderSize, packet.size() - kPacketHeaderSize, req))
      return 0;
    if (req.transferType == 3 && req.direction == 0)
      return uint8_t(req.endpoint & 0x7F);
    if (req.transferType != 2)
      return 0;
    bulkOut = bulkIn = req.endpoint;
  }
  for (const auto& i : botInterfaces_)
    if (i.bulkOut == bulkOut || i.bulkIn == bulkIn)
      return i.bulkOut;
  return 0;
}

// Packets a worker could start now: those of no lane, and the first of each lane not running.
size_t DevicePump::RunnableLocked() const {
  size_t n = controlQueue_.packets.size();
  std::vector<uint8_t> seen = busyLanes_;
  for (const auto& q : queue_.packets) {
    if (q.lane == 0) {
      ++n;
    } else if (std::find(seen.begin(), seen.end(), q.lane) == seen.end()) {
      seen.push_back(q.lane);
      ++n;
    }
  }
  return n;
}

// Control requests first; data requests only while fewer than kMaxWorkers run, so that the
// workers beyond them are kept for the default pipe. A data request waits while its lane runs.
bool DevicePump::TakeLocked(std::vector<uint8_t>& packet, bool& data, uint8_t& lane) {
  Queue* q = nullptr;
  auto at = queue_.packets.end();
  if (!controlQueue_.packets.empty()) {
    q = &controlQueue_;
    at = controlQueue_.packets.begin();
  } else if (!queue_.packets.empty() && dataBusy_ < kMaxWorkers) {
    for (auto it = queue_.packets.begin(); it != queue_.packets.end() && at == queue_.packets.end();
         ++it)
      if (it->lane == 0 ||
          std::find(busyLanes_.begin(), busyLanes_.end(), it->lane) == busyLanes_.end())
        at = it;
    if (at != queue_.packets.end())
      q = &queue_;
  }
  if (!q)
    return false;
  data = q == &queue_;
  lane = at->lane;
  packet = std::move(at->packet);
  q->packets.erase(at);
  q->bytes -= packet.size();
  if (lane != 0)
    busyLanes_.push_back(lane);
  return true;
}

void DevicePump::WorkerLoop() {
  bool busy = false;
  bool data = false;
  while (true) {
    std::vector<uint8_t> packet;
    uint8_t lane = 0;
    {
      Platform::MutexLock lock(queueMutex_);
      if (busy) {
        ++idleWorkers_;
        if (data)
          --dataBusy_;
      }
      workAvailable_.Wait(lock, [&]() QV_REQUIRES(queueMutex_) {
        return stopRequested_.load() || TakeLocked(packet, data, lane);
      });
      if (stopRequested_.load())
        return;
      --idleWorkers_;
      if (data)
        ++dataBusy_;
      busy = true;
    }
    IBotEngine* after = Execute(packet);
    if (lane != 0) {
      {
        Platform::MutexLock lock(queueMutex_);
        busyLanes_.erase(std::find(busyLanes_.begin(), busyLanes_.end(), lane));
        // The lane's next packet was not counted when it came: a worker may be owed for it.
        if (!stopRequested_.load() && RunnableLocked() > idleWorkers_ &&
            workers_.size() < kMaxWorkers)
          StartWorkerLocked();
      }
      workAvailable_.NotifyAll();
    }
    if (after)
      after->AfterRequest();
  }
}

uint32_t DevicePump::RunTransfer(const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                                 uint32_t& actual, std::vector<uint8_t>& in) {
  uint32_t status = kUrbFailed;
  actual = 0;
  ++inFlight_;
  // Counted first, then the stop flag: Stop sets the flag before it looks at the count, so a
  // transfer either sees the stop here or is counted and aborted by Stop, never neither.
  if (stopRequested_.load())
    status = kUrbAborted;
  else
    backend_.SubmitUrb(t, out, outLength, status, actual, in);
  --inFlight_;
  {
    Platform::MutexLock lock(queueMutex_);
    transferDone_.NotifyAll();
  }
  return status;
}

IBotEngine* DevicePump::Execute(std::vector<uint8_t>& packet) {
  if (packet.size() < kPacketHeaderSize)
    return nullptr;
  if (GetU16(packet.data() + 4) == kPacketBotRequest)
    return ExecuteBot(packet);
  UsbUrbRequest req;
  if (!ParseUrbRequest(packet.data() + kPacketHeaderSize, packet.size() - kPacketHeaderSize, req))
    return nullptr;
  auto answer = [&](uint32_t nt) {
    SendResponse(req.urbId, nt, 0, 0, nullptr, 0);
    return nullptr;
  };
  if (deviceGone_.load())
    return answer(kStatusDeviceNotConnected);
  // wLength is 16 bits: a longer control request would reach the device as another length.
  if (req.length > kMaxUrbLength || (req.transferType == 0 && req.length > 0xFFFF))
    return answer(kStatusInvalidParameter);
  UsbTransfer t;
  t.endpoint = req.endpoint;
  t.type = req.transferType;
  t.direction = req.direction;
  t.length = req.length;
  t.timeout = CappedTimeout(req.timeoutMs);
  std::memcpy(t.setup, req.setup, 8);
  const uint8_t* out = nullptr;
  uint32_t outLength = 0;
  if (req.direction != 0 || req.length == 0) {
    if (req.transferType == 3 && req.direction == 1) {
      ServeInterruptIn(req.urbId, t, req.timeoutMs);
      return nullptr;
    }
  } else {
    if (req.dataSize < req.length)
      return answer(kStatusInvalidParameter);
    out = req.data;
    outLength = req.length;
  }
  uint32_t inLength = req.direction == 1 ? req.length : 0;
  for (auto& engine : engines_) {
    uint32_t nt = 0, usbd = 0, actual = 0;
    std::vector<uint8_t> data;
    if (engine->OnPlainUrb(t.type, t.endpoint, t.setup, out, outLength, inLength, nt, usbd, actual,
                           data)) {
      SendResponse(req.urbId, nt, usbd, actual, data.data(), data.size());
      return nullptr;
    }
  }
  uint32_t actual = 0;
  std::vector<uint8_t> in;
  uint32_t status = RunTransfer(t, out, outLength, actual, in);
  if (status == kUrbNoDevice)
    NoteDeviceGone();
  if (status == kUrbStall && t.type == 2) {
    if (auto bot = QuorvaneUsbBotInterfaceForCbw(botInterfaces_, t.endpoint, out, outLength)) {
      Platform::MutexLock lock(resetMutex_);
      bool ok = ResetBot(backend_, *bot);
      USB_LOG_WARN("urb %llu dev=%u CBW stalled on interface %u; reset recovery %s",
                   (unsigned long long)req.urbId, device_, unsigned(bot->interfaceNumber),
                   ok ? "done" : "incomplete");
    }
  }
  WireStatus w = TranslateUrbStatus(status);
  USB_LOG_TRACE("urb %llu dev=%u ep=%02X type=%u dir=%u len=%u -> 0x%08X actual=%u",
                (unsigned long long)req.urbId, device_, unsigned(t.endpoint), unsigned(t.type),
                unsigned(t.direction), t.length, status, actual);
  if (in.size() > actual)
    in.resize(actual);
  SendResponse(req.urbId, w.ntStatus, w.usbdStatus, actual, in.data(), in.size());
  return nullptr;
}

IBotEngine* DevicePump::ExecuteBot(std::vector<uint8_t>& packet) {
  QUORVANE_USB_BOT_REQUEST req;
  const uint8_t* outData = nullptr;
  if (!QuorvaneUsbBotParseRequest(packet.data(), packet.size(), req, &outData))
    return nullptr;
  USB_LOG_TRACE("urb %llu dev=%u bot op=%02X in=%u out=%u flags=%X", (unsigned long long)req.urbId,
                device_, unsigned(req.cbw[15]), req.inLength, req.outLength, unsigned(req.flags));
  IBotEngine* chosen = nullptr;
  for (auto& engine : engines_)
    if (engine->Interface().bulkIn == req.bulkIn && engine->Interface().bulkOut == req.bulkOut)
      chosen = engine.get();
  if (chosen && !deviceGone_.load()) {
    chosen->OnRequest(packet.data(), packet.size(), req, outData);
    return chosen;
  }
  if (req.flags & kBotNotice)
    return nullptr;
  auto refusal = QuorvaneUsbBotRefuse(req, deviceGone_.load() ? kStatusDeviceNotConnected
                                                              : kStatusInvalidParameter);
  if (!link_.SendPacket(kPacketBotResponse, refusal.data(), uint32_t(refusal.size())))
    USB_LOG_TRACE("urb %llu BOT response not sent; link is down", (unsigned long long)req.urbId);
  return nullptr;
}

void DevicePump::SendResponse(uint64_t urbId, uint32_t ntStatus, uint32_t usbdStatus,
                              uint32_t actual, const uint8_t* data, size_t size) {
  auto payload = UrbResponsePayload(urbId, device_, ntStatus, actual, usbdStatus, data, size);
  if (!link_.SendPacket(kPacketUrbResponse, payload.data(), uint32_t(payload.size())))
    USB_LOG_TRACE("urb %llu response not sent; link is down", (unsigned long long)urbId);
}

void DevicePump::NoteDeviceGone() {
  if (stopRequested_.load() || deviceGone_.load() || backend_.DevicePresent())
    return;
  bool expected = false;
  if (deviceGone_.compare_exchange_strong(expected, true))
    USB_LOG_WARN("device %u has left the bus", device_);
}

void DevicePump::Stop() {
  std::vector<std::thread> workers;
  {
    Platform::MutexLock lock(queueMutex_);
    if (stopRequested_.load() && workers_.empty())
      return;
    stopRequested_.store(true);
    queue_ = {};
    controlQueue_ = {};
    workers.swap(workers_);
  }
  workAvailable_.NotifyAll();
  std::map<uint8_t, std::shared_ptr<InterruptEndpoint>> endpoints;
  {
    Platform::MutexLock lock(endpointMutex_);
    endpoints.swap(endpoints_);
    for (auto& [address, ep] : endpoints) {
      Platform::MutexLock epLock(ep->mutex);
      ep->dataReady.NotifyAll();
    }
  }
  {
    Platform::MutexLock lock(queueMutex_);
    while (inFlight_.load() > 0) {
      lock.Unlock();
      backend_.AbortAll();
      lock.Lock();
      transferDone_.WaitFor(lock, std::chrono::milliseconds(20));
    }
  }
  for (auto& [address, ep] : endpoints)
    if (ep->reader.joinable())
      ep->reader.join();
  for (auto& w : workers)
    w.join();
  endpoints.clear();
}

// Interrupt IN endpoints.

std::shared_ptr<DevicePump::InterruptEndpoint>
DevicePump::StartReaderLocked(const UsbTransfer& transfer) {
  auto& slot = endpoints_[transfer.endpoint];
  if (slot) {
    {
      Platform::MutexLock lock(slot->mutex);
      if (!slot->finished)
        return slot;
    }
    if (slot->reader.joinable())
      slot->reader.join();
  }
  slot = std::make_shared<InterruptEndpoint>();
  slot->readTransfer = transfer;
  slot->readTransfer.timeout = kReadTimeoutMs;
  InterruptEndpoint* ep = slot.get();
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
        if (ep.backlog.size() >= kMaxBacklog)
          ep.backlog.pop_front();
        ep.backlog.push_back(std::move(data));
        ep.dataReady.NotifyOne();
      }
      continue;
    }
    if (status == kUrbAborted || stopRequested_.load() || deviceGone_.load())
      break;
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
    ep.dataReady.WaitFor(lock, std::chrono::milliseconds(pauseMs),
                         [this] { return stopRequested_.load() || deviceGone_.load(); });
    pauseMs = std::min(pauseMs * 2, kMaxReadPauseMs);
  }
  Platform::MutexLock lock(ep.mutex);
  ep.finished = true;
  ep.dataReady.NotifyAll();
}

// Each reader is a thread reading the device for as long as it is served: one for an endpoint
// the device does not have would only fail, so such a request is refused as a bad parameter.
bool DevicePump::IsInterruptInEndpoint(uint8_t endpoint) {
  uint8_t speed = 0;
  std::vector<uint8_t> device, config;
  if ((endpoint & 0x80) && backend_.GetDeviceInfo(speed, device, config) &&
      QuorvaneUsbConfigHasEndpoint(config, endpoint, 3))
    return true;
  Platform::MutexLock lock(endpointMutex_);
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
  if (timeoutMs == 0) {
    ep.dataReady.Wait(lock, ready);
  } else if (!ep.dataReady.WaitFor(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    lock.Unlock();
    SendResponse(urbId, kStatusIoTimeout, 0, 0, nullptr, 0);
    return;
  }
  if (ep.backlog.empty()) {
    lock.Unlock();
    SendResponse(urbId, deviceGone_.load() ? kStatusDeviceNotConnected : kStatusCancelled, 0, 0,
                 nullptr, 0);
    return;
  }
  std::vector<uint8_t> data = std::move(ep.backlog.front());
  ep.backlog.pop_front();
  lock.Unlock();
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
      for (auto& read : ep->backlog)
        ep->pusher->OnRead(0, 0, read.data(), uint32_t(read.size()));
      ep->backlog.clear();
    }
    pusher = ep->pusher.get();
  }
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

// Mass-storage start-up.

std::vector<QuorvaneUsbBotInterface> BotInterfaces(IUsbBackend& backend) {
  uint8_t speed = 0;
  std::vector<uint8_t> device, config;
  if (!backend.GetDeviceInfo(speed, device, config))
    return {};
  return QuorvaneUsbFindBotInterfaces(config);
}

bool ResetBot(IUsbBackend& backend, const QuorvaneUsbBotInterface& interface) {
  uint8_t setup[8];
  QuorvaneUsbBotResetSetup(interface.interfaceNumber, setup);
  bool ok = ControlNoData(backend, setup) == 0;
  ok = ClearHalt(backend, interface.bulkIn) && ok;
  ok = ClearHalt(backend, interface.bulkOut) && ok;
  return ok;
}

void ResetMassStorage(IUsbBackend& backend) {
  for (const auto& i : BotInterfaces(backend)) {
    bool ok = ResetBot(backend, i);
    USB_LOG_INFO("mass-storage interface %u reset recovery %s", unsigned(i.interfaceNumber),
                 ok ? "done" : "incomplete");
  }
}

void LoadMedium(IUsbBackend& backend, const std::function<void(uint32_t)>& sleepMs) {
  for (const auto& i : BotInterfaces(backend)) {
    QuorvaneUsbBotTransport t;
    t.transfer = [&backend](uint8_t ep, const uint8_t* out, uint32_t outLength, uint32_t inLength,
                            uint32_t timeoutMs, uint32_t& nt, uint32_t& usbd, uint32_t& actual,
                            std::vector<uint8_t>& in) {
      uint32_t status = kUrbFailed;
      in.clear();
      BulkTransfer(backend, ep, out, outLength, inLength, timeoutMs, status, actual, in);
      WireStatus w = TranslateUrbStatus(status);
      nt = w.ntStatus;
      usbd = w.usbdStatus;
    };
    t.clearHalt = [&backend](uint8_t ep) { return ClearHalt(backend, ep); };
    t.reset = [&backend, i] { return ResetBot(backend, i); };

    UsbTransfer maxLun;
    maxLun.type = 0;
    maxLun.direction = 1;
    maxLun.length = 1;
    maxLun.timeout = kControlTimeoutMs;
    QuorvaneUsbBotMaxLunSetup(i.interfaceNumber, maxLun.setup);
    uint32_t status = kUrbFailed, actual = 0;
    std::vector<uint8_t> in;
    backend.SubmitUrb(maxLun, nullptr, 0, status, actual, in);
    uint8_t highest = (status == 0 && actual >= 1 && !in.empty() && in[0] < 16) ? in[0] : 0;
    auto r = QuorvaneUsbBotLoadMedium(i, highest, t, 2000, sleepMs);
    USB_LOG_INFO("mass-storage interface %u: medium loaded, %u of %u LUN(s) ready%s",
                 unsigned(i.interfaceNumber), r.ready, r.luns,
                 r.refused ? " (the device refused the load on some)" : "");
  }
}

} // namespace Quorvane::Usb
