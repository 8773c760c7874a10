/*
 * Turns a guest's Bulk-Only Transport exchange (CBW, data, CSW) into one request to the peer, then
 * plays the peer's single answer back phase by phase. OnGuestUrb looks up the interface's Held
 * state and returns an Action: pass the URB on, send a batch, or complete it here. OnBotResponse
 * takes the answer, completes the waiting URB and sets the state from which the next guest URBs
 * are served. Read-aheads arrive the same way and wait in a store guarded by an epoch. Public
 * methods take mutex_; the helpers run with it already held.
 */
#include "usbserver/BotPresenter.h"

#include "wireformat/UsbPackets.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace Quorvane::Usb {
namespace {

constexpr uint32_t kCbwSig = 0x43425355; // "USBC"
constexpr uint32_t kTimeoutMs = 30000;
// The limit is inclusive and applies to reads: one of 65536 bytes is batched, one of 65537 passes
// straight through.
constexpr uint32_t kMaxCbwData = 65536;

using Action = QuorvaneUsbBotPresenter::Action;

Action Complete(uint64_t urbId, uint32_t nt, uint32_t usbd, uint32_t actual, const char* note) {
  Action a;
  a.kind = 2;
  a.urbId = urbId;
  a.ntStatus = nt;
  a.usbdStatus = usbd;
  a.actual = actual;
  a.note = note;
  return a;
}

// The kind stays at its default, and the caller forwards the URB unchanged.
Action Pass(const char* note) {
  Action a;
  a.note = note;
  return a;
}

// The tag is left out because each CBW has its own. Fua is not compared either, so OnBulkOut and
// Keep test it themselves.
bool SameRead(const QuorvaneUsbBotCommand& a, const QuorvaneUsbBotCommand& b) {
  return a.kind == 1 && b.kind == 1 && a.opcode == b.opcode && a.lun == b.lun && a.lba == b.lba &&
         a.blocks == b.blocks && a.dataLength == b.dataLength;
}

// Keep accepts a tail only on an equal epoch. A random start makes it unlikely that a tail meant
// for an earlier Held on the same endpoints matches a new one.
uint64_t RandomEpoch() {
  uint32_t halves[2] = {0, 0};
  std::ifstream in("/dev/urandom", std::ios::binary);
  in.read(reinterpret_cast<char*>(halves), sizeof halves);
  return uint64_t(halves[0]) << 32 | halves[1];
}

} // namespace

// Drops the exchange in progress but leaves the stored reads and the epoch alone. With the state
// idle and batchUrb 0, a late answer to the dropped batch no longer matches and cannot change the
// state.
void QuorvaneUsbBotPresenter::Flush(Held& h) {
  h.state = kIdle;
  h.batchUrb = 0;
  h.data.clear();
  h.served = 0;
  h.cswReady = false;
}

// Drops the stored reads but not the exchange in progress. Raising the epoch makes Keep refuse
// tails still on their way under the old number; the peer learns the new one from the next request
// AddEpoch completes.
void QuorvaneUsbBotPresenter::Invalidate(Held& h) {
  ++h.epoch;
  h.store.clear();
  h.storedBytes = 0;
}

// Replaces whatever was known of the device, so an exchange in progress is lost. In mode_, bit 1
// batches reads, bit 2 writes, and bit 4 allows prefetch, which also needs bit 1: mode 7 can
// prefetch, modes 3 and 6 cannot.
void QuorvaneUsbBotPresenter::SetDevice(uint32_t device, const std::vector<uint8_t>& config,
                                        bool batching, bool prefetch) {
  Platform::MutexLock lock(mutex_);
  Device d;
  d.batching = batching && mode_ != 0;
  bool prefetchOn = batching && prefetch && (mode_ & 1) && (mode_ & 4);
  for (const auto& i : QuorvaneUsbFindBotInterfaces(config)) {
    Held h;
    h.interface = i;
    h.prefetch = prefetchOn;
    h.epoch = RandomEpoch();
    d.held.push_back(std::move(h));
  }
  devices_[device] = std::move(d);
}

