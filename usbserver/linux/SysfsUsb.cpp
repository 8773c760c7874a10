/*
 * Builds the USB device list from text attributes and raw descriptors below a sysfs root.
 * ReadSysfsUsbDevices sorts the directory names and fills a record for each device whose
 * descriptors and location id can be worked out; EnumerateSysfs turns those records into entries
 * and decides whether they can be captured. The small readers at the top report a missing file as
 * false, empty or zero, so a device that disappears during the scan does not fail the whole list.
 */
#include "usbserver/linux/SysfsUsb.h"

#include "usbserver/DeviceRules.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

// False means the file could not be opened. A file longer than limit is cut there and still
// returns true.
bool ReadFile(const std::string& path, std::string& out, size_t limit = 65536) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out.assign(limit, '\0');
  in.read(out.data(), std::streamsize(limit));
  out.resize(size_t(in.gcount()));
  return true;
}

std::string ReadText(const std::string& path) {
  std::string s;
  if (!ReadFile(path, s, 4096))
    return "";
  // ReadHex and ReadDecimal need the newline gone, since they reject text with anything left after
  // the digits.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  return s;
}

bool ReadHex(const std::string& path, uint32_t& out) {
  std::string s = ReadText(path);
  // Eight hex digits are the most that fit 32 bits. On failure out keeps the caller's value.
  if (s.empty() || s.size() > 8)
    return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 16);
  if (*end != 0)
    return false;
  out = uint32_t(v);
  return true;
}

bool ReadDecimal(const std::string& path, uint32_t& out) {
  std::string s = ReadText(path);
  // Nine digits reach 999999999, still below 2^32; ten could pass it.
  if (s.empty() || s.size() > 9)
    return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (*end != 0)
    return false;
  out = uint32_t(v);
  return true;
}

std::string DriverOf(const std::string& dir) {
  char target[PATH_MAX];
  // readlink writes no terminator, so one byte of the buffer is held back for the zero stored
  // below.
  ssize_t n = readlink((dir + "/driver").c_str(), target, sizeof target - 1);
  if (n <= 0)
    return "";
  target[n] = 0;
  std::string t(target);
  size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

// Interface directories of a device are "<sysName>:<config>.<interface>".
std::string HolderOf(const std::string& base, const std::string& sysName) {
  DIR* dir = opendir(base.c_str());
  if (!dir)
    return "";
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    // The colon keeps "1-2" from matching the interfaces of "1-2.3".
    if (n.rfind(sysName + ":", 0) == 0)
      names.push_back(n);
  }
  closedir(dir);
  // readdir gives no fixed order. Sorting makes the first interface with a driver, the one
  // reported, the same from run to run.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string driver = DriverOf(base + "/" + n);
    if (driver.empty())
      continue;
    uint32_t number = 0;
    // The file holds hex and the message shows decimal, so "0a" becomes 10.
    std::string numberText = ReadHex(base + "/" + n + "/bInterfaceNumber", number)
                                 ? std::to_string(number)
                                 : std::string("-1");
    // usbfs is the kernel driver behind interfaces claimed from user space, so the holder is a
    // process.
    if (driver == "usbfs")
      return "in use by another process (interface " + numberText + ")";
    return "held by driver " + driver + " (interface " + numberText + ")";
  }
  return "";
}

double ReadSpeed(const std::string& path) {
  std::string s = ReadText(path);
  if (s.empty())
    return 0;
  return std::strtod(s.c_str(), nullptr);
}

} // namespace

