/*
 * Serves the bulk-only mass-storage transactions a guest sends for one USB interface and, once its
 * reads run in sequence, reads ahead of it. A batched request enters through OnRequest, is
 * answered from an earlier read-ahead, by a made-up failure or by the device, and LearnLocked then
 * decides from device answers whether a stream exists. Pump issues the reads NextPrefetchLocked
 * builds and records them in sent_, where TakeSentLocked matches later guest reads. URBs outside
 * batching go through OnPlainUrb, which ends the stream and plays out the rest of a made-up
 * transaction. StopLocked is the common way out of streaming, and its counter tells Pump that a
 * read went stale in flight.
 */
#include "usbserver/BotEngine.h"

#include "usbserver/UsbLog.h"
#include "wireformat/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace Quorvane::Usb {
namespace {

// The CSW signature; stored little-endian it gives the bytes 55 53 42 53, "USBS".
constexpr uint32_t kCswSig = 0x53425355;

QUORVANE_USB_BOT_RESPONSE HeadFor(const QUORVANE_USB_BOT_REQUEST& request) {
  QUORVANE_USB_BOT_RESPONSE r;
  r.urbId = request.urbId;
  r.device = request.device;
  r.bulkOut = request.bulkOut;
  r.bulkIn = request.bulkIn;
  return r;
}

// Only the CBW stage is flagged, so the answer claims neither data nor a CSW.
std::vector<uint8_t> StallAnswer(const QUORVANE_USB_BOT_REQUEST& request) {
  auto r = HeadFor(request);
  r.flags = kBotRespCbw;
  r.cbwNtStatus = kStatusUnsuccessful;
  r.cbwUsbdStatus = kUrbStall;
  return Pack(r, {});
}

// The CBW tag is not compared: a read-ahead carries the engine's own tag and could never match the
// guest's.
bool SameRead(const QuorvaneUsbBotCommand& a, const QuorvaneUsbBotCommand& b) {
  return a.kind == 1 && b.kind == 1 && a.opcode == b.opcode && a.lun == b.lun && a.lba == b.lba &&
         a.blocks == b.blocks && a.dataLength == b.dataLength;
}

// The address is left out on purpose, so that successive reads of one size can be recognised as a
// run.
bool SameShape(const QuorvaneUsbBotCommand& a, const QuorvaneUsbBotCommand& b) {
  return a.opcode == b.opcode && a.lun == b.lun && a.blocks == b.blocks &&
         a.dataLength == b.dataLength;
}

} // namespace

// Prefetch needs both bits of the mask: modes 5 and 7 allow it, while 1 or 4 still give an engine
// that answers requests but never reads ahead.
QuorvaneUsbBotEngine::QuorvaneUsbBotEngine(const QuorvaneUsbBotInterface& interface, uint32_t mode,
                                           BotEngineHooks hooks)
    : interface_(interface), prefetchAllowed_((mode & 5) == 5), hooks_(std::move(hooks)) {}

// Reports only that the 31-byte CBW was accepted; the data and CSW already travelled with the
// forwarded read-ahead.
std::vector<uint8_t> QuorvaneUsbBotEngine::Covered(const QUORVANE_USB_BOT_REQUEST& request) {
  auto r = HeadFor(request);
  r.flags = kBotRespCbw | kBotRespCovered;
  r.cbwActual = 31;
  return Pack(r, {});
}

// Builds a complete failed transaction without touching the device. Outgoing data is reported as
// fully taken, incoming data as zero bytes, and the flags follow which data stage the request has.
std::vector<uint8_t> QuorvaneUsbBotEngine::CheckCondition(const QUORVANE_USB_BOT_REQUEST& request) {
  auto r = HeadFor(request);
  r.flags = request.outLength ? 15 : request.inLength ? 7 : 5;
  r.cbwActual = 31;
  r.dataActual = request.outLength;
  r.cswActual = 13;
  // CSW layout: signature at 0, the CBW's tag at 4, residue at 8, status at 12. The residue is the
  // whole requested length because nothing was processed, and status 1 means the command failed.
  StoreLe32(r.csw, kCswSig);
  StoreLe32(r.csw + 4, LoadLe32(request.cbw + 4));
  StoreLe32(r.csw + 8, LoadLe32(request.cbw + 8));
  r.csw[12] = 1;
  return Pack(r, {});
}