void QuorvaneUsbBotPresenter::ForgetDevice(uint32_t device) {
  Platform::MutexLock lock(mutex_);
  devices_.erase(device);
}

bool QuorvaneUsbBotPresenter::Prefetches(uint32_t device) {
  Platform::MutexLock lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end())
    return false;
  return std::any_of(it->second.held.begin(), it->second.held.end(),
                     [](const Held& h) { return h.prefetch; });
}

// Either endpoint of the pair finds the interface. The pointer leads into devices_, so use it only
// while mutex_ is held.
QuorvaneUsbBotPresenter::Held* QuorvaneUsbBotPresenter::ByEndpoint(uint32_t device,
                                                                   uint8_t endpoint) {
  auto it = devices_.find(device);
  if (it == devices_.end())
    return nullptr;
  for (auto& h : it->second.held)
    if (h.interface.bulkIn == endpoint || h.interface.bulkOut == endpoint)
      return &h;
  return nullptr;
}

// Offsets count from the end of the packet header. The CBW fills bytes 28 to 58. Write data goes
// behind this head, and the epoch goes last.
std::vector<uint8_t> QuorvaneUsbBotPresenter::Head(uint64_t urbId, uint32_t device, const Held& h,
                                                   uint16_t flags, uint32_t inLength,
                                                   uint32_t outLength, uint32_t timeoutMs,
                                                   const uint8_t* cbw) const {
  std::vector<uint8_t> b(kBotRequestHeadSize, 0);
  StoreLe64(b.data(), urbId);
  StoreLe32(b.data() + 8, device);
  b[12] = h.interface.bulkOut;
  b[13] = h.interface.bulkIn;
  StoreLe16(b.data() + 14, flags);
  StoreLe32(b.data() + 16, inLength);
  StoreLe32(b.data() + 20, outLength);
  StoreLe32(b.data() + 24, timeoutMs);
  std::memcpy(b.data() + 28, cbw, 31);
  return b;
}

// Call this after any write data is appended, because the epoch must be the last eight bytes. It
// depends on the same h.prefetch that sets kBotEpoch, so flag and bytes stay in step.
void QuorvaneUsbBotPresenter::AddEpoch(const Held& h, std::vector<uint8_t>& request) const {
  if (!h.prefetch)
    return;
  size_t at = request.size();
  request.resize(at + 8);
  StoreLe64(request.data() + at, h.epoch);
}

QuorvaneUsbBotPresenter::Action QuorvaneUsbBotPresenter::OnGuestUrb(const GuestUrb& urb) {
  Platform::MutexLock lock(mutex_);
  return OnGuestUrbLocked(urb);
}

// Separate from OnGuestUrb because the stalled case calls it again with mutex_ already held.
Action QuorvaneUsbBotPresenter::OnGuestUrbLocked(const GuestUrb& urb) {
  auto it = devices_.find(urb.device);
  if (it == devices_.end() || !it->second.batching)
    return Pass("");
  Device& d = it->second;
  if (urb.transferType == 0)
    return OnControl(d, urb);
  if (urb.transferType != 2)
    return Pass("");
  for (auto& h : d.held)
    if (h.interface.bulkOut == urb.endpoint)
      return OnBulkOut(h, urb);
  for (auto& h : d.held) {
    if (h.interface.bulkIn != urb.endpoint)
      continue;
    switch (h.state) {
    case kIdle:
      // Nothing is batched, so this read belongs to an exchange the device is handling directly,
      // such as the CSW after a write sent in several chunks.
      Invalidate(h);
      return Pass("");
    case kWriteHeld:
    case kOutstanding: {
      // The batch is forgotten here, but its later answer still completes the batched URB in
      // OnBotResponse.
      Flush(h);
      return Complete(urb.urbId, kStatusIoTimeout, 0, 0, "bulk in out of BOT order; aborted");
    }
    case kServeData:
      return ServeData(h, urb);
    case kStalled:
      if (h.stalledEndpoint == urb.endpoint)
        return Complete(urb.urbId, kStatusUnsuccessful, kUrbStall, 0,
                        "bulk in before the halt was cleared; stall again");
      // The stall was on bulk out, and the guest reads on without clearing it. The resume state is
      // kServeCsw or kReplayFailure, so the second call goes no deeper.
      h.state = h.resumeState;
      return h.state == kServeCsw ? ServeCsw(h, urb) : OnGuestUrbLocked(urb);
    case kServeCsw:
      return ServeCsw(h, urb);
    case kReplayFailure: {
      Action a = Complete(urb.urbId, h.failNt, h.failUsbd, 0,
                          "phase after a failed batch; failure replayed");
      // The failure is replayed once; after that the interface is idle and takes a new CBW.
      Flush(h);
      return a;
    }
    }
  }
  return Pass("");
}

