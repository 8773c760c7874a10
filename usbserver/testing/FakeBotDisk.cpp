/*
 * Simulates two USB devices behind FakeUsbDevice handlers: a Bulk-Only flash drive backed by an
 * image file, and a HID device that sends reports. For the drive, phase_ carries the protocol: a
 * command wrapper (CBW) arrives by bulk OUT, data may follow in either direction, and a status
 * wrapper (CSW) goes back before the next command is accepted. The script adds stalls, sense
 * errors and unplugs at chosen points. Both classes guard their state with mutex_, but the drive
 * holds it for a whole transfer while the HID device releases it to wait.
 */
#include "usbserver/testing/FakeBotDisk.h"

#include "wireformat/UsbPackets.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane::Usb::Testing {
namespace {

// SCSI fields are big-endian.
using WireFormat::LoadBe32;
using WireFormat::StoreBe32;

} // namespace

FakeBotDisk::FakeBotDisk(std::string imagePath) {
  fd_ = open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st {};
  if (fd_ >= 0 && fstat(fd_, &st) == 0)
    blocks_ = uint64_t(st.st_size) / kBlockSize;
}

FakeBotDisk::~FakeBotDisk() {
  if (fd_ >= 0)
    close(fd_);
}

std::shared_ptr<FakeUsbDevice> FakeBotDisk::MakeDevice(const std::string& id) {
  auto d = std::make_shared<FakeUsbDevice>();
  d->id = id;
  d->description = "Fake Flash Drive";
  d->deviceDescriptor = FakeUsbDevice::DeviceDescriptor(0x0781, 0x5567);
  d->configDescriptor =
      FakeUsbDevice::ConfigDescriptor({{8, 6, 0x50, {{kBulkIn, 2, 512}, {kBulkOut, 2, 512}}}});
  d->serial = "4C530001230101117432";
  // The handler keeps a plain pointer to this object, so the disk must outlive transfers on the
  // device.
  d->handler = [this](const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                      uint32_t& actual,
                      std::vector<uint8_t>& in) { return Handle(t, out, outLength, actual, in); };
  device_ = d;
  return d;
}

// Replaces the whole script, including one-shot flags not yet used up. The transfer count that
// unplugAtDataTransfer is compared with carries on.
void FakeBotDisk::SetScript(const Script& script) {
  Platform::MutexLock lock(mutex_);
  script_ = script;
}

// The medium is borrowed: it is not deleted here and must stay alive while it is set.
void FakeBotDisk::SetMedium(PacedMedium* medium) {
  Platform::MutexLock lock(mutex_);
  medium_ = medium;
}

int FakeBotDisk::TestUnitReadyCount() {
  Platform::MutexLock lock(mutex_);
  return turCount_;
}
int FakeBotDisk::ResetCount() {
  Platform::MutexLock lock(mutex_);
  return resetCount_;
}
int FakeBotDisk::StartStopCount() {
  Platform::MutexLock lock(mutex_);
  return startStopCount_;
}

uint32_t FakeBotDisk::Handle(const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                             uint32_t& actual, std::vector<uint8_t>& in) {
  // Held until the transfer ends, medium waits included, so the setters and counters block during
  // a slow read.
  Platform::MutexLock lock(mutex_);
  if (t.type == 0)
    return Control(t, actual, in);
  if (t.type != 2)
    return kUrbNotSupported;
  if (t.endpoint == kBulkOut)
    return BulkOut(out, std::min(t.length, outLength), actual);
  if (t.endpoint == kBulkIn)
    return BulkIn(t.length, actual, in);
  return kUrbFailed;
}