// A bad sequence costs one byte at a time: one U+FFFD goes out and decoding resumes at the very
// next byte, so a valid character after a broken one is kept.
std::string SanitizeUtf8(const std::string& text) {
  std::string out;
  size_t i = 0;
  const size_t n = text.size();
  auto bad = [&] {
    out += "\xEF\xBF\xBD";
    ++i;
  };
  while (i < n) {
    unsigned char c = uint8_t(text[i]);
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so they get
    // length 0, as do stray continuation bytes.
    int len = (c >= 0xC2 && c <= 0xDF)   ? 2
              : (c >= 0xE0 && c <= 0xEF) ? 3
              : (c >= 0xF0 && c <= 0xF4) ? 4
                                         : 0;
    // This must come before the continuation bytes are read; past it, text[i + 1] exists because
    // len is at least 2.
    if (len == 0 || i + size_t(len) > n) {
      bad();
      continue;
    }
    bool ok = true;
    for (int k = 1; k < len; ++k)
      ok = ok && (uint8_t(text[i + size_t(k)]) & 0xC0) == 0x80;
    unsigned char c1 = uint8_t(text[i + 1]);
    if (ok && c == 0xE0 && c1 < 0xA0)
      ok = false; // overlong
    if (ok && c == 0xED && c1 > 0x9F)
      ok = false; // surrogates
    // F0 followed by less than 0x90 is an overlong form of something below U+10000.
    if (ok && c == 0xF0 && c1 < 0x90)
      ok = false;
    // F4 followed by more than 0x8F would lie above U+10FFFF.
    if (ok && c == 0xF4 && c1 > 0x8F)
      ok = false;
    if (!ok) {
      bad();
      continue;
    }
    out.append(text, i, size_t(len));
    i += size_t(len);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

// On false both outputs are left as they were. On true config may still be empty, when the first
// configuration is missing or cut short.
bool SplitSysfsDescriptors(const std::vector<uint8_t>& raw, std::vector<uint8_t>& device,
                           std::vector<uint8_t>& config) {
  if (raw.size() < 18 || raw[0] != 18 || raw[1] != 1)
    return false;
  device.assign(raw.begin(), raw.begin() + 18);
  config.clear();
  if (raw.size() >= 18 + 9 && raw[19] == 2) {
    // The length is little-endian: bytes 20 00 (hex) give 32, so raw must hold at least 50 bytes.
    size_t total = size_t(raw[20] | (raw[21] << 8));
    if (total >= 9 && 18 + total <= raw.size())
      config.assign(raw.begin() + 18, raw.begin() + long(18 + total));
  }
  return true;
}

std::vector<uint8_t> SysfsConfigWithValue(const std::vector<uint8_t>& raw, uint8_t value) {
  size_t off = 18;
  while (raw.size() >= 18 && off + 9 <= raw.size() && raw[off + 1] == 2) {
    size_t total = size_t(raw[off + 2] | (raw[off + 3] << 8));
    // A length below 9 also has to stop the walk because off might not advance: with 0 the loop
    // would spin in place. Configurations after a broken one are not reached.
    if (total < 9 || off + total > raw.size())
      break;
    if (raw[off + 5] == value)
      return std::vector<uint8_t>(raw.begin() + long(off), raw.begin() + long(off + total));
    off += total;
  }
  return {};
}

bool SysfsDevicePresent(const std::string& root, const std::string& sysName) {
  struct stat st {};
  // An empty name would test the devices directory itself, and a slash could lead out of it.
  return !sysName.empty() && sysName.find('/') == std::string::npos &&
         stat((root + "/bus/usb/devices/" + sysName).c_str(), &st) == 0;
}

bool ReadSysfsUsbDevices(const std::string& root, std::vector<SysfsUsbDevice>& out) {
  const std::string base = root + "/bus/usb/devices";
  DIR* dir = opendir(base.c_str());
  if (!dir)
    return errno == ENOENT; // no USB at all is an empty list
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    // Interface directories carry a colon ("1-2:1.0") and root hubs are named "usb1", "usb2" and
    // so on.
    if (n[0] == '.' || n.find(':') != std::string::npos || n.rfind("usb", 0) == 0)
      continue;
    names.push_back(n);
  }
  closedir(dir);
  // The order is that of text, so "1-10" comes before "1-2".
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = base + "/" + n;
    SysfsUsbDevice d;
    d.sysName = n;
    std::string raw;
    if (!ReadFile(path + "/descriptors", raw))
      continue;
    if (!SplitSysfsDescriptors(std::vector<uint8_t>(raw.begin(), raw.end()), d.deviceDescriptor,
                               d.configDescriptor))
      continue;
    ReadDecimal(path + "/busnum", d.busnum);
    // This has to precede the location id, which may need the device number when the port path is
    // too deep to encode.
    ReadDecimal(path + "/devnum", d.devnum);
    auto id = UsbLocationIdFromSysName(n, d.devnum);
    if (!id)
      continue;
    UsbDeviceEntry& e = d.entry;
    // The split succeeded, so there are exactly 18 bytes and the offsets below are in range.
    const uint8_t* dd = d.deviceDescriptor.data();
    e.id = FormatId(*id);
    e.vendorId = uint16_t(dd[8] | (dd[9] << 8));
    e.productId = uint16_t(dd[10] | (dd[11] << 8));
    e.bcdDevice = uint16_t(dd[12] | (dd[13] << 8));
    e.deviceClass = dd[4];
    e.deviceSubClass = dd[5];
    e.deviceProtocol = dd[6];
    e.speed = SpeedCodeFromMbps(ReadSpeed(path + "/speed"));
    std::string vendor = SanitizeUtf8(ReadText(path + "/manufacturer"));
    std::string product = SanitizeUtf8(ReadText(path + "/product"));
    e.description = vendor.empty() ? product : product.empty() ? vendor : vendor + " " + product;
    e.builtin = ReadText(path + "/removable") == "fixed";
    // A composite device can leave its own class at 0, so the interfaces are searched for class 3
    // too.
    e.hid = e.deviceClass == 3 || DeviceRules::ConfigHasInterfaceClass(
                                      d.configDescriptor.data(), d.configDescriptor.size(), 3);
    d.holder = HolderOf(base, n);
    out.push_back(std::move(d));
  }
  return true;
}

bool EnumerateSysfs(const std::string& root, std::vector<UsbDeviceEntry>& out) {
  std::vector<SysfsUsbDevice> devices;
  if (!ReadSysfsUsbDevices(root, devices))
    return false;
  for (auto& d : devices) {
    UsbDeviceEntry e = d.entry;
    // Hubs skip the policy, and "hub" takes the place of any holder text.
    if (e.deviceClass == 9) {
      e.capturable = false;
      e.reason = "hub";
    } else {
      e.reason = d.holder;
      e.capturable = e.reason.empty();
      // The policy runs after the holder is filled in so that its refusal can replace the reason:
      // a mouse bound to usbhid ends as "keyboard or mouse".
      DeviceRules::ApplyDevicePolicy(e, d.configDescriptor.data(), d.configDescriptor.size());
    }
    out.push_back(std::move(e));
  }
  return true;
}

} // namespace Quorvane::Usb