Action QuorvaneUsbBotPresenter::OnBulkOut(Held& h, const GuestUrb& urb) {
  // A guest queues a long write's data in several URBs at once: those behind the batched first
  // chunk follow it as plain URBs, in order, up to the length its CBW announced.
  if (h.state == kOutstanding && h.batchIsWrite && h.writeQueued < h.writeLength &&
      urb.outLength <= h.writeLength - h.writeQueued) {
    // With a 131072-byte write and a first chunk of 65536, a second URB of 65536 fits and brings
    // the count to 131072. Another bulk out before the answer would then abort the batch.
    h.writeQueued += urb.outLength;
    return Pass("write data queued behind its batch");
  }
  if (h.state == kOutstanding) {
    Flush(h);
    return Complete(urb.urbId, kStatusIoTimeout, 0, 0,
                    "bulk out while a batch is outstanding; aborted");
  }
  if (h.state == kWriteHeld) {
    // The peer may read the CSW only when all the data is in this request. Otherwise the remaining
    // chunks must go first, and the guest's own CSW read passes to the device later.
    bool whole = urb.outLength == h.writeLength;
    uint16_t flags = uint16_t((whole ? kBotCswStage : 0) | (h.prefetch ? kBotEpoch : 0));
    Action a;
    a.kind = 1;
    a.request = Head(urb.urbId, urb.device, h, flags, 0, uint32_t(urb.outLength), kTimeoutMs,
                     h.writeCbw.data());
    if (urb.out && urb.outLength)
      a.request.insert(a.request.end(), urb.out, urb.out + urb.outLength);
    AddEpoch(h, a.request);
    a.note = whole ? "write CBW+data batched" : "write CBW+first chunk batched";
    h.state = kOutstanding;
    // The CBW's URB was completed when it was held, so the batch answers the data URB.
    h.batchUrb = urb.urbId;
    h.batchIsWrite = true;
    h.writeQueued = urb.outLength;
    h.cswReady = false;
    return a;
  }
  // A new command abandons what was left of the previous answer; stored reads stay usable.
  if (h.state != kIdle)
    Flush(h);
  // A write's CBW is held whatever its length (its data comes in URBs of their own); a read
  // longer than one response can carry passes.
  const bool writes = urb.outLength == 31 && urb.out && (urb.out[12] & 0x80) == 0;
  if (urb.outLength != 31 || !urb.out || LoadLe32(urb.out) != kCbwSig ||
      (!writes && LoadLe32(urb.out + 8) > kMaxCbwData)) {
    Invalidate(h);
    return Pass("bulk out");
  }
  QuorvaneUsbBotCommand c = QuorvaneUsbBotClassify(urb.out);
  // Kinds 1 and 2 leave the stored reads in place, except a read with fua, which must come from
  // the medium and not from a copy.
  if ((c.kind != 1 && c.kind != 2) || (c.kind == 1 && c.fua))
    Invalidate(h);
  if (c.kind == 1 && !c.fua && h.prefetch) {
    if (const Stored* entry = Find(h, c)) {
      Serve(h, *entry, urb.out);
      Action a = Complete(urb.urbId, 0, 0, 31, "read served from prefetch");
      // The read never reaches the peer as a request, so this notice reports that its read-ahead
      // was used. URB id 0 means no guest URB waits on it.
      a.notice = Head(0, urb.device, h, kBotEpoch | kBotNotice, 0, 0, 0, urb.out);
      AddEpoch(h, a.notice);
      return a;
    }
  }
  uint32_t length = LoadLe32(urb.out + 8);
  bool dataIn = (urb.out[12] & 0x80) != 0;
  if (length > 0 && !dataIn) {
    if (!(mode_ & 2)) {
      // The write changes the medium out of this code's sight, so stored reads may no longer match
      // it.
      Invalidate(h);
      return Pass("bulk out");
    }
    std::memcpy(h.writeCbw.data(), urb.out, 31);
    h.writeLength = length;
    h.state = kWriteHeld;
    // The guest sees its CBW accepted although nothing has been sent yet; it needs that to go on
    // to the data stage.
    return Complete(urb.urbId, 0, 0, 31, "write CBW held for its data");
  }
  if (!(mode_ & 1)) {
    Invalidate(h);
    return Pass("bulk out");
  }
  // A CBW without data also goes this way, with an input length of 0.
  return SendRead(h, urb, urb.out, dataIn ? length : 0);
}

