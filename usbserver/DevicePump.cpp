/*
 * Runs the requests for one USB device on a growing pool of worker threads and sends the answers
 * back over the link. Submit sorts packets into a control and a data queue; a worker takes one
 * packet, or a run of bulk OUT packets, offers plain URBs to the engines and passes what they
 * leave to the back-end. Lanes keep the requests of one mass-storage interface in order, with one
 * worker at a time. Start must finish before the first Submit, and Stop ends transfers and joins
 * the threads before the engines go. The functions at the end prepare mass storage directly on a
 * back-end, without a pump.
 */
#include "usbserver/DevicePump.h"

#include "usbserver/UsbLog.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Quorvane::Usb {
namespace {

// The first value caps data transfers, the second is the time-out of the control requests made
// here for recovery and start-up.
constexpr uint32_t kMaxTimeoutMs = 60000;
constexpr uint32_t kControlTimeoutMs = 1000;

// Zero asks the back-end to wait without limit; a transfer the device never ends would then
// hold its worker for good, so it gets the cap like any longer wait.
uint32_t CappedTimeout(uint32_t timeoutMs) {
  // 0 and 90000 both become 60000, while 5000 stays as it is.
  return timeoutMs == 0 ? kMaxTimeoutMs : std::min(timeoutMs, kMaxTimeoutMs);
}

UsbTransfer BulkOutTransfer(uint8_t endpoint, uint32_t length, uint32_t timeoutMs) {
  UsbTransfer t;
  t.endpoint = endpoint;
  t.type = 2;
  t.length = length;
  t.timeout = CappedTimeout(timeoutMs);
  return t;
}

uint32_t ControlNoData(IUsbBackend& backend, const uint8_t setup[8]) {
  UsbTransfer t;
  t.type = 0;
  t.direction = (setup[0] & 0x80) ? 1 : 0;
  t.timeout = kControlTimeoutMs;
  std::memcpy(t.setup, setup, 8);
  // Starts as failed, so a back-end that leaves the status untouched is not taken for a success.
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
  // Bit 7 of an endpoint address marks IN: 0x81 reads inLength bytes, 0x02 sends outLength.
  t.direction = (endpoint & 0x80) ? 1 : 0;
  t.length = t.direction ? inLength : outLength;
  t.timeout = timeoutMs;
  status = kUrbFailed;
  actual = 0;
  backend.SubmitUrb(t, out, outLength, status, actual, in);
}

} // namespace

// A flag set is reported only for a service that was supplied, so the far side is not told of one
// this pump cannot offer.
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

// The engines hold hooks that capture this pump, and workers call into the engines. Stop therefore
// joins the workers first, and the engines are destroyed while the pump's members still exist.
DevicePump::~DevicePump() {
  Stop();
  engines_.clear();
}