uint32_t FakeBotDisk::Control(const UsbTransfer& t, uint32_t& actual, std::vector<uint8_t>& in) {
  const uint8_t* s = t.setup;
  if (s[0] == 0x80 && s[1] == 6 && (s[3] == 1 || s[3] == 2)) {
    // GET_DESCRIPTOR of the device or its configuration: the drive answers from its own.
    auto d = device_.lock();
    if (!d)
      return kUrbNoDevice;
    in = s[3] == 1 ? d->deviceDescriptor : d->configDescriptor;
    // The answer is cut to the length in setup bytes 6 and 7: a host asking for the first 9 bytes
    // of a configuration gets 9. The minimum means it is never padded.
    in.resize(std::min<size_t>(in.size(), size_t(s[6] | s[7] << 8)));
    actual = uint32_t(in.size());
    return kUrbSuccess;
  }
  if (s[0] == 0x21 && s[1] == 0xFF) { // Bulk-Only Mass Storage Reset
    ++resetCount_;
    // A reset abandons whatever command was under way, so the next bulk OUT must be a new CBW.
    phase_ = Phase::kCbw;
    stallDataIn_ = false;
    return kUrbSuccess;
  }
  if (s[0] == 0xA1 && s[1] == 0xFE) { // GET MAX LUN
    if (script_.stallMaxLun)
      return kUrbStall;
    in.assign(1, script_.maxLun);
    actual = 1;
    return kUrbSuccess;
  }
  return kUrbSuccess; // CLEAR_FEATURE and the rest
}

// Status 1 goes out in the CSW as "command failed". The sense bytes stay until the next command,
// where REQUEST SENSE can fetch them.
void FakeBotDisk::Fail(uint8_t key, uint8_t asc, uint8_t ascq) {
  status_ = 1;
  sense_[0] = key;
  sense_[1] = asc;
  sense_[2] = ascq;
}

uint32_t FakeBotDisk::BulkOut(const uint8_t* out, uint32_t length, uint32_t& actual) {
  if (phase_ == Phase::kDataOut) {
    ++dataTransfers_;
    uint32_t n = std::min(length, writeRemaining_);
    if (medium_ && n > 0)
      medium_->Transfer(n);
    if (pwrite(fd_, out, n, off_t(writeLba_ * kBlockSize + (expected_ - writeRemaining_))) < 0)
      Fail(3, 0x0C, 0);
    writeRemaining_ -= n;
    actual = n;
    // The status is offered only after all the accepted data has come in; until then further bulk
    // OUT transfers continue the write.
    if (writeRemaining_ == 0)
      phase_ = Phase::kCsw;
    return kUrbSuccess;
  }
  // A CBW is exactly 31 bytes and starts with "USBC", read here as a little-endian number. A stall
  // leaves phase_ alone, so a correct CBW can still follow.
  if (phase_ != Phase::kCbw || length != 31 || LoadLe32(out) != 0x43425355)
    return kUrbStall;
  if (script_.stallNextCbw) {
    script_.stallNextCbw = false;
    return kUrbStall;
  }
  actual = 31;
  Command(out);
  return kUrbSuccess;
}