// The CBW's URB stays pending until the answer arrives. The CBW is kept so that a covered answer
// or a matching tail can be tied to the read.
Action QuorvaneUsbBotPresenter::SendRead(Held& h, const GuestUrb& urb, const uint8_t* cbw,
                                         uint32_t inLength) {
  Action a;
  a.kind = 1;
  uint16_t flags = h.prefetch ? (kBotCswStage | kBotEpoch) : kBotCswStage;
  a.request = Head(urb.urbId, urb.device, h, flags, inLength, 0, kTimeoutMs, cbw);
  AddEpoch(h, a.request);
  std::memcpy(h.batchCbw.data(), cbw, 31);
  h.state = kOutstanding;
  h.batchUrb = urb.urbId;
  h.batchIsWrite = false;
  h.markedSent = false;
  h.expectedIn = inLength;
  a.note = inLength > 0 ? "read CBW batched" : "no-data CBW batched";
  return a;
}

// Until this is called, Keep does not answer the waiting read from a tail. The URB id check keeps
// a late call for an earlier batch from marking the current one.
void QuorvaneUsbBotPresenter::MarkSent(uint32_t device, uint8_t endpoint, uint64_t urbId) {
  Platform::MutexLock lock(mutex_);
  Held* h = ByEndpoint(device, endpoint);
  if (h && h->state == kOutstanding && h->batchUrb == urbId)
    h->markedSent = true;
}

Action QuorvaneUsbBotPresenter::ServeData(Held& h, const GuestUrb& urb) {
  uint64_t left = h.data.size() > h.served ? h.data.size() - h.served : 0;
  uint32_t n = uint32_t(std::min<uint64_t>(left, urb.inLength));
  Action a = Complete(urb.urbId, 0, 0, n, "data from read-ahead");
  a.data.assign(h.data.begin() + long(h.served), h.data.begin() + long(h.served + n));
  h.served += n;
  // A failed data stage is reported with the first piece of data, and the rest is dropped. After a
  // stall the guest must clear the halt before it gets the CSW, or the failure again if no CSW
  // came.
  if (h.dataNt != 0) {
    a.ntStatus = h.dataNt;
    a.usbdStatus = h.dataUsbd;
    h.failNt = h.dataNt;
    h.failUsbd = h.dataUsbd;
    h.failActual = h.dataActual;
    h.data.clear();
    if (h.dataUsbd == kUrbStall) {
      h.stalledEndpoint = h.interface.bulkIn;
      h.resumeState = h.cswReady ? kServeCsw : kReplayFailure;
      h.state = kStalled;
      a.note = "data stall from read-ahead";
    } else {
      h.state = kReplayFailure;
      a.note = "data failure from read-ahead";
    }
    return a;
  }
  // A short read or the full expected length ends the stage. If 512 of 4096 expected bytes came
  // and the guest reads 512, the stage stays open; the next read gets 0 bytes and ends it, as a
  // short packet would.
  if (h.served >= h.data.size() && (n < urb.inLength || h.served == h.expectedIn)) {
    h.data.clear();
    h.state = h.cswReady ? kServeCsw : kIdle;
  }
  return a;
}

