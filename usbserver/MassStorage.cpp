/*
 * Carries mass storage commands in the USB Bulk-Only form: a 31-byte command block (CBW), an
 * optional data stage and a 13-byte status (CSW). Requests are decoded from packets, the stages
 * run through a transport the caller supplies, and the outcome of all stages is packed into one
 * response. The medium loader builds its own commands and goes through the same executor and
 * response parser. Nothing is remembered between calls, so tags, timeouts and epochs travel with
 * the request or belong to the caller.
 */
#include "usbserver/MassStorage.h"
#include "wireformat/ByteOrder.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace Quorvane::Usb {
namespace {

constexpr uint32_t kCbwSignature = 0x43425355; // "USBC"
constexpr uint32_t kCswSignature = 0x53425355; // "USBS"
constexpr uint32_t kLoadTagBase = 0x4C4F0000;

} // namespace

uint32_t QuorvaneUsbBotBatchMode() {
  // Three mode bits come out of this. Text that does not start with a number counts as unset and
  // gives 7. Base 0 takes decimal, hex and octal, and higher bits are cut off, so "0x5" gives 5
  // and "8" gives 0.
  const char* v = std::getenv("QUORVANE_USB_BOT_BATCH");
  if (!v || !*v)
    return 7;
  std::string cut(v, strnlen(v, 15));
  char* end = nullptr;
  unsigned long n = std::strtoul(cut.c_str(), &end, 0);
  if (end == cut.c_str())
    return 7;
  return uint32_t(n & 7);
}

uint8_t QuorvaneUsbBotArrivalFlags() {
  uint32_t mode = QuorvaneUsbBotBatchMode();
  uint8_t flags = mode != 0 ? 2 : 0;
  // The second flag needs both mode bits: mode 5 gives flags 6, while mode 4 alone gives 2.
  if ((mode & 1) && (mode & 4))
    flags |= 4;
  return flags;
}

// Sorts a command block by what it asks for. Kind 1 is a read with a usable block range, kind 2 a
// harmless query such as INQUIRY or READ CAPACITY, and kind 3 everything else, writes included. A
// null block or a wrong signature returns the default command with nothing decoded.
QuorvaneUsbBotCommand QuorvaneUsbBotClassify(const uint8_t* cbw) {
  QuorvaneUsbBotCommand c;
  if (!cbw || LoadLe32(cbw) != kCbwSignature)
    return c;
  const uint8_t* cdb = cbw + 15;
  uint8_t cdbLength = cbw[14] & 0x1F;
  c.opcode = cdb[0];
  c.lun = cbw[13] & 0x0F;
  c.tag = LoadLe32(cbw + 4);
  c.dataLength = LoadLe32(cbw + 8);
  c.dataIn = (cbw[12] & 0x80) ? 1 : 0;
  c.kind = 3;
  switch (c.opcode) {
  case 0x00:
  case 0x03:
  case 0x12:
  case 0x1A:
  case 0x23:
  case 0x25:
  case 0x5A:
    c.kind = 2;
    return c;
  case 0x9E:
    // Opcode 0x9E is shared by several commands, and the low five bits of the next byte select
    // one. 0x10 is READ CAPACITY(16); the others stay kind 3.
    if ((cdb[1] & 0x1F) == 0x10)
      c.kind = 2;
    return c;
  default:
    break;
  }
  bool decoded = false;
  // Each read form is decoded only if the block declares enough command bytes to hold its fields.
  // Those fields are big-endian, unlike the little-endian CBW around them.
  if (c.opcode == 0x28 && cdbLength >= 10) {
    c.lba = WireFormat::LoadBe32(cdb + 2);
    c.blocks = WireFormat::LoadBe16(cdb + 7);
    decoded = true;
  } else if (c.opcode == 0xA8 && cdbLength >= 12) {
    c.lba = WireFormat::LoadBe32(cdb + 2);
    c.blocks = WireFormat::LoadBe32(cdb + 6);
    decoded = true;
  } else if (c.opcode == 0x88 && cdbLength >= 16) {
    c.lba = WireFormat::LoadBe64(cdb + 2);
    c.blocks = WireFormat::LoadBe32(cdb + 10);
    decoded = true;
  }
  // A read that moves no data or points the wrong way stays kind 3, though its lba and blocks
  // remain filled in.
  if (decoded && c.dataIn == 1 && c.dataLength != 0 && c.blocks != 0) {
    c.kind = 1;
    c.fua = (cdb[1] >> 3) & 1;
  }
  return c;
}

