/*
 * Checks the sysfs reader against directory trees built in a temporary directory, with no real USB
 * hardware. SysfsTree writes the attribute files, interface directories and driver links that the
 * enumeration follows, and the tests compare the resulting entries. The last test feeds descriptor
 * bytes and strings straight to the parsing functions, including input cut short by one byte.
 */
#include "usbserver/linux/SysfsUsb.h"

#include "usbserver/testing/FakeUsbBackend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Quorvane::Usb {
namespace {

namespace fs = std::filesystem;
using Testing::FakeUsbDevice;

// Owns one temporary sysfs root: the constructor creates it and the destructor deletes it with
// everything added since.
class SysfsTree {
public:
  SysfsTree() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qusb-sysfs-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root + "/bus/usb/devices");
    fs::create_directories(root + "/bus/usb/drivers/usbhid");
  }
  ~SysfsTree() { fs::remove_all(root); }
  struct Device {
    std::string name;
    std::vector<uint8_t> dd, cd;
    std::string speed = "480", manufacturer, product, removable = "removable";
    uint32_t devnum = 2;
    std::string driverOnInterface0;
  };
  static Device Make(std::string name, std::vector<uint8_t> dd, std::vector<uint8_t> cd) {
    Device d;
    d.name = std::move(name);
    d.dd = std::move(dd);
    d.cd = std::move(cd);
    return d;
  }
  // Writes one device with a single interface directory, numbered 00. Empty manufacturer or
  // product strings leave their files out, as a device without those strings would.
  void Add(const Device& d) {
    std::string dir = root + "/bus/usb/devices/" + d.name;
    fs::create_directories(dir);
    std::vector<uint8_t> raw = d.dd;
    raw.insert(raw.end(), d.cd.begin(), d.cd.end());
    std::ofstream(dir + "/descriptors", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
    Write(dir + "/speed", d.speed);
    // The bus is the part before the dash: "1-2.3" gives "1". A name with no dash is written
    // whole, which does no harm for "usb1" because the enumeration skips it by name.
    Write(dir + "/busnum", d.name.substr(0, d.name.find('-')));
    Write(dir + "/devnum", std::to_string(d.devnum));
    Write(dir + "/removable", d.removable);
    if (!d.manufacturer.empty())
      Write(dir + "/manufacturer", d.manufacturer);
    if (!d.product.empty())
      Write(dir + "/product", d.product);
    std::string iface = root + "/bus/usb/devices/" + d.name + ":1.0";
    fs::create_directories(iface);
    Write(iface + "/bInterfaceNumber", "00");
    if (!d.driverOnInterface0.empty()) {
      fs::create_directories(root + "/bus/usb/drivers/" + d.driverOnInterface0);
      // The last part of the link target is the driver name that the enumeration reports.
      fs::create_directory_symlink(root + "/bus/usb/drivers/" + d.driverOnInterface0,
                                   iface + "/driver");
    }
  }
  static void Write(const std::string& path, const std::string& text) {
    // The newline mimics sysfs, so the trimming in the readers is exercised too.
    std::ofstream(path) << text << "\n";
  }
  std::string root;
};