Action QuorvaneUsbBotPresenter::ServeCsw(Held& h, const GuestUrb& urb) {
  // A successful CSW is not cut to fit a smaller buffer; the exchange is aborted instead.
  if (h.cswNt == 0 && urb.inLength < h.cswActual) {
    Flush(h);
    return Complete(urb.urbId, kStatusIoTimeout, 0, 0, "CSW read too small; aborted");
  }
  Action a = Complete(urb.urbId, h.cswNt, h.cswUsbd, h.cswActual, "CSW from read-ahead");
  a.data.assign(h.csw.begin(), h.csw.begin() + std::min<uint32_t>(h.cswActual, 13));
  // No second CSW is available, so once the halt is cleared the guest's retry gets a timeout.
  if (h.cswUsbd == kUrbStall) {
    h.state = kStalled;
    h.stalledEndpoint = h.interface.bulkIn;
    h.resumeState = kReplayFailure;
    h.failNt = kStatusIoTimeout;
    h.failUsbd = 0;
    h.failActual = 0;
  } else {
    h.state = kIdle;
  }
  h.cswReady = false;
  return a;
}

// Each request still goes to the device; only the local state is brought into line with it.
Action QuorvaneUsbBotPresenter::OnControl(Device& d, const GuestUrb& urb) {
  if (!urb.setup)
    return Pass("control");
  const uint8_t* s = urb.setup;
  uint16_t wValue = uint16_t(s[2] | s[3] << 8), wIndex = uint16_t(s[4] | s[5] << 8);
  // CLEAR_FEATURE(ENDPOINT_HALT), with the endpoint address in the low byte of wIndex.
  if (s[0] == 0x02 && s[1] == 0x01 && wValue == 0) {
    for (auto& h : d.held) {
      uint8_t ep = uint8_t(wIndex);
      if (h.interface.bulkIn != ep && h.interface.bulkOut != ep)
        continue;
      Invalidate(h);
      // This halt came from a stall served here, so the exchange resumes where it stopped.
      // Clearing any other endpoint drops the exchange.
      if (h.state == kStalled && h.stalledEndpoint == ep) {
        h.state = h.resumeState;
        return Pass("clear-halt after a served stall; CSW kept");
      }
      Flush(h);
      return Pass("clear-halt; flushed");
    }
    return Pass("control");
  }
  // Bulk-Only Mass Storage Reset, which applies to the one interface named in wIndex.
  if (s[0] == 0x21 && s[1] == 0xFF) {
    for (auto& h : d.held)
      if (h.interface.interfaceNumber == uint8_t(wIndex)) {
        Flush(h);
        Invalidate(h);
      }
    return Pass("mass storage reset; flushed");
  }
  // SET_CONFIGURATION or SET_INTERFACE: both reset endpoints, so every interface of the device
  // starts afresh.
  if ((s[0] == 0x00 && s[1] == 0x09) || (s[0] == 0x01 && s[1] == 0x0B)) {
    for (auto& h : d.held) {
      Flush(h);
      Invalidate(h);
    }
    return Pass("configuration change; flushed");
  }
  return Pass("control");
}

// Matches whole reads only: blocks 16 to 23 are not found inside an entry for 16 to 31. The
// pointer is good until the store changes.
const QuorvaneUsbBotPresenter::Stored*
QuorvaneUsbBotPresenter::Find(const Held& h, const QuorvaneUsbBotCommand& c) const {
  for (const auto& e : h.store)
    if (SameRead(e.command, c))
      return &e;
  return nullptr;
}

// Copies the entry, so it may leave the store while being served. The stored CSW carries the
// read-ahead's tag, and a guest rejects a CSW whose tag differs from its CBW's.
void QuorvaneUsbBotPresenter::Serve(Held& h, const Stored& e, const uint8_t* guestCbw) {
  h.dataNt = e.dataNt;
  h.dataUsbd = e.dataUsbd;
  h.dataActual = e.dataActual;
  h.data = e.data;
  h.cswNt = e.cswNt;
  h.cswUsbd = e.cswUsbd;
  h.cswActual = e.cswActual;
  h.csw = e.csw;
  std::memcpy(h.csw.data() + 4, guestCbw + 4, 4); // the guest's tag
  h.served = 0;
  h.expectedIn = e.command.dataLength;
  h.cswReady = true;
  h.batchUrb = 0;
  h.state = kServeData;
}