bool QuorvaneUsbBotParseRequest(const uint8_t* packet, size_t size, QUORVANE_USB_BOT_REQUEST& r,
                                const uint8_t** outData) {
  if (!packet || size < kPacketHeaderSize + kBotRequestHeadSize)
    return false;
  const uint8_t* p = packet + kPacketHeaderSize;
  // Decoded into a local copy, so r and outData are left alone when any check fails.
  QUORVANE_USB_BOT_REQUEST parsed;
  parsed.header.magic = LoadLe32(packet);
  parsed.header.type = LoadLe16(packet + 4);
  parsed.header.reserved = LoadLe16(packet + 6);
  parsed.header.length = LoadLe32(packet + 8);
  parsed.urbId = LoadLe64(p);
  parsed.device = LoadLe32(p + 8);
  parsed.bulkOut = p[12];
  parsed.bulkIn = p[13];
  parsed.flags = LoadLe16(p + 14);
  parsed.inLength = LoadLe32(p + 16);
  parsed.outLength = LoadLe32(p + 20);
  parsed.timeoutMs = LoadLe32(p + 24);
  std::memcpy(parsed.cbw, p + 28, 31);
  if (parsed.inLength > kMaxUrbLength || parsed.outLength > kMaxUrbLength)
    return false;
  // A Bulk-Only command has at most one data stage, so it cannot carry data both ways.
  if (parsed.inLength > 0 && parsed.outLength > 0)
    return false;
  // The announced out data must really have arrived. Extra bytes are accepted, because an epoch
  // can follow the data.
  if (kPacketHeaderSize + kBotRequestHeadSize + size_t(parsed.outLength) > size)
    return false;
  if (LoadLe32(parsed.cbw) != kCbwSignature)
    return false;
  if ((parsed.bulkOut & 0x80) || !(parsed.bulkIn & 0x80))
    return false;
  r = parsed;
  // The pointer leads into the packet and is valid only as long as the packet's memory.
  if (outData)
    *outData = parsed.outLength > 0 ? p + kBotRequestHeadSize : nullptr;
  return true;
}

bool QuorvaneUsbBotRequestEpoch(const uint8_t* packet, size_t size,
                                const QUORVANE_USB_BOT_REQUEST& request, uint64_t& epoch) {
  if (!(request.flags & kBotEpoch))
    return false;
  // The epoch sits right behind the out data: with outLength 512 it starts 512 bytes after the
  // request head, and with no out data directly after the head.
  size_t at = kPacketHeaderSize + kBotRequestHeadSize + size_t(request.outLength);
  if (!packet || at + 8 > size)
    return false;
  epoch = LoadLe64(packet + at);
  return true;
}

bool QuorvaneUsbBotParseResponse(const uint8_t* payload, size_t size, QUORVANE_USB_BOT_RESPONSE& r,
                                 QUORVANE_USB_BOT_PREFETCH_TAIL* tail, const uint8_t** inData,
                                 size_t* inSize) {
  if (!payload || size < kBotResponseHeadSize)
    return false;
  uint16_t flags = LoadLe16(payload + 14);
  // Checked before r is written, so a response that fails on size leaves the caller's struct as it
  // was.
  if ((flags & kBotRespPrefetchTail) && size < kBotResponseHeadSize + kBotPrefetchTailSize)
    return false;
  r = QUORVANE_USB_BOT_RESPONSE{};
  r.urbId = LoadLe64(payload);
  r.device = LoadLe32(payload + 8);
  r.bulkOut = payload[12];
  r.bulkIn = payload[13];
  r.flags = flags;
  // The order of this table is the wire order: nine words at offsets 16, 20 and so on to 48, which
  // puts the CSW at 52. Pack lists the same fields in the same order, and the two must change
  // together.
  uint32_t* fields[] = {&r.cbwNtStatus,  &r.cbwUsbdStatus,  &r.cbwActual,
                        &r.dataNtStatus, &r.dataUsbdStatus, &r.dataActual,
                        &r.cswNtStatus,  &r.cswUsbdStatus,  &r.cswActual};
  for (int i = 0; i < 9; ++i)
    *fields[i] = LoadLe32(payload + 16 + 4 * i);
  std::memcpy(r.csw, payload + 52, 13);
  size_t at = kBotResponseHeadSize;
  if (flags & kBotRespPrefetchTail) {
    if (tail) {
      tail->epoch = LoadLe64(payload + at);
      std::memcpy(tail->cbw, payload + at + 8, 31);
    }
    // The tail is skipped even when the caller passes no place for it; otherwise its bytes would
    // be taken for in data.
    at += kBotPrefetchTailSize;
  }
  if (inData)
    *inData = payload + at;
  if (inSize)
    *inSize = size - at;
  return true;
}

