#pragma once
// Mass-storage batching records (packet types 16 and 17), command classification, and the
// execution of one bulk-only transaction and of medium loading on a device interface.

#include "usbserver/DescriptorHelpers.h"
#include "wireformat/UsbPackets.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace Quorvane::Usb {

inline constexpr size_t kBotRequestHeadSize = 60;
inline constexpr size_t kBotResponseHeadSize = 68;
inline constexpr size_t kBotPrefetchTailSize = 40;

enum BotRequestFlags : uint16_t { kBotCswStage = 1, kBotEpoch = 2, kBotNotice = 4 };
enum BotResponseFlags : uint16_t {
  kBotRespCbw = 1,
  kBotRespData = 2,
  kBotRespCsw = 4,
  kBotRespDataOut = 8,
  kBotRespPrefetchTail = 16,
  kBotRespCovered = 32,
};

uint32_t QuorvaneUsbBotBatchMode();
uint8_t QuorvaneUsbBotArrivalFlags();

struct QuorvaneUsbBotCommand {
  uint32_t kind = 0;
  uint8_t opcode = 0;
  uint8_t lun = 0;
  uint32_t tag = 0;
  uint32_t dataLength = 0;
  uint8_t dataIn = 0;
  uint8_t fua = 0;
  uint64_t lba = 0;
  uint32_t blocks = 0;
};
QuorvaneUsbBotCommand QuorvaneUsbBotClassify(const uint8_t* cbw);

// Parsed type-16 packet: header first, as it sits in memory.
struct QUORVANE_USB_BOT_REQUEST {
  QUORVANE_USB_PACKET_HEADER header;
  uint64_t urbId = 0;
  uint32_t device = 0;
  uint8_t bulkOut = 0;
  uint8_t bulkIn = 0;
  uint16_t flags = 0;
  uint32_t inLength = 0;
  uint32_t outLength = 0;
  uint32_t timeoutMs = 0;
  uint8_t cbw[31] = {};
};

struct QUORVANE_USB_BOT_RESPONSE {
  QUORVANE_USB_PACKET_HEADER header; // all zero when parsed from a payload
  uint64_t urbId = 0;
  uint32_t device = 0;
  uint8_t bulkOut = 0, bulkIn = 0;
  uint16_t flags = 0;
  uint32_t cbwNtStatus = 0, cbwUsbdStatus = 0, cbwActual = 0;
  uint32_t dataNtStatus = 0, dataUsbdStatus = 0, dataActual = 0;
  uint32_t cswNtStatus = 0, cswUsbdStatus = 0, cswActual = 0;
  uint8_t csw[13] = {};
};

struct QUORVANE_USB_BOT_PREFETCH_TAIL {
  uint64_t epoch = 0;
  uint8_t cbw[31] = {};
};

// packet: header and payload as received; outData points into it when outLength > 0.
bool QuorvaneUsbBotParseRequest(const uint8_t* packet, size_t size, QUORVANE_USB_BOT_REQUEST& out,
                                const uint8_t** outData);
bool QuorvaneUsbBotRequestEpoch(const uint8_t* packet, size_t size,
                                const QUORVANE_USB_BOT_REQUEST& request, uint64_t& epoch);
bool QuorvaneUsbBotParseResponse(const uint8_t* payload, size_t size,
                                 QUORVANE_USB_BOT_RESPONSE& out,
                                 QUORVANE_USB_BOT_PREFETCH_TAIL* tail, const uint8_t** inData,
                                 size_t* inSize);
std::vector<uint8_t> QuorvaneUsbBotRefuse(const QUORVANE_USB_BOT_REQUEST& request,
                                          uint32_t ntStatus);
std::vector<uint8_t> Pack(const QUORVANE_USB_BOT_RESPONSE& response,
                          const std::vector<uint8_t>& inData);
bool QuorvaneUsbBotClean(const QUORVANE_USB_BOT_RESPONSE& response, const uint8_t cbw[31]);

// The three operations through which mass-storage code reaches one interface of a device.
struct QuorvaneUsbBotTransport {
  std::function<void(uint8_t endpoint, const uint8_t* out, uint32_t outLength, uint32_t inLength,
                     uint32_t timeoutMs, uint32_t& ntStatus, uint32_t& usbdStatus, uint32_t& actual,
                     std::vector<uint8_t>& inData)>
      transfer;
  std::function<bool(uint8_t endpoint)> clearHalt;
  std::function<bool()> reset;
};

std::vector<uint8_t> QuorvaneUsbBotExecute(const QUORVANE_USB_BOT_REQUEST& request,
                                           const uint8_t* outData,
                                           const QuorvaneUsbBotTransport& transport);
void QuorvaneUsbBotMaxLunSetup(uint8_t interfaceNumber, uint8_t setup[8]);

struct QuorvaneUsbBotLoadResult {
  uint32_t luns = 0;
  uint32_t ready = 0;
  uint32_t refused = 0;
};
// sleepMs pauses between NOT READY retries; tests pass one that does not sleep.
QuorvaneUsbBotLoadResult
QuorvaneUsbBotLoadMedium(const QuorvaneUsbBotInterface& interface, uint8_t highestLun,
                         const QuorvaneUsbBotTransport& transport, uint32_t timeoutMs,
                         const std::function<void(uint32_t)>& sleepMs = {});

// Builds a 31-byte CBW (used by medium loading and by tests).
std::vector<uint8_t> BuildCbw(uint32_t tag, uint32_t dataLength, uint8_t flags, uint8_t lun,
                              const std::vector<uint8_t>& cdb);

} // namespace Quorvane::Usb