void QuorvaneUsbBotPresenter::Keep(Held& h, const QUORVANE_USB_BOT_RESPONSE& r,
                                   const QUORVANE_USB_BOT_PREFETCH_TAIL& tail, const uint8_t* data,
                                   size_t size, std::vector<Completion>& out) {
  if (tail.epoch != h.epoch)
    return;
  QuorvaneUsbBotCommand c = QuorvaneUsbBotClassify(tail.cbw);
  if (c.kind != 1 || !QuorvaneUsbBotClean(r, tail.cbw) || r.dataActual != c.dataLength ||
      size < c.dataLength) {
    // A failed or short read-ahead ends trust in the whole run, and the new epoch also turns away
    // the tails behind it.
    Invalidate(h);
    return;
  }
  Stored e;
  e.command = c;
  e.dataNt = r.dataNtStatus;
  e.dataUsbd = r.dataUsbdStatus;
  e.dataActual = r.dataActual;
  e.cswNt = r.cswNtStatus;
  e.cswUsbd = r.cswUsbdStatus;
  e.cswActual = std::min<uint32_t>(r.cswActual, 13);
  std::memcpy(e.csw.data(), r.csw, 13);
  e.data.assign(data, data + c.dataLength);
  // The store holds one unbroken run of equal reads: after blocks 16 to 23 the next must start at
  // 24. Anything else starts a new run under the same epoch.
  if (!h.store.empty()) {
    const auto& last = h.store.back().command;
    if (last.opcode != c.opcode || last.lun != c.lun || last.dataLength != c.dataLength ||
        last.blocks != c.blocks || last.lba + last.blocks != c.lba) {
      h.store.clear();
      h.storedBytes = 0;
    }
  }
  h.store.push_back(std::move(e));
  h.storedBytes += c.dataLength;
  // The oldest reads go first. One entry above the limit empties the store, hence the check below.
  while (h.storedBytes > kMaxStoredBytes && !h.store.empty()) {
    h.storedBytes -= h.store.front().command.dataLength;
    h.store.pop_front();
  }
  // The guest's request and this tail crossed on the way. The read is served now, and the covered
  // answer that follows is ignored because batchUrb is already 0.
  if (h.state == kOutstanding && !h.batchIsWrite && h.markedSent && !h.store.empty()) {
    QuorvaneUsbBotCommand b = QuorvaneUsbBotClassify(h.batchCbw.data());
    const Stored& newest = h.store.back();
    if (!b.fua && SameRead(b, newest.command)) {
      uint64_t urb = h.batchUrb;
      Stored copy = newest;
      Serve(h, copy, h.batchCbw.data());
      out.push_back({urb, 0, 0, 31, {}});
    }
  }
}