TEST(Sysfs, EnumeratesDevicesWithIdsSpeedsHoldersAndPolicy) {
  SysfsTree tree;
  auto hub = SysfsTree::Make("usb1", FakeUsbDevice::DeviceDescriptor(0x1D6B, 2, 9),
                             FakeUsbDevice::ConfigDescriptor({{9, 0, 0, {}}}));
  tree.Add(hub); // a root hub is never listed
  auto disk = SysfsTree::Make("1-2.3", FakeUsbDevice::DeviceDescriptor(0x0781, 0x5567),
                              FakeUsbDevice::ConfigDescriptor({{8, 6, 0x50, {}}}));
  disk.manufacturer = "SanDisk";
  // Neither 0xFF nor 0xFE can start a UTF-8 sequence, so two replacement characters are expected,
  // one for each byte.
  disk.product = "Cruzer \xff\xfe Blade";
  disk.speed = "5000";
  tree.Add(disk);
  auto mouse = SysfsTree::Make("1-4", FakeUsbDevice::DeviceDescriptor(0x046D, 0xC077),
                               FakeUsbDevice::ConfigDescriptor({{3, 1, 2, {}}}));
  mouse.speed = "1.5";
  mouse.driverOnInterface0 = "usbhid";
  mouse.product = "Mouse";
  tree.Add(mouse);
  auto camera = SysfsTree::Make("2-1", FakeUsbDevice::DeviceDescriptor(0x1234, 1),
                                FakeUsbDevice::ConfigDescriptor({{255, 0, 0, {}}}));
  camera.removable = "fixed";
  camera.speed = "12";
  camera.driverOnInterface0 = "usbfs";
  tree.Add(camera);
  // Unlike "usb1", a hub plugged into a port is listed, but marked as not capturable.
  auto innerHub = SysfsTree::Make("3-1", FakeUsbDevice::DeviceDescriptor(0x05E3, 0x0608, 9),
                                  FakeUsbDevice::ConfigDescriptor({{9, 0, 0, {}}}));
  tree.Add(innerHub);
  // Seven port levels are more than the id has room for, which forces the form built from the
  // device number.
  auto deep = SysfsTree::Make("3-1.2.3.4.5.6.7", FakeUsbDevice::DeviceDescriptor(0x1234, 2),
                              FakeUsbDevice::ConfigDescriptor({{255, 0, 0, {}}}));
  deep.devnum = 33;
  tree.Add(deep);

  std::vector<UsbDeviceEntry> list;
  ASSERT_TRUE(EnumerateSysfs(tree.root, list));
  // Six devices were added and the root hub is left out. The indexes below follow the sorted
  // names: 1-2.3, 1-4, 2-1, 3-1, then the deep one.
  ASSERT_EQ(list.size(), 5u);
  const auto& d = list[0];
  // The top byte is the bus, then comes one hex digit for each port: bus 1, ports 2 and 3.
  EXPECT_EQ(d.id, "0x01230000");
  EXPECT_EQ(d.description, "SanDisk Cruzer \xEF\xBF\xBD\xEF\xBF\xBD Blade");
  EXPECT_EQ(d.speed, 4);
  EXPECT_TRUE(d.capturable);
  EXPECT_EQ(d.vendorId, 0x0781);
  const auto& m = list[1];
  EXPECT_EQ(m.id, "0x01400000");
  EXPECT_EQ(m.speed, 1);
  EXPECT_TRUE(m.hid);
  EXPECT_FALSE(m.capturable);
  EXPECT_TRUE(m.policyRefused);
  // usbhid holds this interface as well, but the policy's reason wins over the holder's.
  EXPECT_EQ(m.reason, "keyboard or mouse");
  const auto& c = list[2];
  EXPECT_EQ(c.id, "0x02100000");
  EXPECT_EQ(c.speed, 2);
  EXPECT_TRUE(c.builtin);
  EXPECT_FALSE(c.capturable);
  EXPECT_EQ(c.reason, "in use by another process (interface 0)");
  EXPECT_EQ(list[3].reason, "hub");
  EXPECT_FALSE(list[3].policyRefused);
  // Bus 3 is in the top byte and device number 33 is 0x21 in the low bits.
  EXPECT_EQ(list[4].id, "0x03000021"); // seven levels: bus and device number
  EXPECT_TRUE(SysfsDevicePresent(tree.root, "1-4"));
  EXPECT_FALSE(SysfsDevicePresent(tree.root, "1-9"));
  EXPECT_FALSE(SysfsDevicePresent(tree.root, "../1-4"));

  SysfsTree::Device held = mouse;
  held.name = "1-5";
  held.dd = FakeUsbDevice::DeviceDescriptor(0x1234, 3);
  // With subclass and protocol 0 this is HID but no boot keyboard or mouse, so the policy lets it
  // pass and the holder text remains.
  held.cd = FakeUsbDevice::ConfigDescriptor({{3, 0, 0, {}}});
  tree.Add(held);
  // EnumerateSysfs appends, so the old entries must go first.
  list.clear();
  ASSERT_TRUE(EnumerateSysfs(tree.root, list));
  // "1-5" sorts right after "1-4", which pushes the camera to index 3.
  EXPECT_EQ(list[2].reason, "held by driver usbhid (interface 0)");
  EXPECT_FALSE(list[2].policyRefused);
}

TEST(Sysfs, NoUsbIsAnEmptyList) {
  std::vector<UsbDeviceEntry> list;
  EXPECT_TRUE(EnumerateSysfs("/nonexistent-root", list));
  EXPECT_TRUE(list.empty());
}

TEST(Sysfs, DescriptorFilesAndNames) {
  std::vector<uint8_t> device, config;
  auto dd = FakeUsbDevice::DeviceDescriptor(1, 2);
  auto cd = FakeUsbDevice::ConfigDescriptor({{8, 6, 0x50, {{0x81, 2, 512}}}});
  std::vector<uint8_t> raw = dd;
  raw.insert(raw.end(), cd.begin(), cd.end());
  ASSERT_TRUE(SplitSysfsDescriptors(raw, device, config));
  EXPECT_EQ(device, dd);
  EXPECT_EQ(config, cd);
  raw.pop_back(); // a configuration cut short is left out, the device kept
  ASSERT_TRUE(SplitSysfsDescriptors(raw, device, config));
  EXPECT_TRUE(config.empty());
  // One byte short of a device descriptor fails the whole split.
  EXPECT_FALSE(
      SplitSysfsDescriptors(std::vector<uint8_t>(dd.begin(), dd.begin() + 17), device, config));
  auto second = FakeUsbDevice::ConfigDescriptor({{255, 0, 0, {{0x86, 2, 512}}}});
  // Offset 5 is bConfigurationValue; the two configurations must differ there to be told apart.
  second[5] = 2;
  std::vector<uint8_t> both = dd;
  both.insert(both.end(), cd.begin(), cd.end());
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(SysfsConfigWithValue(both, 1), cd);
  EXPECT_EQ(SysfsConfigWithValue(both, 2), second);
  EXPECT_TRUE(SysfsConfigWithValue(both, 3).empty());
  // The second configuration now claims one byte more than is left, so the walk stops before
  // comparing its value.
  both.pop_back();
  EXPECT_TRUE(SysfsConfigWithValue(both, 2).empty());
  EXPECT_EQ(SanitizeUtf8("caf\xC3\xA9\n"), "caf\xC3\xA9");
  // C0 AF is an overlong slash: C0 is no valid lead and AF is then a stray continuation byte.
  EXPECT_EQ(SanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // These bytes would encode the surrogate U+D800. The lead is rejected, then both continuation
  // bytes, giving three replacements.
  EXPECT_EQ(SanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(SanitizeUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(SanitizeUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

} // namespace
} // namespace Quorvane::Usb