void QuorvaneUsbBotEngine::StopLocked(const char* reason) {
  // Counted even when nothing is streaming: Pump compares this value across a transfer it runs
  // without stateLock_.
  ++stopCount_;
  if (!streaming_ && sent_.empty())
    return;
  if (!sent_.empty()) {
    // Only unused reads shrink the window, for example 16 to 8, 9 to 4 and 3 to 2; it does not
    // fall below 2.
    window_ = window_ >= 4 ? window_ / 2 : 2;
    stats_.wasted += uint32_t(sent_.size());
  }
  USB_LOG_TRACE("bot if=%u prefetch stopped: %s (%zu unused, window %u)",
                unsigned(interface_.interfaceNumber), reason, sent_.size(), window_);
  sent_.clear();
  outstandingBytes_ = 0;
  streaming_ = false;
}

// Consumes one matching read at any position in sent_, frees its share of the byte budget and
// widens the window by one, up to kMaxWindow. Callers check the epoch first.
bool QuorvaneUsbBotEngine::TakeSentLocked(const QuorvaneUsbBotCommand& cmd) {
  auto it = std::find_if(sent_.begin(), sent_.end(),
                         [&](const QuorvaneUsbBotCommand& s) { return SameRead(s, cmd); });
  if (it == sent_.end())
    return false;
  sent_.erase(it);
  outstandingBytes_ -= std::min(outstandingBytes_, cmd.dataLength);
  window_ = std::min(window_ + 1, kMaxWindow);
  ++stats_.used;
  return true;
}

// Starts a made-up failing transaction whose remaining stages OnPlainUrb answers. The taken
// argument is the outgoing data already accepted; dataDone starts true unless incoming data is
// expected, since only then is an empty data stage still due.
void QuorvaneUsbBotEngine::BeginOwedLocked(const uint8_t* cbw, uint32_t taken) {
  auto cmd = QuorvaneUsbBotClassify(cbw);
  owed_ = Owed{};
  owed_.active = true;
  owed_.lun = cmd.lun;
  std::memcpy(owed_.cbw, cbw, 31);
  owed_.dataLength = cmd.dataLength;
  owed_.dataIn = cmd.dataIn != 0;
  owed_.transferred = taken;
  owed_.dataDone = cmd.dataLength == 0 || !owed_.dataIn;
}

