/*
 * Turns the server's JSON device listing into UsbDevice values and finds the listed device that a
 * plug event refers to. The two decoders call each other: one parses text and hands the value on,
 * the other hands a string back to be parsed, and a string inside a string is refused so that this
 * ends. Matching tries spellings of the location id first, then the vendor and product numbers
 * that ParseIdNumber reads from the decoded text.
 */
#include "app/usb/UsbDevice.h"
#include "platform/core/JsonText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>

namespace Quorvane::Usb {
namespace {

// A missing key, null, a float or a bool gives empty text. Unsigned values are read as uint64_t so
// that those above the int64_t maximum keep their digits.
std::string TextField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end())
    return {};
  if (it->is_string())
    return it->get<std::string>();
  if (it->is_number_integer())
    return it->is_number_unsigned() ? std::to_string(it->get<uint64_t>())
                                    : std::to_string(it->get<int64_t>());
  return {};
}

bool BoolField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives a value only if from_chars consumes the whole text: in base 10, "5ac" stops after the 5
// and is refused, which lets ParseIdNumber try base 16.
template <class T> std::optional<T> Whole(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

} // namespace

DeviceListResult DecodeDeviceList(const nlohmann::json& value) {
  if (value.is_string())
    return DecodeDeviceListText(value.get_ref<const std::string&>());
  DeviceListResult result;
  if (!value.is_array()) {
    result.error = "the device list is not a JSON array";
    return result;
  }
  std::vector<UsbDevice> devices;
  for (size_t i = 0; i < value.size(); ++i) {
    const auto& element = value[i];
    if (!element.is_object()) {
      result.error = "device " + std::to_string(i) + " is not a JSON object";
      return result;
    }
    UsbDevice d;
    d.id = TextField(element, "id");
    d.description = TextField(element, "description");
    d.vendorId = TextField(element, "vendorId");
    d.productId = TextField(element, "productId");
    d.capturable = BoolField(element, "capturable");
    d.reason = TextField(element, "reason");
    d.takeover = BoolField(element, "takeover");
    d.hid = BoolField(element, "hid");
    devices.push_back(std::move(d));
  }
  // Set only once the whole array has decoded, so a failure part-way leaves devices empty beside
  // the error.
  result.devices = std::move(devices);
  return result;
}

DeviceListResult DecodeDeviceListText(std::string_view text) {
  auto parsed = Platform::ParseJson(text);
  if (parsed.is_discarded()) {
    DeviceListResult result;
    result.error = "the device list is not valid JSON";
    return result;
  }
  if (parsed.is_string()) { // a string holding a string is not a listing
    DeviceListResult result;
    result.error = "the device list is not a JSON array";
    return result;
  }
  return DecodeDeviceList(parsed);
}

std::optional<int64_t> ParseIdNumber(std::string_view raw) {
  std::string text = Lower(raw);
  std::string_view t(text);
  if (t.substr(0, 2) == "0x") {
    t.remove_prefix(2);
    if (t.empty())
      return std::nullopt;
    return Whole<int64_t>(t, 16);
  }
  if (t.empty())
    return std::nullopt;
  std::string_view digits = t;
  if (digits.front() == '+')
    digits.remove_prefix(1);
  // A minus left after the plus is refused: "+-3" gives nothing, while "-3" goes on to the branch
  // below.
  if (auto decimal = Whole<int64_t>(digits, 10); decimal && !digits.empty() && digits[0] != '-')
    return decimal;
  if (t.front() == '-')
    return Whole<int64_t>(t, 10);
  // "5ac" arrives here and gives 1452. A decimal too big for int64_t has at least 19 digits, so it
  // overflows in base 16 as well.
  return Whole<int64_t>(t, 16);
}

// The result points into `devices`, so it is valid only while that vector is unchanged. An id
// match anywhere in the list beats a vendor and product match.
const UsbDevice* MatchPlugEvent(const std::vector<UsbDevice>& devices, const UsbPlugEvent& event) {
  char hex[16], padded[16];
  std::snprintf(hex, sizeof hex, "%x", event.locationId);
  std::snprintf(padded, sizeof padded, "%08x", event.locationId);
  // The fifth spelling is the server's own id form: on Linux the bus number fills the top byte,
  // so a bus below 16 gives a leading zero that the unpadded "0x" spelling would miss.
  const std::string spellings[] = {std::to_string(event.locationId), hex, padded,
                                   std::string("0x") + hex, std::string("0x") + padded};
  for (const auto& d : devices) {
    std::string id = Lower(d.id);
    if (std::find(std::begin(spellings), std::end(spellings), id) != std::end(spellings))
      return &d;
  }
  const UsbDevice* only = nullptr;
  for (const auto& d : devices) {
    auto vendor = ParseIdNumber(d.vendorId);
    auto product = ParseIdNumber(d.productId);
    if (!vendor || !product || *vendor != int64_t(event.vendorId) ||
        *product != int64_t(event.productId))
      continue;
    if (only)
      return nullptr; // two alike: guessing could offer the wrong one
    only = &d;
  }
  return only;
}

} // namespace Quorvane::Usb
