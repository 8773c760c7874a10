/*
 * Turns fixture text into devices on a bus, line by line. For each device line it cuts off the
 * holder text, builds the device by its kind, applies the remaining words and adds the result to
 * the bus. The first bad line stops the parse with a numbered error, and devices from earlier
 * lines stay in out.
 */
#include "usbserver/testing/FixtureBus.h"

#include <cstdlib>
#include <sstream>

namespace Quorvane::Usb::Testing {

bool LoadFixtureBus(const std::string& text, FixtureBus& out, std::string& error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty() || line[0] == '#')
      continue;
    if (line == "!enumerate-fails") {
      out.bus.enumerateFails = true;
      continue;
    }
    std::string held;
    // Cut off before the line is split, because the holder text may contain spaces: "held=some app
    // fails" names the holder "some app fails" and sets no option.
    size_t heldAt = line.find(" held=");
    bool exclusive = heldAt != std::string::npos;
    if (exclusive) {
      held = line.substr(heldAt + 6);
      line.resize(heldAt);
    }
    std::istringstream words(line);
    std::string id, kind, word;
    words >> id >> kind;
    if (id.empty() || kind.empty()) {
      error = "line " + std::to_string(number) + ": needs an id and a kind";
      return false;
    }
    std::shared_ptr<FakeUsbDevice> d;
    if (kind == "plain" || kind == "keyboard") {
      d = std::make_shared<FakeUsbDevice>();
      d->id = id;
      bool keyboard = kind == "keyboard";
      d->deviceDescriptor =
          FakeUsbDevice::DeviceDescriptor(keyboard ? 0x046A : 0x1209, keyboard ? 0x0011 : 0x0001);
      d->configDescriptor = FakeUsbDevice::ConfigDescriptor(
          {keyboard ? FakeUsbDevice::Interface{3, 1, 1, {{0x81, 3, 8}}}
                    : FakeUsbDevice::Interface{255, 0, 0, {{0x81, 2, 512}, {0x01, 2, 512}}}});
      d->description = keyboard ? "Fixture Keyboard" : "Fixture Device";
    } else if (kind == "hid") {
      out.hids.push_back(std::make_unique<FakeHid>());
      d = out.hids.back()->MakeDevice(id);
    } else if (kind.rfind("disk:", 0) == 0) {
      out.disks.push_back(std::make_unique<FakeBotDisk>(kind.substr(5)));
      d = out.disks.back()->MakeDevice(id);
    } else {
      error = "line " + std::to_string(number) + ": unknown kind " + kind;
      return false;
    }
    while (words >> word) {
      if (word == "fails") {
        d->openFails = true;
      } else if (word.rfind("serial=", 0) == 0) {
        d->serial = word.substr(7);
      } else if (word.rfind("mbps=", 0) == 0 && kind.rfind("disk:", 0) == 0) {
        double mbps = std::strtod(word.c_str() + 5, nullptr);
        // Text that is no number reads as 0 and is refused; the negated test also refuses a NaN.
        if (!(mbps > 0 && mbps < 1e6)) {
          error = "line " + std::to_string(number) + ": " + word + " is not a rate";
          return false;
        }
        // Megabytes become bytes: mbps=40 gives 40,000,000 a second.
        out.media.push_back(std::make_unique<PacedMedium>(mbps * 1e6));
        // The last disk is this line's own, since the word is accepted only on a disk line.
        out.disks.back()->SetMedium(out.media.back().get());
      } else {
        error = "line " + std::to_string(number) + ": unknown word " + word;
        return false;
      }
    }
    d->exclusive = exclusive;
    d->heldBy = held;
    // Added last, so a line refused at one of its words puts no device on the bus.
    out.bus.Add(d);
  }
  return true;
}

} // namespace Quorvane::Usb::Testing