uint32_t FakeBotDisk::BulkIn(uint32_t length, uint32_t& actual, std::vector<uint8_t>& in) {
  if (phase_ == Phase::kDataIn) {
    ++dataTransfers_;
    // The count starts at 1 and includes OUT data transfers, but the unplug happens only if the
    // matching one is an IN.
    if (script_.unplugAtDataTransfer == dataTransfers_) {
      if (auto d = device_.lock())
        d->Unplug();
      return kUrbNoDevice;
    }
    if (script_.stallNextData) {
      script_.stallNextData = false;
      // The data is given up but the command is not: after clearing the stall the host can still
      // read its CSW.
      phase_ = Phase::kCsw;
      return kUrbStall;
    }
    size_t n = std::min<size_t>(length, dataIn_.size() - dataInOffset_);
    if (script_.mediaBytesPerMs > 0) {
      auto d = device_.lock();
      // The added 1 rounds up and avoids a zero wait: 65536 bytes at 1000 per ms wait 66 ms.
      // Running out the full time is the normal result here, hence the test for kUrbTimeout.
      uint32_t waited = d ? d->Block(uint32_t(n / script_.mediaBytesPerMs) + 1) : kUrbNoDevice;
      if (waited != kUrbTimeout)
        return waited; // aborted or unplugged while the medium was read
    }
    if (medium_ && n > 0)
      medium_->Transfer(uint32_t(n));
    in.assign(dataIn_.begin() + long(dataInOffset_), dataIn_.begin() + long(dataInOffset_ + n));
    dataInOffset_ += n;
    actual = uint32_t(n);
    // A read shorter than the data leaves the phase as it is, so the host can fetch the rest in
    // further transfers.
    if (dataInOffset_ >= dataIn_.size())
      phase_ = Phase::kCsw;
    return kUrbSuccess;
  }
  if (phase_ != Phase::kCsw)
    return kUrbStall;
  if (stallDataIn_) {
    // The host expects data this command has none of: a drive stalls the data stage rather
    // than hand over its CSW in place of the data.
    stallDataIn_ = false;
    return kUrbStall;
  }
  // phase_ stays at kCsw, so the host's second try gets the CSW it missed.
  if (script_.stallNextCsw) {
    script_.stallNextCsw = false;
    return kUrbStall;
  }
  std::vector<uint8_t> csw(13, 0);
  StoreLe32(csw.data(), 0x53425355);
  // The tag is copied from the CBW so that the host can match the status to its command.
  StoreLe32(csw.data() + 4, tag_);
  uint32_t moved = uint32_t(dataIn_.size());
  StoreLe32(csw.data() + 8, expected_ > moved ? expected_ - moved : 0);
  csw[12] = status_;
  // Status 2 is the Bulk-Only phase error, after which a host is expected to reset the drive.
  if (script_.phaseErrorNext) {
    script_.phaseErrorNext = false;
    csw[12] = 2;
  }
  in = csw;
  actual = uint32_t(std::min<uint32_t>(length, 13));
  in.resize(actual);
  phase_ = Phase::kCbw;
  return kUrbSuccess;
}