void QuorvaneUsbBotEngine::OnRequest(const uint8_t* packet, size_t size,
                                     const QUORVANE_USB_BOT_REQUEST& request,
                                     const uint8_t* outData) {
  uint64_t epoch = 0;
  // The epoch is an 8-byte trailer behind the outgoing data, so its offset moves with outLength
  // and the packet size must be checked before loading it.
  const size_t epochAt = kPacketHeaderSize + kBotRequestHeadSize + request.outLength;
  const bool hasEpoch =
      (request.flags & kBotEpoch) && prefetchAllowed_ && size >= epochAt + 8 && packet;
  if (hasEpoch)
    epoch = LoadLe64(packet + epochAt);
  const QuorvaneUsbBotCommand cmd = QuorvaneUsbBotClassify(request.cbw);

  // A notice gets no answer. It only marks a read-ahead as used, and only within the current
  // epoch, since sent_ describes reads made for that one.
  if (request.flags & kBotNotice) {
    if (!hasEpoch)
      return;
    {
      Platform::MutexLock state(stateLock_);
      if (haveEpoch_ && epoch == peerEpoch_)
        TakeSentLocked(cmd);
    }
    return;
  }

  {
    Platform::MutexLock state(stateLock_);
    if (hasEpoch) {
      if (!haveEpoch_ || epoch != peerEpoch_) {
        haveEpoch_ = true;
        peerEpoch_ = epoch;
        StopLocked("PRESENT moved to a new epoch");
      }
    } else {
      StopLocked("the peer did not ask for prefetch");
    }
    // Kinds 1 and 2 may run beside a stream. A FUA read must come from the medium, so data read
    // earlier cannot serve it.
    if (cmd.kind != 1 && cmd.kind != 2)
      StopLocked("a command outside the safe list");
    else if (cmd.kind == 1 && cmd.fua)
      StopLocked("a FUA read");
    std::vector<uint8_t> covered;
    if (CoveredAtOnceLocked(state, cmd, hasEpoch, request, covered)) {
      // Released first so that the send does not run under stateLock_.
      state.Unlock();
      if (hooks_.send)
        hooks_.send(covered);
      return;
    }
    // Raised in the same hold of stateLock_ as the failed lookup, so Pump starts no further read
    // and this request gets ioLock_ after at most the transfer in progress.
    ++waiting_;
  }

  Platform::MutexLock io(ioLock_);
  std::vector<uint8_t> answer;
  bool answered = false, recover = false;
  {
    Platform::MutexLock state(stateLock_);
    --waiting_;
    if (owed_.active) {
      // The guest left the transaction the engine made up: stall it and recover the device.
      senseOwed_[owed_.lun] = true;
      owed_.active = false;
      answer = StallAnswer(request);
      answered = recover = true;
    } else if (senseOwed_[cmd.lun] && cmd.opcode != 0x12) {
      // INQUIRY (0x12) leaves the debt standing; any other command settles it, either by reaching
      // the device or by being failed here.
      senseOwed_[cmd.lun] = false;
      if (cmd.opcode == 0x03 || cmd.kind == 0) {
        // REQUEST SENSE runs on the device and returns the pending sense.
      } else if (request.flags & kBotCswStage) {
        answer = CheckCondition(request);
        answered = true;
        ++stats_.forcedChecks;
      } else {
        // The request does not include the status stage, so only the CBW and data stages are
        // answered; the failing CSW is left for OnPlainUrb to deliver.
        auto r = HeadFor(request);
        r.flags = kBotRespCbw | kBotRespData | kBotRespDataOut;
        r.cbwActual = 31;
        r.dataActual = request.outLength;
        answer = Pack(r, {});
        answered = true;
        BeginOwedLocked(request.cbw, request.outLength);
        ++stats_.forcedChecks;
      }
    }
    // Looked up again because the owed state may have changed while this request queued for
    // ioLock_.
    if (!answered && cmd.kind == 1 && hasEpoch && !cmd.fua && TakeSentLocked(cmd)) {
      ++stats_.covered;
      last_ = cmd;
      lastValid_ = true;
      answer = Covered(request);
      answered = true;
    }
  }
  // Runs after stateLock_ is released but still under ioLock_, and before the stall is sent, so
  // the guest hears of the failure once the reset call has returned.
  if (recover && hooks_.transport.reset)
    hooks_.transport.reset();
  if (!answered) {
    answer = QuorvaneUsbBotExecute(request, outData, hooks_.transport);
    Platform::MutexLock state(stateLock_);
    LearnLocked(request, cmd, answer, hasEpoch);
  }
  if (hooks_.send)
    hooks_.send(answer);
}

bool QuorvaneUsbBotEngine::CoveredAtOnceLocked(Platform::MutexLock& state,
                                               const QuorvaneUsbBotCommand& cmd, bool hasEpoch,
                                               const QUORVANE_USB_BOT_REQUEST& request,
                                               std::vector<uint8_t>& answer) {
  // Anything owed is answered in order, under ioLock_.
  auto plain = [&]() QV_REQUIRES(stateLock_) {
    return cmd.kind == 1 && hasEpoch && !cmd.fua && !owed_.active && !senseOwed_[cmd.lun];
  };
  // Tested before and after the wait, since waiting releases stateLock_ and another thread may
  // create a debt meanwhile.
  if (!plain())
    return false;
  // Ends when the loop is idle or has moved to another read. Either outcome of the awaited read
  // wakes it, so the lookup below decides whether the data really went out.
  sentChanged_.Wait(
      state, [&]() QV_REQUIRES(stateLock_) { return !reading_ || !SameRead(readingCmd_, cmd); });
  if (!plain() || !TakeSentLocked(cmd))
    return false;
  ++stats_.covered;
  last_ = cmd;
  lastValid_ = true;
  answer = Covered(request);
  return true;
}