// Binds an engine to this pump. Its bulk transfers go through RunTransfer, so Stop can abort them
// like those of plain URBs. The hooks capture this, so an engine must not outlive the pump.
BotEngineHooks DevicePump::MakeHooks(const QuorvaneUsbBotInterface& interface) {
  BotEngineHooks h;
  h.transport.transfer = [this](uint8_t ep, const uint8_t* out, uint32_t outLength,
                                uint32_t inLength, uint32_t timeoutMs, uint32_t& nt, uint32_t& usbd,
                                uint32_t& actual, std::vector<uint8_t>& in) {
    // This status stands when the device is already known to be gone: the transfer is skipped and
    // the engine gets the translated no-device status.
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
    // TransferAndAnswer takes the same mutex for its own recovery, so the three control requests
    // of one reset do not mix with those of another.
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

// Fills botInterfaces_ and runLanes_ without a lock, and Classify and the workers read them
// without one, so this must be complete before packets arrive. If the device information cannot be
// read, there are no lanes or engines, but the workers still start and serve plain requests.
void DevicePump::Start() {
  uint8_t speed = 0;
  std::vector<uint8_t> device, config;
  if (backend_.GetDeviceInfo(speed, device, config))
    botInterfaces_ = QuorvaneUsbFindBotInterfaces(config);
  for (const auto& i : botInterfaces_) {
    RunLane& lane = runLanes_[i.bulkOut];
    lane.maxPacket = QuorvaneUsbEndpointMaxPacket(config, i.bulkOut);
    // The size is 0 when the configuration head is not valid, which the interface search does not
    // check; the buffer then stays empty. Otherwise it is allocated once here and reused by every
    // run of the lane.
    if (lane.maxPacket != 0)
      lane.buffer.assign(kMaxBulkTransferLength, 0);
  }
  if (services_.engines) {
    uint32_t mode = QuorvaneUsbBotBatchMode();
    // The factory may return null; plain URBs of that interface then go to the device, and its BOT
    // requests are refused in ExecuteBot.
    for (const auto& i : botInterfaces_)
      if (auto engine = services_.engines(i, mode, MakeHooks(i)))
        engines_.push_back(std::move(engine));
  }
  // WorkerLoop takes this mutex first, so new threads wait until the whole starting set is in
  // workers_.
  Platform::MutexLock lock(queueMutex_);
  for (size_t i = 0; i < kStartWorkers; ++i)
    StartWorkerLocked();
}

// A worker counts as idle from its start until it takes a packet, so that a burst of requests
// grows the pool only by what the requests outnumber the workers not yet busy.
void DevicePump::StartWorkerLocked() {
  // Counted here and not in the thread, so a Submit that comes before the thread runs already sees
  // it as idle.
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
  // The size is tested before the type at offset 4 is read. A URB that does not parse counts as
  // data and is dropped later by Execute.
  if (packet.size() < kPacketHeaderSize || LoadLe16(packet.data() + 4) != kPacketUrbRequest)
    return false;
  UsbUrbRequest req;
  return ParseUrbRequest(packet.data() + kPacketHeaderSize, packet.size() - kPacketHeaderSize,
                         req) &&
         req.transferType == 0;
}

} // namespace

// Parsing happens before the lock and a refusal is sent after it, so neither delays the workers. A
// packet that arrives after a stop is dropped without an answer.
void DevicePump::Submit(std::vector<uint8_t> packet) {
  const bool control = IsControlUrb(packet);
  Queued queued{std::move(packet)};
  if (!control)
    Classify(queued);
  bool refused = false;
  {
    Platform::MutexLock lock(queueMutex_);
    if (stopRequested_.load())
      return;
    Queue& q = control ? controlQueue_ : queue_;
    size_t maxPackets = control ? kMaxQueuedControl : kMaxQueuedPackets;
    size_t maxBytes = control ? kMaxQueuedControlBytes : kMaxQueuedBytes;
    // Either limit refuses the packet. It has not been moved at that point, so Refuse can still
    // read its id.
    if (q.packets.size() >= maxPackets || q.bytes + queued.packet.size() > maxBytes) {
      if (!q.refusing)
        USB_LOG_WARN("dev=%u request queue full (%zu packet(s), %zu bytes); refusing requests",
                     device_, q.packets.size(), q.bytes);
      q.refusing = true;
      refused = true;
    } else {
      // The warning is armed again only below half the limit, so a queue hovering at its limit
      // does not log each time. With a limit of 100, an accepted packet clears the mark at 49 or
      // fewer queued.
      if (q.packets.size() < maxPackets / 2)
        q.refusing = false;
      q.bytes += queued.packet.size();
      q.packets.push_back(std::move(queued));
      // Counts what could run now and not what is queued: a packet behind a busy lane needs no
      // worker yet. With two runnable packets and one idle worker, one thread is added.
      size_t waiting = RunnableLocked();
      // Only a control packet can push the pool past kMaxWorkers.
      size_t limit = control ? kMaxWorkers + kControlWorkers : kMaxWorkers;
      if (waiting > idleWorkers_ && workers_.size() < limit)
        StartWorkerLocked();
    }
  }
  if (refused)
    return Refuse(queued.packet, kStatusInsufficientResources);
  workAvailable_.NotifyOne();
}

// Answers a packet that was not queued, in the response form of its own type. BOT notices expect
// no reply, and a packet that does not parse yields no id to reply to, so both end silently.
void DevicePump::Refuse(const std::vector<uint8_t>& packet, uint32_t ntStatus) {
  if (packet.size() < kPacketHeaderSize)
    return;
  if (LoadLe16(packet.data() + 4) == kPacketBotRequest) {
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
// An interrupt OUT transfer's lane is its own endpoint. A plain URB to a lane's bulk OUT endpoint
// carries its length and time-out for runs.
void DevicePump::Classify(Queued& queued) const {
  const std::vector<uint8_t>& packet = queued.packet;
  if (packet.size() < kPacketHeaderSize)
    return;
  uint8_t bulkOut = 0, bulkIn = 0;
  uint32_t runLength = 0, runTimeoutMs = 0;
  const uint16_t type = LoadLe16(packet.data() + 4);
  if (type == kPacketBotRequest) {
    QUORVANE_USB_BOT_REQUEST req;
    const uint8_t* outData = nullptr;
    if (!QuorvaneUsbBotParseRequest(packet.data(), packet.size(), req, &outData))
      return;
    bulkOut = req.bulkOut;
    bulkIn = req.bulkIn;
  } else if (type == kPacketUrbRequest) {
    UsbUrbRequest req;
    if (!ParseUrbRequest(packet.data() + kPacketHeaderSize, packet.size() - kPacketHeaderSize, req))
      return;
    if (req.transferType == 3 && req.direction == 0) {
      // The direction bit is cleared. Lane 0 means no lane, and such packets may run side by side.
      queued.lane = uint8_t(req.endpoint & 0x7F);
      return;
    }
    if (req.transferType != 2)
      return;
    // The one address is compared with both sides of an interface. For a pair 0x81 and 0x02, URBs
    // to either get lane 0x02, which keeps reads and writes in their order of arrival.
    bulkOut = bulkIn = req.endpoint;
    // A URB that Execute would refuse stays out of runs, to be refused there.
    if (req.direction == 0 && req.length <= kMaxUrbLength && req.dataSize >= req.length) {
      runLength = req.length;
      runTimeoutMs = req.timeoutMs;
    }
  }
  for (const auto& i : botInterfaces_)
    if (i.bulkOut == bulkOut || i.bulkIn == bulkIn) {
      queued.lane = i.bulkOut;
      // A URB that matched by its IN endpoint gets no run length. Zero marks a packet that cannot
      // join a run, as with BOT requests.
      if (bulkOut == i.bulkOut) {
        queued.runLength = runLength;
        queued.runTimeoutMs = runTimeoutMs;
      }
      return;
    }
}

// Lanes without an entry, such as those of interrupt OUT endpoints, report 0.
uint16_t DevicePump::RunPacketSize(uint8_t lane) const {
  auto it = runLanes_.find(lane);
  return it == runLanes_.end() ? 0 : it->second.maxPacket;
}

// Packets a worker could start now: those of no lane, and the first of each lane not running.
size_t DevicePump::RunnableLocked() const {
  size_t n = controlQueue_.packets.size();
  // Works on a copy, so counting a lane does not mark it as running. With lane 4 busy and lanes 2,
  // 2, 0, 4 queued, the result is 2: one for lane 2 and one for the packet without a lane.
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
bool DevicePump::TakeLocked(std::vector<std::vector<uint8_t>>& packets, bool& data, uint8_t& lane) {
  Queue* q = nullptr;
  auto at = queue_.packets.end();
  if (!controlQueue_.packets.empty()) {
    q = &controlQueue_;
    at = controlQueue_.packets.begin();
  } else if (!queue_.packets.empty() && dataBusy_ < kMaxWorkers) {
    // Finds the oldest packet whose lane is free; packets waiting on a busy lane are passed over,
    // so one slow interface does not hold up the rest.
    for (auto it = queue_.packets.begin(); it != queue_.packets.end() && at == queue_.packets.end();
         ++it)
      if (it->lane == 0 ||
          std::find(busyLanes_.begin(), busyLanes_.end(), it->lane) == busyLanes_.end())
        at = it;
    if (at != queue_.packets.end())
      q = &queue_;
  }
  // The output arguments are untouched here, so the worker's wait can call this again on each
  // wake-up.
  if (!q)
    return false;
  data = q == &queue_;
  lane = at->lane;
  std::vector<size_t> taken{size_t(at - q->packets.begin())};
  if (data && at->runLength != 0)
    TakeRunLocked(taken.front(), taken);
  // The packets are moved out while their indices still hold; the erasing comes afterwards.
  for (size_t i : taken) {
    q->bytes -= q->packets[i].packet.size();
    packets.push_back(std::move(q->packets[i].packet));
  }
  // Erases from the back, so the smaller indices stay valid: for 0, 2, 3 the order is 3, 2, 0.
  for (auto i = taken.rbegin(); i != taken.rend(); ++i)
    q->packets.erase(q->packets.begin() + long(*i));
  // WorkerLoop removes this entry once the packets are done; until then nothing else of the lane
  // is taken.
  if (lane != 0)
    busyLanes_.push_back(lane);
  return true;
}

// The lane's next packets, as long as each is a bulk OUT URB that joins the run; packets of
// other lanes between them stay where they are.
void DevicePump::TakeRunLocked(size_t first, std::vector<size_t>& taken) {
  const Queued& head = queue_.packets[first];
  BulkOutRun run(RunPacketSize(head.lane));
  // A head that cannot open a run is still taken, but alone.
  if (!run.Join(head.runLength, head.runTimeoutMs))
    return;
  for (size_t i = first + 1; i < queue_.packets.size(); ++i) {
    const Queued& next = queue_.packets[i];
    if (next.lane != head.lane)
      continue;
    // Stops at the lane's first packet that does not fit, since taking a later one would let it
    // overtake. With write, write, read, write queued, the first two are taken.
    if (next.runLength == 0 || !run.Join(next.runLength, next.runTimeoutMs))
      return;
    taken.push_back(i);
  }
}

void DevicePump::WorkerLoop() {
  // False on the first pass, because StartWorkerLocked has already counted this worker as idle.
  bool busy = false;
  bool data = false;
  while (true) {
    std::vector<std::vector<uint8_t>> packets;
    uint8_t lane = 0;
    {
      Platform::MutexLock lock(queueMutex_);
      // Still uses the data flag of the request just finished; TakeLocked overwrites it only when
      // it finds the next one.
      if (busy) {
        ++idleWorkers_;
        if (data)
          --dataBusy_;
      }
      // The stop flag is tested before TakeLocked, so no packet leaves the queue once a stop has
      // begun. Taking inside the predicate, under the mutex, gives a packet to exactly one worker.
      workAvailable_.Wait(lock, [&]() QV_REQUIRES(queueMutex_) {
        return stopRequested_.load() || TakeLocked(packets, data, lane);
      });
      if (stopRequested_.load())
        return;
      // The counters change under the lock that took the packet, so Submit never sees a worker as
      // both idle and occupied.
      --idleWorkers_;
      if (data)
        ++dataBusy_;
      busy = true;
    }
    IBotEngine* after = nullptr;
    if (packets.size() == 1)
      after = Execute(packets.front());
    else
      ExecuteRun(packets);
    // The lane is released only after its packets have been executed, which is what keeps its
    // requests in order.
    if (lane != 0) {
      {
        Platform::MutexLock lock(queueMutex_);
        busyLanes_.erase(std::find(busyLanes_.begin(), busyLanes_.end(), lane));
        // The lane's next packet was not counted when it came: a worker may be owed for it.
        if (!stopRequested_.load() && RunnableLocked() > idleWorkers_ &&
            workers_.size() < kMaxWorkers)
          StartWorkerLocked();
      }
      // Submit's single wake-up may have gone to a worker that found this lane busy and slept
      // again, so all are woken to look once more.
      workAvailable_.NotifyAll();
    }
    // Runs after the lane is free, so this work does not delay the next request. Another worker
    // may already be in the same engine by then.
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
    // Stop tests the count under this mutex, so the wake-up cannot fall between its test and its
    // wait.
    Platform::MutexLock lock(queueMutex_);
    transferDone_.NotifyAll();
  }
  return status;
}

// Serves one packet and returns an engine only when it handled a BOT request, so that WorkerLoop
// can call AfterRequest. Plain URBs are checked, offered to the engines and then sent to the
// device.
IBotEngine* DevicePump::Execute(std::vector<uint8_t>& packet) {
  if (packet.size() < kPacketHeaderSize)
    return nullptr;
  if (LoadLe16(packet.data() + 4) == kPacketBotRequest)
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
    // Interrupt IN is handed over whole, with the caller's own time-out beside the capped one in
    // t; no response is sent from here.
    if (req.transferType == 3 && req.direction == 1) {
      ServeInterruptIn(req.urbId, t, req.timeoutMs);
      return nullptr;
    }
  } else {
    // Without this test the transfer would read beyond the data that came with the packet.
    if (req.dataSize < req.length)
      return answer(kStatusInvalidParameter);
    out = req.data;
    outLength = req.length;
  }
  uint32_t inLength = req.direction == 1 ? req.length : 0;
  uint32_t nt = 0, usbd = 0, actual = 0;
  std::vector<uint8_t> data;
  if (EngineAnswers(t, out, outLength, inLength, nt, usbd, actual, data))
    SendResponse(req.urbId, nt, usbd, actual, data.data(), data.size());
  else
    TransferAndAnswer(req.urbId, t, out, outLength);
  return nullptr;
}

bool DevicePump::EngineAnswers(const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                               uint32_t inLength, uint32_t& ntStatus, uint32_t& usbdStatus,
                               uint32_t& actual, std::vector<uint8_t>& data) {
  // The first engine that claims the URB ends the search, and its results become the response.
  for (auto& engine : engines_)
    if (engine->OnPlainUrb(t.type, t.endpoint, t.setup, out, outLength, inLength, ntStatus,
                           usbdStatus, actual, data))
      return true;
  return false;
}

void DevicePump::TransferAndAnswer(uint64_t urbId, const UsbTransfer& t, const uint8_t* out,
                                   uint32_t outLength) {
  uint32_t actual = 0;
  std::vector<uint8_t> in;
  uint32_t status = RunTransfer(t, out, outLength, actual, in);
  if (status == kUrbNoDevice)
    NoteDeviceGone();
  // A stalled command block leaves the interface needing reset recovery before it takes another
  // command. It is done before the response goes out, so the next command finds it complete, while
  // the caller still gets the stall status.
  if (status == kUrbStall && t.type == 2) {
    if (auto bot = QuorvaneUsbBotInterfaceForCbw(botInterfaces_, t.endpoint, out, outLength)) {
      Platform::MutexLock lock(resetMutex_);
      bool ok = ResetBot(backend_, *bot);
      USB_LOG_WARN("urb %llu dev=%u CBW stalled on interface %u; reset recovery %s",
                   (unsigned long long)urbId, device_, unsigned(bot->interfaceNumber),
                   ok ? "done" : "incomplete");
    }
  }
  WireStatus w = TranslateUrbStatus(status);
  USB_LOG_TRACE("urb %llu dev=%u ep=%02X type=%u dir=%u len=%u -> 0x%08X actual=%u",
                (unsigned long long)urbId, device_, unsigned(t.endpoint), unsigned(t.type),
                unsigned(t.direction), t.length, status, actual);
  // The response must not carry more bytes than the count it reports.
  if (in.size() > actual)
    in.resize(actual);
  SendResponse(urbId, w.ntStatus, w.usbdStatus, actual, in.data(), in.size());
}

// A run's URBs, first to last: the engines see each as they would one by one, and those they
// leave to the device go in as few transfers as join.
void DevicePump::ExecuteRun(std::vector<std::vector<uint8_t>>& packets) {
  std::vector<UsbUrbRequest> urbs(packets.size());
  for (size_t i = 0; i < packets.size(); ++i)
    ParseUrbRequest(packets[i].data() + kPacketHeaderSize, packets[i].size() - kPacketHeaderSize,
                    urbs[i]); // each parsed when it was queued
  if (deviceGone_.load()) {
    for (const auto& u : urbs)
      SendResponse(u.urbId, kStatusDeviceNotConnected, 0, 0, nullptr, 0);
    return;
  }
  // Holds pointers into urbs, which has its full size from the start and does not grow, so they
  // stay valid.
  std::vector<const UsbUrbRequest*> toDevice;
  for (const auto& u : urbs) {
    UsbTransfer t = BulkOutTransfer(u.endpoint, u.length, u.timeoutMs);
    uint32_t nt = 0, usbd = 0, actual = 0;
    std::vector<uint8_t> data;
    // URBs the engines leave are collected, and sent before an answered one is reported. If an
    // engine answers B of A, B, C, then A is transferred and answered first, B is answered next,
    // and C goes last.
    if (!EngineAnswers(t, u.data, u.length, 0, nt, usbd, actual, data)) {
      toDevice.push_back(&u);
      continue;
    }
    // An endpoint's URBs end in the order they came.
    TransferRuns(toDevice);
    toDevice.clear();
    SendResponse(u.urbId, nt, usbd, actual, data.data(), data.size());
  }
  TransferRuns(toDevice);
}

// Groups neighbouring URBs as far as Join allows. A group of one, or a URB that cannot open a run,
// goes alone, so every pass of the loop handles at least one URB.
void DevicePump::TransferRuns(const std::vector<const UsbUrbRequest*>& urbs) {
  auto alone = [this](const UsbUrbRequest& u) {
    TransferAndAnswer(u.urbId, BulkOutTransfer(u.endpoint, u.length, u.timeoutMs), u.data,
                      u.length);
  };
  for (size_t next = 0; next < urbs.size();) {
    BulkOutRun run(RunPacketSize(urbs[next]->endpoint));
    size_t end = next;
    while (end < urbs.size() && run.Join(urbs[end]->length, urbs[end]->timeoutMs))
      ++end;
    if (run.Count() < 2) {
      alone(*urbs[next++]);
      continue;
    }
    // TransferRun is called once with the run's first URB, before the body advances next. There
    // may be fewer answers than URBs: with three joined and two answered, the third is sent by the
    // loop below.
    for (const auto& a : TransferRun(run, &urbs[next]))
      SendResponse(urbs[next++]->urbId, a.ntStatus, a.usbdStatus, a.actual, nullptr, 0);
    // The device took less than the run: the rest go on their own, as they would have.
    while (next < end)
      alone(*urbs[next++]);
  }
}

std::vector<BulkOutRun::Answer> DevicePump::TransferRun(const BulkOutRun& run,
                                                        const UsbUrbRequest* const* urbs) {
  // The lane's buffer needs no lock, because only the worker that holds the lane gets here. The
  // run's total must stay within kMaxBulkTransferLength, the size Start gave it.
  uint8_t* bytes = runLanes_.at(urbs[0]->endpoint).buffer.data();
  // Places the data end to end: lengths 1024 and 512 land at offsets 0 and 1024.
  for (size_t i = 0, at = 0; i < run.Count(); at += urbs[i++]->length)
    std::memcpy(bytes + at, urbs[i]->data, urbs[i]->length);
  const UsbTransfer t = BulkOutTransfer(urbs[0]->endpoint, run.Bytes(), run.TimeoutMs());
  uint32_t actual = 0;
  std::vector<uint8_t> in;
  const uint32_t status = RunTransfer(t, bytes, run.Bytes(), actual, in);
  if (status == kUrbNoDevice)
    NoteDeviceGone();
  USB_LOG_TRACE("urb %llu+%zu dev=%u ep=%02X run len=%u -> 0x%08X actual=%u",
                (unsigned long long)urbs[0]->urbId, run.Count() - 1, device_, unsigned(t.endpoint),
                t.length, status, actual);
  // Turns the one status and byte count into answers for the URBs it can settle.
  return run.Settle(status, actual);
}

IBotEngine* DevicePump::ExecuteBot(std::vector<uint8_t>& packet) {
  QUORVANE_USB_BOT_REQUEST req;
  const uint8_t* outData = nullptr;
  if (!QuorvaneUsbBotParseRequest(packet.data(), packet.size(), req, &outData))
    return nullptr;
  USB_LOG_TRACE("urb %llu dev=%u bot op=%02X in=%u out=%u flags=%X", (unsigned long long)req.urbId,
                device_, unsigned(req.cbw[15]), req.inLength, req.outLength, unsigned(req.flags));
  IBotEngine* chosen = nullptr;
  // Both endpoints must match, so a request that pairs the endpoints of two interfaces finds no
  // engine.
  for (auto& engine : engines_)
    if (engine->Interface().bulkIn == req.bulkIn && engine->Interface().bulkOut == req.bulkOut)
      chosen = engine.get();
  if (chosen && !deviceGone_.load()) {
    chosen->OnRequest(packet.data(), packet.size(), req, outData);
    return chosen;
  }
  // A notice is dropped quietly; any other request without an engine gets a refusal, so its sender
  // does not wait for nothing.
  if (req.flags & kBotNotice)
    return nullptr;
  auto refusal = QuorvaneUsbBotRefuse(req, deviceGone_.load() ? kStatusDeviceNotConnected
                                                              : kStatusInvalidParameter);
  if (!link_.SendPacket(kPacketBotResponse, refusal.data(), uint32_t(refusal.size())))
    USB_LOG_TRACE("urb %llu BOT response not sent; link is down", (unsigned long long)req.urbId);
  return nullptr;
}

// A failed send is only traced: the link is down, and the worker goes on to its next packet.
void DevicePump::SendResponse(uint64_t urbId, uint32_t ntStatus, uint32_t usbdStatus,
                              uint32_t actual, const uint8_t* data, size_t size) {
  auto payload = UrbResponsePayload(urbId, device_, ntStatus, actual, usbdStatus, data, size);
  if (!link_.SendPacket(kPacketUrbResponse, payload.data(), uint32_t(payload.size())))
    USB_LOG_TRACE("urb %llu response not sent; link is down", (unsigned long long)urbId);
}

void DevicePump::NoteDeviceGone() {
  // A no-device status is not enough by itself; the back-end must also report the device absent.
  // During a stop the question is not asked.
  if (stopRequested_.load() || deviceGone_.load() || backend_.DevicePresent())
    return;
  bool expected = false;
  // Several workers can fail at once; the exchange lets one of them log.
  if (deviceGone_.compare_exchange_strong(expected, true))
    USB_LOG_WARN("device %u has left the bus", device_);
}

// Sets the flag, drops what is queued, aborts what is running and then joins the threads. It must
// not be called from a worker or reader, which would then join itself. A repeated call finds the
// flag set and no workers and returns.
void DevicePump::Stop() {
  std::vector<std::thread> workers;
  {
    Platform::MutexLock lock(queueMutex_);
    if (stopRequested_.load() && workers_.empty())
      return;
    stopRequested_.store(true);
    // Queued requests are discarded without a response.
    queue_ = {};
    controlQueue_ = {};
    // The threads are moved out so they can be joined without the mutex they need in order to
    // finish. No new ones appear, since both places that add workers after Start check the flag
    // under this mutex.
    workers.swap(workers_);
  }
  workAvailable_.NotifyAll();
  std::map<uint8_t, std::shared_ptr<InterruptEndpoint>> endpoints;
  {
    Platform::MutexLock lock(endpointMutex_);
    endpoints.swap(endpoints_);
    for (auto& [address, ep] : endpoints) {
      // Taking the endpoint's mutex keeps the wake-up from slipping in between a waiter's test and
      // its wait.
      Platform::MutexLock epLock(ep->mutex);
      ep->dataReady.NotifyAll();
    }
  }
  {
    Platform::MutexLock lock(queueMutex_);
    // One abort is not enough: a transfer may be counted and past the flag test but not yet in the
    // back-end. It is repeated at least every 20 ms until the count is zero.
    while (inFlight_.load() > 0) {
      // The lock is released for the abort because a finishing transfer needs it in RunTransfer.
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
  // Released last, so the endpoint objects outlive the readers and workers that may use them.
  endpoints.clear();
}

// Mass-storage start-up.

std::vector<QuorvaneUsbBotInterface> BotInterfaces(IUsbBackend& backend) {
  uint8_t speed = 0;
  std::vector<uint8_t> device, config;
  // A failure gives an empty list, so the callers below simply do nothing.
  if (!backend.GetDeviceInfo(speed, device, config))
    return {};
  return QuorvaneUsbFindBotInterfaces(config);
}

bool ResetBot(IUsbBackend& backend, const QuorvaneUsbBotInterface& interface) {
  uint8_t setup[8];
  QuorvaneUsbBotResetSetup(interface.interfaceNumber, setup);
  // The order is that of bulk-only reset recovery: class reset, then clear the halt on IN, then on
  // OUT.
  bool ok = ControlNoData(backend, setup) == 0;
  // The call stands before && ok so that both halts are cleared even if an earlier step failed;
  // the result is true only if all three succeeded.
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

// Builds a transport straight on the back-end for each interface, with no lanes, stop flag or
// reset mutex, as there is no pump here. The result is only logged.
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
    // Many single-unit devices stall this request, so any failure, empty reply or value of 16 or
    // more counts as highest unit 0. A reply of 3 means units 0 to 3.
    uint8_t highest = (status == 0 && actual >= 1 && !in.empty() && in[0] < 16) ? in[0] : 0;
    auto r = QuorvaneUsbBotLoadMedium(i, highest, t, 2000, sleepMs);
    USB_LOG_INFO("mass-storage interface %u: medium loaded, %u of %u LUN(s) ready%s",
                 unsigned(i.interfaceNumber), r.ready, r.luns,
                 r.refused ? " (the device refused the load on some)" : "");
  }
}

} // namespace Quorvane::Usb