void FakeBotDisk::Command(const uint8_t* cbw) {
  tag_ = LoadLe32(cbw + 4);
  expected_ = LoadLe32(cbw + 8);
  stallDataIn_ = false;
  // The SCSI command block starts at byte 15 of the CBW.
  const uint8_t* cdb = cbw + 15;
  dataIn_.clear();
  dataInOffset_ = 0;
  // Saved before the reset below, since REQUEST SENSE has to report the failure of the command
  // before it. Other commands discard that sense.
  uint8_t lastKey = sense_[0], lastAsc = sense_[1], lastAscq = sense_[2];
  status_ = 0;
  sense_[0] = sense_[1] = sense_[2] = 0;
  // Fires once and replaces the command, which is not carried out. REQUEST SENSE is let through so
  // that it can still report earlier sense.
  if (script_.unitAttention && cdb[0] != 0x03) {
    script_.unitAttention = false;
    Fail(6, 0x28, 0);
  } else {
    switch (cdb[0]) {
    case 0x00: // TEST UNIT READY
      ++turCount_;
      // With a count of 3 the first three calls fail as "becoming ready" and the fourth succeeds.
      if (script_.notReadyCount > 0) {
        --script_.notReadyCount;
        Fail(2, 0x04, 0x01);
      }
      break;
    case 0x03: { // REQUEST SENSE
      dataIn_.assign(18, 0);
      dataIn_[0] = 0x70;
      dataIn_[2] = lastKey;
      // The additional length counts the bytes after this one: 18 - 8 = 10.
      dataIn_[7] = 10;
      dataIn_[12] = lastAsc;
      dataIn_[13] = lastAscq;
      break;
    }
    case 0x12: { // INQUIRY
      dataIn_.assign(36, 0);
      dataIn_[1] = 0x80;
      dataIn_[2] = 0x06;
      // Again the bytes that follow: 36 - 5 = 31.
      dataIn_[4] = 31;
      // The 28 bytes fill three fixed fields: vendor 8, product 16 and revision 4. Changing the
      // text must keep these widths.
      std::memcpy(dataIn_.data() + 8, "Quorvane FakeDisk       1.00", 28);
      break;
    }
    case 0x25: { // READ CAPACITY(10)
      // The reply gives the last block's address and not the count: 2048 blocks answer 2047.
      dataIn_.assign(8, 0);
      // Past 32 bits the answer is all ones: the host must ask with READ CAPACITY(16).
      StoreBe32(dataIn_.data(),
                uint32_t(std::min<uint64_t>(blocks_ ? blocks_ - 1 : 0, 0xFFFFFFFF)));
      StoreBe32(dataIn_.data() + 4, kBlockSize);
      break;
    }
    case 0x9E: { // SERVICE ACTION IN(16): READ CAPACITY(16) only
      // The low five bits select the service action; 0x10 is READ CAPACITY(16).
      if ((cdb[1] & 0x1F) != 0x10) {
        Fail(5, 0x24, 0);
        break;
      }
      dataIn_.assign(32, 0);
      uint64_t last = blocks_ ? blocks_ - 1 : 0;
      StoreBe32(dataIn_.data(), uint32_t(last >> 32));
      StoreBe32(dataIn_.data() + 4, uint32_t(last));
      StoreBe32(dataIn_.data() + 8, kBlockSize);
      break;
    }
    case 0x1A: // MODE SENSE(6)
      // The leading 3 counts the bytes after it. The write-protect bit in the third byte is clear.
      dataIn_ = {3, 0, 0, 0};
      break;
    case 0x1B: // START STOP UNIT
      ++startStopCount_;
      if (script_.refuseStart)
        Fail(5, 0x24, 0);
      break;
    case 0x28: { // READ(10)
      // Kept in 64 bits so that lba + count cannot wrap round near the 32-bit limit.
      uint64_t lba = LoadBe32(cdb + 2);
      uint32_t count = uint32_t((cdb[7] << 8) | cdb[8]);
      if (lba + count > blocks_) {
        Fail(5, 0x21, 0);
        break;
      }
      // A negative value turns this off. Otherwise a read that touches the block fails as a whole:
      // block 100 fails a read of 96 to 103.
      if (script_.mediumErrorLba >= 0 && uint64_t(script_.mediumErrorLba) >= lba &&
          uint64_t(script_.mediumErrorLba) < lba + count) {
        Fail(3, 0x11, 0);
        break;
      }
      dataIn_.resize(size_t(count) * kBlockSize);
      if (pread(fd_, dataIn_.data(), dataIn_.size(), off_t(lba * kBlockSize)) !=
          ssize_t(dataIn_.size()))
        Fail(3, 0x11, 0);
      break;
    }
    case 0x2A: { // WRITE(10)
      writeLba_ = LoadBe32(cdb + 2);
      uint32_t count = uint32_t((cdb[7] << 8) | cdb[8]);
      // Takes the smaller of what the CBW announced and what the command block asks for.
      writeRemaining_ = std::min<uint32_t>(expected_, count * kBlockSize);
      if (writeLba_ + count > blocks_) {
        Fail(5, 0x21, 0);
        // With nothing to receive, phase_ goes straight to kCsw: a data transfer the host still
        // sends is stalled and the failed status follows.
        writeRemaining_ = 0;
      }
      phase_ = writeRemaining_ ? Phase::kDataOut : Phase::kCsw;
      // Leaves early because the code after the switch sets the phase for data going to the host.
      return;
    }
    default:
      Fail(5, 0x20, 0);
    }
  }
  // The host's announced length is the limit: a 36-byte INQUIRY answer asked for with 5 is cut to
  // 5.
  if (dataIn_.size() > expected_)
    dataIn_.resize(expected_);
  phase_ = (!dataIn_.empty() && (cbw[12] & 0x80)) ? Phase::kDataIn : Phase::kCsw;
  // A failed READ(10) takes this path: no data, but the host waits for some, so BulkIn stalls once
  // and then gives the CSW.
  stallDataIn_ = dataIn_.empty() && (cbw[12] & 0x80) && expected_ > 0;
}