std::vector<QuorvaneUsbBotPresenter::Completion>
QuorvaneUsbBotPresenter::OnBotResponse(const uint8_t* payload, size_t size) {
  Platform::MutexLock lock(mutex_);
  std::vector<Completion> out;
  QUORVANE_USB_BOT_RESPONSE r;
  QUORVANE_USB_BOT_PREFETCH_TAIL tail;
  const uint8_t* in = nullptr;
  size_t inSize = 0;
  if (!QuorvaneUsbBotParseResponse(payload, size, r, &tail, &in, &inSize))
    return out;
  // Bounds the count to the 13 bytes a CSW holds, before it is used to copy.
  r.cswActual = std::min<uint32_t>(r.cswActual, 13);
  Held* h = ByEndpoint(r.device, r.bulkOut);
  if (r.flags & kBotRespPrefetchTail) {
    if (h && h->prefetch)
      Keep(*h, r, tail, in, inSize, out);
    return out;
  }
  if (r.urbId == 0)
    return out;
  bool match = h && h->state == kOutstanding && h->batchUrb == r.urbId;
  if (r.flags & kBotRespCovered) {
    if (!match)
      return out;
    QuorvaneUsbBotCommand c = QuorvaneUsbBotClassify(h->batchCbw.data());
    if (const Stored* e = Find(*h, c)) {
      Stored copy = *e;
      Serve(*h, copy, h->batchCbw.data());
      out.push_back({r.urbId, 0, 0, 31, {}});
    } else {
      // The data went out earlier as a tail but is not in the store, for instance because its
      // epoch was old. The CBW fails, and the new epoch tells the peer to begin again.
      Flush(*h);
      Invalidate(*h);
      out.push_back({r.urbId, kStatusIoTimeout, 0, 0, {}});
    }
    return out;
  }
  bool cbwOk = r.cbwNtStatus == 0 && (r.flags & kBotRespCbw);
  // Without a matching batch the held state says nothing about this URB, so the response's own
  // flags decide.
  bool isWrite = match ? h->batchIsWrite : (r.flags & kBotRespDataOut) != 0;
  std::array<uint8_t, 31> batchCbw{}, writeCbw{};
  if (match) {
    batchCbw = h->batchCbw;
    writeCbw = h->writeCbw;
    if (h->prefetch && !QuorvaneUsbBotClean(r, isWrite ? writeCbw.data() : batchCbw.data()))
      Invalidate(*h);
    Flush(*h);
  }
  // A write's pending URB is its data, so it gets the data stage's result; a read's is its CBW.
  if (isWrite)
    out.push_back(cbwOk && (r.flags & kBotRespData)
                      ? Completion{r.urbId, r.dataNtStatus, r.dataUsbdStatus, r.dataActual, {}}
                      : Completion{r.urbId, kStatusIoTimeout, 0, 0, {}});
  else
    out.push_back({r.urbId, r.cbwNtStatus, r.cbwUsbdStatus, r.cbwActual, {}});
  // An answer to a forgotten batch completes its URB but must not disturb the current exchange.
  if (!match || !cbwOk)
    return out;
  h->cswReady = (r.flags & kBotRespCsw) != 0;
  h->cswNt = r.cswNtStatus;
  h->cswUsbd = r.cswUsbdStatus;
  h->cswActual = r.cswActual;
  std::memcpy(h->csw.data(), r.csw, 13);
  bool hasData = (r.flags & kBotRespData) != 0;
  if (isWrite) {
    if (!hasData)
      return out;
    // The data URB is already complete, so only the CSW remains. Without one the state stays idle
    // and the guest's CSW read passes to the device.
    if (r.dataNtStatus == 0) {
      if (h->cswReady)
        h->state = kServeCsw;
      return out;
    }
    h->failNt = r.dataNtStatus;
    h->failUsbd = r.dataUsbdStatus;
    h->failActual = r.dataActual;
    if (r.dataUsbdStatus == kUrbStall) {
      h->state = kStalled;
      h->stalledEndpoint = h->interface.bulkOut;
      h->resumeState = h->cswReady ? kServeCsw : kReplayFailure;
    } else {
      h->state = kReplayFailure;
    }
    return out;
  }
  if (hasData) {
    h->dataNt = r.dataNtStatus;
    h->dataUsbd = r.dataUsbdStatus;
    h->dataActual = r.dataActual;
    // The reported count may exceed the bytes that came with the payload.
    size_t n = std::min<size_t>(r.dataActual, inSize);
    h->data.assign(in, in + n);
    h->served = 0;
    h->expectedIn = QuorvaneUsbBotClassify(batchCbw.data()).dataLength;
    h->state = kServeData;
  } else if (h->cswReady) {
    h->state = kServeCsw;
  }
  return out;
}

// The guest has given up on the exchange, so a late answer must find nothing to match.
void QuorvaneUsbBotPresenter::OnGuestCancelled(uint32_t device, uint8_t endpoint) {
  Platform::MutexLock lock(mutex_);
  if (Held* h = ByEndpoint(device, endpoint)) {
    Flush(*h);
    Invalidate(*h);
  }
}

// Devices stay registered and can be used again at once.
void QuorvaneUsbBotPresenter::Clear() {
  Platform::MutexLock lock(mutex_);
  for (auto& [id, d] : devices_)
    for (auto& h : d.held) {
      Flush(h);
      Invalidate(h);
    }
}

} // namespace Quorvane::Usb