// Writes the layout that QuorvaneUsbBotParseResponse reads, but no prefetch tail of its own. If
// r.flags announces one, inData has to begin with it.
std::vector<uint8_t> Pack(const QUORVANE_USB_BOT_RESPONSE& r, const std::vector<uint8_t>& inData) {
  std::vector<uint8_t> p(kBotResponseHeadSize, 0);
  StoreLe64(p.data(), r.urbId);
  StoreLe32(p.data() + 8, r.device);
  p[12] = r.bulkOut;
  p[13] = r.bulkIn;
  StoreLe16(p.data() + 14, r.flags);
  const uint32_t fields[] = {r.cbwNtStatus,  r.cbwUsbdStatus,  r.cbwActual,
                             r.dataNtStatus, r.dataUsbdStatus, r.dataActual,
                             r.cswNtStatus,  r.cswUsbdStatus,  r.cswActual};
  for (int i = 0; i < 9; ++i)
    StoreLe32(p.data() + 16 + 4 * i, fields[i]);
  std::memcpy(p.data() + 52, r.csw, 13);
  p.insert(p.end(), inData.begin(), inData.end());
  return p;
}

std::vector<uint8_t> QuorvaneUsbBotRefuse(const QUORVANE_USB_BOT_REQUEST& request,
                                          uint32_t ntStatus) {
  // Answers as if the command stage had failed with ntStatus. No data or CSW flag is set, which
  // tells the receiver that those stages never ran.
  QUORVANE_USB_BOT_RESPONSE r;
  r.urbId = request.urbId;
  r.device = request.device;
  r.bulkOut = request.bulkOut;
  r.bulkIn = request.bulkIn;
  r.flags = kBotRespCbw;
  r.cbwNtStatus = ntStatus;
  return Pack(r, {});
}

bool QuorvaneUsbBotClean(const QUORVANE_USB_BOT_RESPONSE& r, const uint8_t cbw[31]) {
  if (!(r.flags & kBotRespCbw) || r.cbwNtStatus != 0)
    return false;
  // A data stage is demanded only when the command block announces a length; a command without
  // data passes on its two other stages.
  if (LoadLe32(cbw + 8) != 0 && (!(r.flags & kBotRespData) || r.dataNtStatus != 0))
    return false;
  // The CSW must be complete and repeat the command's tag, so a status left over from another
  // command does not count as success.
  return (r.flags & kBotRespCsw) && r.cswNtStatus == 0 && r.cswActual == 13 &&
         LoadLe32(r.csw) == kCswSignature && LoadLe32(r.csw + 4) == LoadLe32(cbw + 4) &&
         r.csw[12] == 0;
}

namespace {

// Tells the failures that call for no device reset: the device is gone, or the transfer was
// cancelled.
bool NoResetAfter(uint32_t nt) {
  return nt == kStatusDeviceNotConnected || nt == kStatusCancelled;
}

void RunCswStage(QUORVANE_USB_BOT_RESPONSE& r, const QUORVANE_USB_BOT_REQUEST& req,
                 uint32_t timeout, const QuorvaneUsbBotTransport& t) {
  std::vector<uint8_t> csw;
  uint32_t nt = 0, usbd = 0, actual = 0;
  t.transfer(req.bulkIn, nullptr, 0, 13, timeout, nt, usbd, actual, csw);
  // A stall on the status read is cleared and the read tried once more, as Bulk-Only Transport
  // lays down. A second stall is cleared too and then leads to the reset below.
  if (nt != 0 && usbd == kUrbStall) {
    t.clearHalt(req.bulkIn);
    // Bytes from the first try must not count towards the second.
    csw.clear();
    t.transfer(req.bulkIn, nullptr, 0, 13, timeout, nt, usbd, actual, csw);
    if (nt != 0 && usbd == kUrbStall)
      t.clearHalt(req.bulkIn);
  }
  r.flags |= kBotRespCsw;
  r.cswNtStatus = nt;
  r.cswUsbdStatus = usbd;
  // The smallest of the reported count, the bytes delivered and 13 bounds the copy into r.csw.
  r.cswActual = std::min<uint32_t>({actual, uint32_t(csw.size()), 13});
  if (r.cswActual > 0)
    std::memcpy(r.csw, csw.data(), r.cswActual);
  if (nt == 0) {
    bool good = r.cswActual == 13 && LoadLe32(r.csw) == kCswSignature;
    // Status 1 only says that the command failed and needs no recovery. A status of 2 or more, a
    // wrong signature or a foreign tag means that host and device are out of step, which takes a
    // reset.
    if (!good || LoadLe32(r.csw + 4) != LoadLe32(req.cbw + 4) || r.csw[12] >= 2)
      t.reset();
  } else if (!NoResetAfter(nt)) {
    t.reset();
  }
}

} // namespace

