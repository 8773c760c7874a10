#pragma once
// A FakeUsbBus read from a fixture file, for the fixture build of the server. One device a line:
//   <id> <kind> [held=<holder text to the end of the line>] [fails] [serial=<text>]
// kinds: plain (vendor-specific, transfers time out), hid (FakeHid), keyboard (a boot keyboard,
// never shared), disk:<image path> (FakeBotDisk). On a disk line, mbps=<MB/s> paces its data
// stages as a medium of that rate (PacedMedium); without it data moves at once. A line
// "!enumerate-fails" makes enumeration fail. Blank lines and lines starting with # are skipped.

#include "usbserver/testing/FakeBotDisk.h"
#include "usbserver/testing/FakeUsbBackend.h"
#include "usbserver/testing/PacedMedium.h"

#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Usb::Testing {

struct FixtureBus {
  FakeUsbBus bus;
  std::vector<std::unique_ptr<FakeHid>> hids;
  std::vector<std::unique_ptr<PacedMedium>> media; // declared first: outlive the disks they pace
  std::vector<std::unique_ptr<FakeBotDisk>> disks;
};

// False with a reason when a line cannot be read.
bool LoadFixtureBus(const std::string& text, FixtureBus& out, std::string& error);

} // namespace Quorvane::Usb::Testing
