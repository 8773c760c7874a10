#pragma once
// A flash drive speaking Bulk-Only Transport and SCSI over an image file, for FakeUsbDevice.
// Scripts: NOT READY (becoming ready) for the first N TEST UNIT READYs, one UNIT ATTENTION,
// a medium error at an LBA, a phase error on the next command, stalls of the next CBW, data or
// CSW stage, and an unplug in the middle of the Nth data transfer.

#include "platform/core/Mutex.h"
#include "usbserver/testing/FakeUsbBackend.h"
#include "usbserver/testing/PacedMedium.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quorvane::Usb::Testing {

class FakeBotDisk {
public:
  static constexpr uint32_t kBlockSize = 512;
  static constexpr uint8_t kBulkIn = 0x81;
  static constexpr uint8_t kBulkOut = 0x02;

  // The image is read and written in place; its size is rounded down to whole blocks.
  explicit FakeBotDisk(std::string imagePath);
  ~FakeBotDisk();

  // A device on the bus whose handler is this disk (the disk must outlive it).
  std::shared_ptr<FakeUsbDevice> MakeDevice(const std::string& id);

  struct Script {
    int notReadyCount = 0;
    bool unitAttention = false;
    int64_t mediumErrorLba = -1;
    bool phaseErrorNext = false;
    bool stallNextCbw = false;
    bool stallNextData = false;
    bool stallNextCsw = false;
    int unplugAtDataTransfer = 0; // 1-based; 0 never
    bool refuseStart = false;     // START STOP UNIT fails with ILLEGAL REQUEST
    uint8_t maxLun = 0;
    bool stallMaxLun = false;
    uint32_t mediaBytesPerMs = 0; // data-IN stages take this long (abortable); 0 at once
  };
  void SetScript(const Script& script);
  // Every data stage, in and out, then takes the medium's time (the medium must outlive the
  // disk's devices); none: data moves at once.
  void SetMedium(PacedMedium* medium);
  uint64_t Blocks() const { return blocks_; }
  int TestUnitReadyCount();
  int ResetCount();
  int StartStopCount();

private:
  uint32_t Handle(const UsbTransfer& t, const uint8_t* out, uint32_t outLength, uint32_t& actual,
                  std::vector<uint8_t>& in);
  uint32_t Control(const UsbTransfer& t, uint32_t& actual, std::vector<uint8_t>& in);
  uint32_t BulkOut(const uint8_t* out, uint32_t length, uint32_t& actual);
  uint32_t BulkIn(uint32_t length, uint32_t& actual, std::vector<uint8_t>& in);
  void Command(const uint8_t* cbw);
  void Fail(uint8_t key, uint8_t asc, uint8_t ascq);

  enum class Phase { kCbw, kDataIn, kDataOut, kCsw };
  Platform::Mutex mutex_; // leaf lock
  int fd_ = -1;
  uint64_t blocks_ = 0;
  Script script_;
  PacedMedium* medium_ = nullptr;
  Phase phase_ = Phase::kCbw;
  uint32_t tag_ = 0;
  uint32_t expected_ = 0;
  std::vector<uint8_t> dataIn_;
  size_t dataInOffset_ = 0;
  uint64_t writeLba_ = 0;
  uint32_t writeRemaining_ = 0;
  uint8_t status_ = 0;
  bool stallDataIn_ = false; // a data-IN command that failed before it had data
  uint8_t sense_[3] = {};
  int dataTransfers_ = 0;
  int turCount_ = 0, resetCount_ = 0, startStopCount_ = 0;
  std::weak_ptr<FakeUsbDevice> device_;
};

// A HID device with one interrupt IN endpoint (0x81) that delivers a report every periodMs, or
// the pushed ones first; the next failReads reads fail with failStatus.
class FakeHid {
public:
  explicit FakeHid(uint32_t periodMs = 10, uint32_t reportSize = 8);
  std::shared_ptr<FakeUsbDevice> MakeDevice(const std::string& id);
  void Push(std::vector<uint8_t> report);
  void FailReads(int count, uint32_t status);
  uint32_t Reads();

private:
  uint32_t Handle(const UsbTransfer& t, uint32_t& actual, std::vector<uint8_t>& in);
  Platform::Mutex mutex_; // leaf lock
  uint32_t periodMs_;
  uint32_t reportSize_;
  uint32_t counter_ = 0;
  uint32_t reads_ = 0;
  int failReads_ = 0;
  uint32_t failStatus_ = 0;
  std::vector<std::vector<uint8_t>> pushed_;
  std::weak_ptr<FakeUsbDevice> device_;
};

} // namespace Quorvane::Usb::Testing