// Runs the stages in order and reports how far they got through the flags: each stage adds its
// own, so a missing flag means a stage that was not run. outData is read only when the request has
// an outLength.
std::vector<uint8_t> QuorvaneUsbBotExecute(const QUORVANE_USB_BOT_REQUEST& req,
                                           const uint8_t* outData,
                                           const QuorvaneUsbBotTransport& t) {
  QUORVANE_USB_BOT_RESPONSE r;
  r.urbId = req.urbId;
  r.device = req.device;
  r.bulkOut = req.bulkOut;
  r.bulkIn = req.bulkIn;
  uint32_t timeout = req.timeoutMs ? req.timeoutMs : 30000;
  std::vector<uint8_t> ignored, inData;
  t.transfer(req.bulkOut, req.cbw, 31, 0, timeout, r.cbwNtStatus, r.cbwUsbdStatus, r.cbwActual,
             ignored);
  r.flags = kBotRespCbw;
  if (r.cbwNtStatus != 0) {
    // A stalled command block means the device rejected it, and a reset brings it back to
    // expecting a new one. Other failures here return without a reset.
    if (r.cbwUsbdStatus == kUrbStall)
      t.reset();
    return Pack(r, {});
  }
  if (req.inLength > 0 || req.outLength > 0) {
    bool in = req.inLength > 0;
    uint8_t ep = in ? req.bulkIn : req.bulkOut;
    t.transfer(ep, in ? nullptr : outData, in ? 0 : req.outLength, in ? req.inLength : 0, timeout,
               r.dataNtStatus, r.dataUsbdStatus, r.dataActual, inData);
    r.flags |= kBotRespData | (in ? 0 : kBotRespDataOut);
    if (in) {
      // Brings the count and the bytes to the smaller of the two: 512 reported with 500 delivered
      // becomes 500, and 512 delivered with 500 reported is cut to 500.
      if (inData.size() > r.dataActual)
        inData.resize(r.dataActual);
      if (inData.size() < r.dataActual)
        r.dataActual = uint32_t(inData.size());
    } else {
      inData.clear();
    }
    if (r.dataNtStatus != 0) {
      // A device may stall to end the data early and still owe its status, so after clearing the
      // halt the CSW stage goes ahead. After any other failure no status is read.
      if (r.dataUsbdStatus == kUrbStall) {
        t.clearHalt(ep);
      } else {
        if (!NoResetAfter(r.dataNtStatus))
          t.reset();
        return Pack(r, inData);
      }
    }
  }
  if (req.flags & kBotCswStage)
    RunCswStage(r, req, timeout, t);
  return Pack(r, inData);
}

void QuorvaneUsbBotMaxLunSetup(uint8_t interfaceNumber, uint8_t setup[8]) {
  // GET MAX LUN: a class request to the interface that reads one byte from the device. The index
  // field carries the interface number and the length field is 1.
  const uint8_t s[8] = {0xA1, 0xFE, 0, 0, interfaceNumber, 0, 1, 0};
  std::memcpy(setup, s, 8);
}

std::vector<uint8_t> BuildCbw(uint32_t tag, uint32_t dataLength, uint8_t flags, uint8_t lun,
                              const std::vector<uint8_t>& cdb) {
  std::vector<uint8_t> c(31, 0);
  StoreLe32(c.data(), kCbwSignature);
  StoreLe32(c.data() + 4, tag);
  StoreLe32(c.data() + 8, dataLength);
  c[12] = flags;
  c[13] = lun;
  // A command block has room for 16 command bytes. Longer input is cut and shorter input is padded
  // with the zeros already there.
  c[14] = uint8_t(std::min<size_t>(cdb.size(), 16));
  if (c[14] > 0)
    std::memcpy(c.data() + 15, cdb.data(), c[14]);
  return c;
}

namespace {

// Issues the loader's commands one at a time. It keeps references, so the interface and transport
// must outlive it.
struct Loader {
  const QuorvaneUsbBotInterface& interface;
  const QuorvaneUsbBotTransport& transport;
  uint32_t timeoutMs;
  uint32_t nextTag = kLoadTagBase;