// Must run once for each read that set reading_, kept or not; otherwise a request for the same
// blocks would wait forever in CoveredAtOnceLocked.
void QuorvaneUsbBotEngine::SettleReadLocked(const QuorvaneUsbBotCommand& cmd, bool keep) {
  if (keep) {
    sent_.push_back(cmd);
    outstandingBytes_ += cmd.dataLength;
    ++stats_.issued;
  }
  reading_ = false;
  sentChanged_.NotifyAll();
}

// Takes what a device answer teaches: capacity from READ CAPACITY, sequence from reads. A failure
// ends the stream and forgets the run, so two fresh sequential reads are needed to start again.
void QuorvaneUsbBotEngine::LearnLocked(const QUORVANE_USB_BOT_REQUEST& request,
                                       const QuorvaneUsbBotCommand& cmd,
                                       const std::vector<uint8_t>& answer, bool hadEpoch) {
  QUORVANE_USB_BOT_RESPONSE r;
  const uint8_t* in = nullptr;
  size_t inSize = 0;
  auto fail = [&](const char* reason) QV_REQUIRES(stateLock_) {
    StopLocked(reason);
    lastValid_ = false;
    run_ = 0;
  };
  if (!QuorvaneUsbBotParseResponse(answer.data(), answer.size(), r, nullptr, &in, &inSize))
    return fail("a guest command did not pass");
  // A nonzero CSW status also drops the LUN's capacity, which blocks read-ahead there until the
  // guest asks for it again.
  if (!QuorvaneUsbBotClean(r, request.cbw)) {
    if ((r.flags & kBotRespCsw) && r.csw[12] != 0)
      capacity_.erase(cmd.lun);
    return fail("a guest command did not pass");
  }
  // READ CAPACITY(10) returns a big-endian last LBA and block size. A last LBA of 0xFFFFFFFF means
  // the disk is too large for this form, so only the 16-byte variant below can supply it.
  if (cmd.opcode == 0x25 && inSize >= 8) {
    uint32_t lastLba = WireFormat::LoadBe32(in), blockSize = WireFormat::LoadBe32(in + 4);
    if (lastLba != 0xFFFFFFFF && blockSize != 0)
      capacity_[cmd.lun] = {lastLba, blockSize};
  } else if (cmd.opcode == 0x9E && cmd.kind == 2 && inSize >= 12) {
    uint32_t blockSize = WireFormat::LoadBe32(in + 8);
    if (blockSize != 0)
      capacity_[cmd.lun] = {WireFormat::LoadBe64(in), blockSize};
  }
  if (cmd.kind != 1)
    return;
  if (!hadEpoch || cmd.fua || r.dataActual != cmd.dataLength || LoadLe32(r.csw + 8) != 0)
    return fail("a read prefetch cannot follow");
  // With 8-block reads at LBA 100 and then 108, 100 + 8 equals 108 and run_ becomes 2; a jump to
  // 120 would restart it at 1.
  if (lastValid_ && SameShape(last_, cmd) && last_.lba + last_.blocks == cmd.lba)
    ++run_;
  else
    run_ = 1;
  last_ = cmd;
  lastValid_ = true;
  if (streaming_) {
    if (SameShape(stream_, cmd) && cmd.lba == nextLba_) {
      // The guest read past the read-ahead itself: follow it.
      nextLba_ = cmd.lba + cmd.blocks;
      // Every entry lies before the old nextLba_, so the guest is past them. They are dropped
      // without StopLocked, which keeps the stream and the window.
      sent_.clear();
      outstandingBytes_ = 0;
      return;
    }
    // Falls through on purpose: the same read may already complete a new run and start another
    // stream below.
    StopLocked("the guest left the stream");
  }
  auto cap = capacity_.find(cmd.lun);
  // The length must match whole blocks, such as 8 blocks of 512 bytes for 4096, because the saved
  // CBW is reused with only its tag and LBA changed.
  if (run_ >= 2 && cap != capacity_.end() && cmd.dataLength <= kMaxUrbLength &&
      uint64_t(cmd.dataLength) == uint64_t(cap->second.blockSize) * cmd.blocks) {
    streaming_ = true;
    streamDevice_ = request.device;
    stream_ = cmd;
    std::memcpy(streamCbw_, request.cbw, 31);
    nextLba_ = cmd.lba + cmd.blocks;
    USB_LOG_TRACE("bot if=%u prefetch from lba %llu, %u block(s) a command, window %u",
                  unsigned(interface_.interfaceNumber), (unsigned long long)nextLba_, cmd.blocks,
                  window_);
  }
}

