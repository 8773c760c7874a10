// quorvane-usb-testbed-rate: the emulated flash drive's own rate, as the USB server reaches it.
//
//   quorvane-usb-testbed --disk IMAGE -- quorvane-usb-testbed-rate [READ_MIB [WRITE_MIB]]
//
// Opens the drive with the server's own libusb back-end and moves data as the server does for
// the lab machine's guest, one transfer at a time: READ(10) commands of 64 KiB (command block,
// data, status) from block 0, then WRITE(10) commands of 1 MiB (command block, sixteen 64 KiB
// data transfers, status) after what was read. No bridge, session or machine: the rows are the
// ceiling the program's whole chain meets on this bus. Prints Google Benchmark's JSON.
#include "usbserver/MassStorage.h"
#include "usbserver/linux/LinuxBackends.h"
#include "wireformat/UsbPackets.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using namespace Quorvane::Usb;

constexpr const char* kDiskId = "0x01200000"; // the testbed's drive, bus 1 port 2
constexpr uint8_t kBulkOut = 0x02, kBulkIn = 0x81;
constexpr uint32_t kReadCommand = 65536, kWriteCommand = 1 << 20, kUrb = 65536;

class Drive {
public:
  bool Open() { return backend_.Open(kDiskId); }

  // One READ(10) or WRITE(10) of `bytes` at byte offset `at`, stage by stage.
  bool Command(bool write, uint64_t at, uint32_t bytes) {
    const uint32_t lba = uint32_t(at / 512);
    const uint16_t blocks = uint16_t(bytes / 512);
    const std::vector<uint8_t> cdb{uint8_t(write ? 0x2a : 0x28),
                                   0,
                                   uint8_t(lba >> 24),
                                   uint8_t(lba >> 16),
                                   uint8_t(lba >> 8),
                                   uint8_t(lba),
                                   0,
                                   uint8_t(blocks >> 8),
                                   uint8_t(blocks),
                                   0};
    auto cbw = BuildCbw(++tag_, bytes, write ? 0x00 : 0x80, 0, cdb);
    if (!Transfer(kBulkOut, cbw.data(), uint32_t(cbw.size())))
      return false;
    for (uint32_t done = 0; done < bytes; done += kUrb)
      if (!Transfer(write ? kBulkOut : kBulkIn, write ? data_.data() : nullptr, kUrb))
        return false;
    return Transfer(kBulkIn, nullptr, 13) && in_.size() == 13 && in_[12] == 0;
  }

private:
  bool Transfer(uint8_t endpoint, const uint8_t* out, uint32_t length) {
    UsbTransfer t;
    t.endpoint = endpoint;
    t.type = 2;
    t.direction = (endpoint & 0x80) ? 1 : 0;
    t.length = length;
    t.timeout = 5000;
    uint32_t status = 0, actual = 0;
    backend_.SubmitUrb(t, out, out ? length : 0, status, actual, in_);
    return status == kUrbSuccess && actual == length;
  }

  LibusbBackend backend_;
  std::vector<uint8_t> data_ = std::vector<uint8_t>(kUrb, 0x5a);
  std::vector<uint8_t> in_;
  uint32_t tag_ = 0;
};

nlohmann::json Row(const char* name, uint64_t bytes, double seconds) {
  return {{"name", name},
          {"run_type", "iteration"},
          {"iterations", 1},
          {"real_time", seconds * 1e3},
          {"cpu_time", seconds * 1e3},
          {"time_unit", "ms"},
          {"bytes_per_second", double(bytes) / seconds},
          {"MBps", double(bytes) / seconds / 1e6}};
}

} // namespace

int main(int argc, char** argv) {
  const uint64_t readBytes = uint64_t(argc > 1 ? std::atoi(argv[1]) : 64) << 20;
  const uint64_t writeBytes = uint64_t(argc > 2 ? std::atoi(argv[2]) : 24) << 20;
  Drive drive;
  if (!drive.Open()) {
    std::fprintf(stderr, "quorvane-usb-testbed-rate: cannot open the drive %s\n", kDiskId);
    return 1;
  }
  nlohmann::json rows = nlohmann::json::array();
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  for (uint64_t at = 0; at < readBytes; at += kReadCommand)
    if (!drive.Command(false, at, kReadCommand)) {
      std::fprintf(stderr, "quorvane-usb-testbed-rate: READ(10) at byte %llu failed\n",
                   (unsigned long long)at);
      return 1;
    }
  rows.push_back(Row("program_usb_testbed_read", readBytes,
                     std::chrono::duration<double>(Clock::now() - start).count()));
  start = Clock::now();
  for (uint64_t at = readBytes; at < readBytes + writeBytes; at += kWriteCommand)
    if (!drive.Command(true, at, kWriteCommand)) {
      std::fprintf(stderr, "quorvane-usb-testbed-rate: WRITE(10) at byte %llu failed\n",
                   (unsigned long long)at);
      return 1;
    }
  rows.push_back(Row("program_usb_testbed_write", writeBytes,
                     std::chrono::duration<double>(Clock::now() - start).count()));
  std::printf("%s\n", rows.dump(1).c_str());
  return 0;
}