FakeHid::FakeHid(uint32_t periodMs, uint32_t reportSize)
    : periodMs_(periodMs), reportSize_(reportSize) {}

std::shared_ptr<FakeUsbDevice> FakeHid::MakeDevice(const std::string& id) {
  auto d = std::make_shared<FakeUsbDevice>();
  d->id = id;
  d->description = "Fake Gamepad";
  d->deviceDescriptor = FakeUsbDevice::DeviceDescriptor(0x045E, 0x028E, 0, 0, 0, 0);
  d->configDescriptor = FakeUsbDevice::ConfigDescriptor({{3, 0, 0, {{0x81, 3, 8}}}});
  // As with the disk, the handler holds a plain pointer, so this object must outlive the device's
  // transfers.
  d->handler = [this](const UsbTransfer& t, const uint8_t*, uint32_t, uint32_t& actual,
                      std::vector<uint8_t>& in) { return Handle(t, actual, in); };
  device_ = d;
  return d;
}

// The lock is released before Nudge, so a read woken by it can take mutex_ and find the report
// already queued.
void FakeHid::Push(std::vector<uint8_t> report) {
  {
    Platform::MutexLock lock(mutex_);
    pushed_.push_back(std::move(report));
  }
  if (auto d = device_.lock())
    d->Nudge();
}

// The next count reads return status at once, without waiting or using up a pushed report.
void FakeHid::FailReads(int count, uint32_t status) {
  Platform::MutexLock lock(mutex_);
  failReads_ = count;
  failStatus_ = status;
}

uint32_t FakeHid::Reads() {
  Platform::MutexLock lock(mutex_);
  return reads_;
}

uint32_t FakeHid::Handle(const UsbTransfer& t, uint32_t& actual, std::vector<uint8_t>& in) {
  if (t.type == 0)
    return kUrbSuccess;
  if (t.endpoint != 0x81 || t.type != 3)
    return kUrbStall;
  auto d = device_.lock();
  if (!d)
    return kUrbNoDevice;
  {
    Platform::MutexLock lock(mutex_);
    ++reads_;
    if (failReads_ > 0) {
      --failReads_;
      return failStatus_;
    }
  }
  while (true) {
    {
      Platform::MutexLock lock(mutex_);
      // Pushed reports go out first, oldest first and one for each read, before a periodic one is
      // made.
      if (!pushed_.empty()) {
        in = std::move(pushed_.front());
        pushed_.erase(pushed_.begin());
        actual = uint32_t(in.size());
        return kUrbSuccess;
      }
    }
    // Waits for the shorter of the period and the transfer's timeout, where a timeout of 0 means
    // no limit: period 8 and timeout 0 wait 8. mutex_ is free meanwhile, so Push can get in.
    uint32_t waited = d->Block(std::min(periodMs_, t.timeout ? t.timeout : periodMs_));
    if (waited == kUrbSuccess)
      continue; // nudged: a report was pushed
    // Whatever ended the wait early, such as an unplug, becomes the result of the read.
    if (waited != kUrbTimeout)
      return waited;
    break;
  }
  // The wait ended at the transfer's own timeout, before a report was due.
  if (t.timeout && t.timeout < periodMs_)
    return kUrbTimeout;
  Platform::MutexLock lock(mutex_);
  in.assign(reportSize_, 0);
  // The running number fills the first four bytes, so a test can spot lost or repeated reports.
  // reportSize_ must be at least 4.
  StoreLe32(in.data(), ++counter_);
  actual = uint32_t(in.size());
  return kUrbSuccess;
}

} // namespace Quorvane::Usb::Testing