// Chooses the next read and claims it by advancing nextLba_. A false return changes nothing, so
// Pump can simply try again after a later request.
bool QuorvaneUsbBotEngine::NextPrefetchLocked(QUORVANE_USB_BOT_REQUEST& request,
                                              QuorvaneUsbBotCommand& cmd) {
  if (!streaming_ || !haveEpoch_ || waiting_ != 0)
    return false;
  if (hooks_.stopping && hooks_.stopping())
    return false;
  if (sent_.size() > 15 || sent_.size() >= window_)
    return false;
  // Bounds memory apart from the window: with 131072-byte reads eight fit into
  // kMaxOutstandingBytes and a ninth is refused.
  if (uint64_t(stream_.dataLength) + outstandingBytes_ > kMaxOutstandingBytes)
    return false;
  // Another command would make the device discard the sense data the guest has yet to fetch.
  if (senseOwed_[stream_.lun])
    return false;
  auto cap = capacity_.find(stream_.lun);
  // The last block must exist: with lastLba 999, eight blocks from 992 end at 999 and pass, while
  // from 993 they would end at 1000.
  if (cap == capacity_.end() || nextLba_ + stream_.blocks - 1 > cap->second.lastLba)
    return false;
  // Opcodes other than READ(16), 0x88, get a four-byte LBA here, so a read reaching past 2^32
  // blocks would wrap to the start of the disk.
  if (stream_.opcode != 0x88 && nextLba_ + stream_.blocks > 0x100000000ull)
    return false;
  request = QUORVANE_USB_BOT_REQUEST{};
  request.device = streamDevice_;
  request.bulkOut = interface_.bulkOut;
  request.bulkIn = interface_.bulkIn;
  request.flags = kBotCswStage;
  request.inLength = stream_.dataLength;
  std::memcpy(request.cbw, streamCbw_, 31);
  StoreLe32(request.cbw + 4, nextTag_++);
  // The CDB starts at CBW byte 15 and its LBA at CDB byte 2, big-endian: 0x00012345 is written as
  // 00 01 23 45 into CBW bytes 17 to 20.
  uint8_t* cdb = request.cbw + 15;
  if (stream_.opcode == 0x88) {
    for (int i = 0; i < 8; ++i)
      cdb[2 + i] = uint8_t(nextLba_ >> (56 - 8 * i));
  } else {
    for (int i = 0; i < 4; ++i)
      cdb[2 + i] = uint8_t(nextLba_ >> (24 - 8 * i));
  }
  // Classified from the patched CBW, so the record carries the new LBA in the same form a guest's
  // read will have in SameRead.
  cmd = QuorvaneUsbBotClassify(request.cbw);
  nextLba_ += stream_.blocks;
  return true;
}

