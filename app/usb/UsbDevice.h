#pragma once
// A USB device as the server lists it, the events of plugging one in or out, and the plug prompt.
// Decoding is lenient where the server's output may vary (numbers or texts, missing keys) and
// strict where it cannot be read at all (not an array, an element that is not an object).
//
// Threads: plain values and pure functions; any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Usb {

struct UsbDevice {
  std::string id;
  std::string description;
  std::string vendorId;
  std::string productId;
  bool capturable = false;
  std::string reason;
  bool takeover = false;
  bool hid = false;
  bool operator==(const UsbDevice&) const = default;
};

struct UsbPlugEvent {
  uint32_t locationId = 0;
  uint32_t vendorId = 0;
  uint32_t productId = 0;
  std::string name = "USB device";
  bool isHub = false;
};

struct UsbPlugPrompt {
  std::string deviceId;
  std::string name;
  uint32_t locationId = 0;
  bool operator==(const UsbPlugPrompt&) const = default;
};

struct DeviceListResult {
  std::optional<std::vector<UsbDevice>> devices;
  std::string error; // the decoder's description when devices is empty
};

// The device list JSON as text (the helper's output, or a string field of the daemon's reply).
DeviceListResult DecodeDeviceListText(std::string_view text);
// The same from a value already parsed: an array, or a string holding the array's text.
DeviceListResult DecodeDeviceList(const nlohmann::json& value);

// An id number as the server or a person may write it: "0x"-prefixed hexadecimal, decimal with an
// optional sign, else bare hexadecimal. Nothing for empty, invalid or out-of-range text.
std::optional<int64_t> ParseIdNumber(std::string_view text);

// The listed device a plug event names: by id in one of the spellings of the location id (decimal,
// hexadecimal bare, "%08x", "0x" unpadded, and the server's own "0x%08x"), else
// the one device with the event's vendor and product ids. Nothing when none or several match.
const UsbDevice* MatchPlugEvent(const std::vector<UsbDevice>& devices, const UsbPlugEvent& event);

} // namespace Quorvane::Usb