  // Runs one CBW-with-CSW transaction; returns the CSW status or -1 when it did not answer.
  int Run(uint8_t lun, const std::vector<uint8_t>& cdb, uint32_t inLength,
          std::vector<uint8_t>* in = nullptr) {
    QUORVANE_USB_BOT_REQUEST req;
    req.bulkIn = interface.bulkIn;
    req.bulkOut = interface.bulkOut;
    req.flags = kBotCswStage;
    req.inLength = inLength;
    req.timeoutMs = timeoutMs;
    // A fresh tag for each command lets the check below tell this command's CSW from an earlier
    // one.
    uint32_t tag = nextTag++;
    auto cbw = BuildCbw(tag, inLength, inLength ? 0x80 : 0, lun, cdb);
    std::memcpy(req.cbw, cbw.data(), 31);
    auto payload = QuorvaneUsbBotExecute(req, nullptr, transport);
    QUORVANE_USB_BOT_RESPONSE r;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!QuorvaneUsbBotParseResponse(payload.data(), payload.size(), r, nullptr, &data, &size))
      return -1;
    // Kept apart from status 1: there the device did answer and its sense data can say why, while
    // -1 leaves nothing to ask about.
    if (!(r.flags & kBotRespCsw) || r.cswNtStatus != 0 || r.cswActual != 13 ||
        LoadLe32(r.csw) != kCswSignature || LoadLe32(r.csw + 4) != tag)
      return -1;
    if (in)
      in->assign(data, data + size);
    return r.csw[12];
  }

  // REQUEST SENSE: true with key/asc/ascq when it answered with status 0 and at least 14 bytes.
  bool Sense(uint8_t lun, uint8_t& key, uint8_t& asc, uint8_t& ascq) {
    std::vector<uint8_t> sense;
    // 18 bytes are requested, but 14 suffice because the last field used, ascq, is at offset 13.
    if (Run(lun, {0x03, 0, 0, 0, 18, 0}, 18, &sense) != 0 || sense.size() < 14)
      return false;
    key = sense[2] & 0x0F;
    asc = sense[12];
    ascq = sense[13];
    return true;
  }
};

} // namespace

QuorvaneUsbBotLoadResult QuorvaneUsbBotLoadMedium(const QuorvaneUsbBotInterface& interface,
                                                  uint8_t highestLun,
                                                  const QuorvaneUsbBotTransport& transport,
                                                  uint32_t timeoutMs,
                                                  const std::function<void(uint32_t)>& sleepMs) {
  Loader l{interface, transport, timeoutMs};
  QuorvaneUsbBotLoadResult result;
  // The argument is the highest unit number, not a count: 0 gives one unit, and anything above 15
  // gives 16.
  result.luns = std::min<uint32_t>(highestLun, 15) + 1;
  for (uint8_t lun = 0; lun < result.luns; ++lun) {
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      // START STOP UNIT with the start and load bits set asks the unit to load its medium and spin
      // up.
      int status = l.Run(lun, {0x1B, 0, 0, 0, 0x03, 0}, 0);
      if (status == 0) {
        started = true;
        break;
      }
      uint8_t key = 0, asc = 0, ascq = 0;
      // Sense key 6, unit attention, reports an event such as a reset or media change and not a
      // refusal, so the start is tried again, three times at most. Other answers end the attempts.
      if (status != 1 || !l.Sense(lun, key, asc, ascq) || key != 6)
        break;
    }
    if (!started)
      ++result.refused;
    // Readiness is polled even after a refused start, since the unit may be ready anyway; one unit
    // can therefore count as both refused and ready.
    for (int attempt = 0; attempt < 20; ++attempt) {
      int status = l.Run(lun, {0, 0, 0, 0, 0, 0}, 0);
      if (status == 0) {
        ++result.ready;
        break;
      }
      uint8_t key = 0, asc = 0, ascq = 0;
      if (status != 1 || !l.Sense(lun, key, asc, ascq))
        break;
      // A unit attention uses up one of the 20 attempts but needs no wait.
      if (key == 6)
        continue;
      // Not ready, but on its way there. This is the one case worth waiting for, and 20 rounds of
      // 100 ms limit the pauses to about two seconds per unit.
      if (key == 2 && asc == 0x04 && ascq == 0x01) {
        if (sleepMs)
          sleepMs(100);
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // Any other sense, such as no medium present, will not pass by waiting, so the next unit
      // gets its turn.
      break;
    }
  }
  return result;
}

} // namespace Quorvane::Usb