void QuorvaneUsbBotEngine::Pump() {
  {
    // One thread pumps at a time; others return at once, as the running loop picks up the current
    // state on its next pass.
    Platform::MutexLock state(stateLock_);
    if (pumping_ || !prefetchAllowed_)
      return;
    pumping_ = true;
  }
  for (;;) {
    // Taken anew on each pass, which lets a waiting guest request in between two reads.
    Platform::MutexLock io(ioLock_);
    QUORVANE_USB_BOT_REQUEST request;
    QuorvaneUsbBotCommand cmd;
    uint64_t issueEpoch = 0;
    uint32_t issueCount = 0;
    {
      Platform::MutexLock state(stateLock_);
      if (!NextPrefetchLocked(request, cmd)) {
        // Cleared under the same hold that found no work, so a later call is not turned away by a
        // loop that is ending.
        pumping_ = false;
        return;
      }
      // The epoch and stop count are captured before stateLock_ is released, since a guest request
      // may change both during the transfer.
      issueEpoch = peerEpoch_;
      issueCount = stopCount_;
      reading_ = true;
      readingCmd_ = cmd;
    }
    auto answer = QuorvaneUsbBotExecute(request, nullptr, hooks_.transport);
    QUORVANE_USB_BOT_RESPONSE r;
    const uint8_t* in = nullptr;
    size_t inSize = 0;
    const bool parsed =
        QuorvaneUsbBotParseResponse(answer.data(), answer.size(), r, nullptr, &in, &inSize);
    const bool good = parsed && QuorvaneUsbBotClean(r, request.cbw) &&
                      r.dataActual == cmd.dataLength && inSize >= cmd.dataLength;
    bool current = false;
    {
      Platform::MutexLock state(stateLock_);
      // Compared before the StopLocked below, which would otherwise make a failed read look stale
      // and keep it from being forwarded.
      current = stopCount_ == issueCount;
      if (!good) {
        // Only a full CSW with the right signature is believed. Status 1 leaves sense data to
        // fetch; any nonzero status makes the capacity doubtful.
        if (parsed && (r.flags & kBotRespCsw) && r.cswActual == 13 && LoadLe32(r.csw) == kCswSig) {
          if (r.csw[12] == 1)
            senseOwed_[cmd.lun] = true;
          if (r.csw[12] != 0)
            capacity_.erase(cmd.lun);
        }
        StopLocked("a prefetch did not pass");
      }
      // Reads that failed or went stale are settled here; a good, current one waits until its data
      // has been sent, so the covered answer cannot overtake it.
      if (!(good && current))
        SettleReadLocked(cmd, false);
    }
    if (parsed && current) {
      // Forwarded good or not, so the far side sees a broken stream and drops what it kept.
      // One buffer of the final size: the read-ahead's data is copied once.
      std::vector<uint8_t> forward;
      forward.reserve(answer.size() + kBotPrefetchTailSize);
      forward.assign(answer.begin(), answer.begin() + kBotResponseHeadSize);
      // The head is patched in place, then the tail goes between head and data: the issuing epoch
      // in 8 bytes, followed by the CBW that names the blocks read.
      StoreLe64(forward.data(), 0);
      StoreLe16(forward.data() + 14, uint16_t(r.flags | kBotRespPrefetchTail));
      uint8_t tail[kBotPrefetchTailSize] = {};
      StoreLe64(tail, issueEpoch);
      std::memcpy(tail + 8, request.cbw, 31);
      forward.insert(forward.end(), tail, tail + sizeof tail);
      forward.insert(forward.end(), answer.begin() + kBotResponseHeadSize, answer.end());
      const bool sentOk = hooks_.send && hooks_.send(forward);
      Platform::MutexLock state(stateLock_);
      if (!sentOk) {
        StopLocked("the link is down");
        if (good)
          SettleReadLocked(cmd, false);
        pumping_ = false;
        return;
      }
      // A stop while the data went out leaves that read unused at the far side, uncounted here.
      if (good)
        SettleReadLocked(cmd, stopCount_ == issueCount);
    }
  }
}

// Type 0 is a control transfer, judged by its setup packet; other types are judged by endpoint
// alone.
bool QuorvaneUsbBotEngine::Relevant(uint8_t type, uint8_t endpoint, const uint8_t* setup) const {
  if (type != 0)
    return endpoint == interface_.bulkIn || endpoint == interface_.bulkOut;
  if (!setup)
    return false;
  const uint8_t requestType = setup[0], bRequest = setup[1];
  const uint16_t wValue = LoadLe16(setup + 2);
  const uint8_t index = setup[4];
  // CLEAR_FEATURE(ENDPOINT_HALT) on one of this interface's bulk endpoints; the next test is the
  // Bulk-Only Mass Storage Reset.
  if (requestType == 0x02 && bRequest == 0x01 && wValue == 0)
    return index == interface_.bulkIn || index == interface_.bulkOut;
  if (requestType == 0x21 && bRequest == 0xFF)
    return index == interface_.interfaceNumber;
  // SET_CONFIGURATION and SET_INTERFACE count whichever interface they name.
  return (requestType == 0x00 && bRequest == 0x09) || (requestType == 0x01 && bRequest == 0x0B);
}

// Returns true when the output parameters hold the engine's own answer, and false when the URB was
// not answered here. Any relevant URB first ends the stream and the run, even if false follows.
bool QuorvaneUsbBotEngine::OnPlainUrb(uint8_t type, uint8_t endpoint, const uint8_t setup[8],
                                      const uint8_t* out, uint32_t outLength, uint32_t inLength,
                                      uint32_t& ntStatus, uint32_t& usbdStatus, uint32_t& actual,
                                      std::vector<uint8_t>& data) {
  if (!Relevant(type, endpoint, setup))
    return false;
  ntStatus = usbdStatus = actual = 0;
  data.clear();
  Platform::MutexLock io(ioLock_);
  Platform::MutexLock state(stateLock_);
  StopLocked("a URB outside batching");
  lastValid_ = false;
  run_ = 0;
  if (type == 0) {
    // A control request cuts the made-up transaction short, so the failure goes back to being
    // owed.
    if (owed_.active) {
      senseOwed_[owed_.lun] = true;
      owed_.active = false;
    }
    const uint8_t bRequest = setup[1];
    if (bRequest == 0x09 || bRequest == 0x0B)
      capacity_.clear();
    return false;
  }
  const bool isOut = endpoint == interface_.bulkOut && !(endpoint & 0x80);
  const bool isIn = endpoint == interface_.bulkIn;
  if (!owed_.active) {
    // A 31-byte bulk-out transfer is taken as a CBW. If its LUN owes a failure it is accepted here
    // without reaching the device, except REQUEST SENSE, which clears the debt and goes through.
    if (isOut && outLength == 31 && out) {
      auto cmd = QuorvaneUsbBotClassify(out);
      if (cmd.kind != 0 && senseOwed_[cmd.lun] && cmd.opcode != 0x12) {
        senseOwed_[cmd.lun] = false;
        if (cmd.opcode != 0x03) {
          BeginOwedLocked(out, 0);
          ++stats_.forcedChecks;
          actual = 31;
          return true;
        }
      }
    }
    return false;
  }
  if (isOut && !owed_.dataIn && owed_.dataLength > owed_.transferred) {
    // Data may arrive in pieces: of 4096 bytes owed, a 1024-byte URB leaves 3072 for the following
    // ones.
    uint32_t n = std::min(owed_.dataLength - owed_.transferred, outLength);
    owed_.transferred += n;
    actual = n;
    return true;
  }
  // The first bulk-in succeeds with zero bytes as an empty data stage; the next one collects the
  // CSW.
  if (isIn && !owed_.dataDone) {
    owed_.dataDone = true;
    return true;
  }
  // Outgoing data must be complete before the failing CSW is handed out. The debt is not restored
  // afterwards, so the guest's REQUEST SENSE reaches the device.
  if (isIn && inLength >= 13 && (owed_.dataIn || owed_.transferred == owed_.dataLength)) {
    data.assign(13, 0);
    StoreLe32(data.data(), kCswSig);
    StoreLe32(data.data() + 4, LoadLe32(owed_.cbw + 4));
    StoreLe32(data.data() + 8, owed_.dataLength);
    data[12] = 1;
    actual = 13;
    owed_.active = false;
    return true;
  }
  // Anything out of step, such as a bulk-in shorter than the 13-byte CSW, ends in a stall and a
  // reset, with the failure owed again. stateLock_ is dropped before the reset while ioLock_ stays
  // held.
  senseOwed_[owed_.lun] = true;
  owed_.active = false;
  state.Unlock();
  if (hooks_.transport.reset)
    hooks_.transport.reset();
  ntStatus = kStatusUnsuccessful;
  usbdStatus = kUrbStall;
  return true;
}

QuorvaneUsbBotEngine::Stats QuorvaneUsbBotEngine::Snapshot() {
  Platform::MutexLock state(stateLock_);
  // The window and streaming members of stats_ are not maintained while running, so they are
  // filled from the live fields here.
  Stats s = stats_;
  s.window = window_;
  s.streaming = streaming_;
  return s;
}

std::unique_ptr<IBotEngine> MakeBotEngine(const QuorvaneUsbBotInterface& interface, uint32_t mode,
                                          BotEngineHooks hooks) {
  if (mode == 0)
    return nullptr;
  return std::make_unique<QuorvaneUsbBotEngine>(interface, mode, std::move(hooks));
}

} // namespace Quorvane::Usb
