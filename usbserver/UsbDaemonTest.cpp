#include "usbserver/UsbDaemon.h"

#include "platform/ipc/IpcFrame.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace Quorvane::Usb {
namespace UsbDaemonTestLocal {
namespace {

using namespace std::chrono_literals;
using Platform::Ipc::IoResult;

// A reply as the peer reads it off the daemon's socket.
nlohmann::json ThroughTheSocket(const nlohmann::json& reply) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(Platform::Ipc::WriteFrame(fds[0], reply, 2000ms), IoResult::kOk);
  Platform::Ipc::FrameDecoder decoder;
  nlohmann::json read;
  EXPECT_EQ(Platform::Ipc::ReadFrame(fds[1], decoder, &read, 2000ms), IoResult::kOk);
  close(fds[0]);
  close(fds[1]);
  return read;
}

// A device writes its own string descriptors. One whose text is not UTF-8 must not cost the
// peer the list: it is listed with U+FFFD in place of what cannot be read, beside the others.
TEST(UsbDaemon, ListReplyKeepsDevicesWhoseDescriptorsAreNotUtf8) {
  const std::string r = "\xEF\xBF\xBD"; // U+FFFD
  UsbDeviceEntry plain;
  plain.id = "0x01100000";
  plain.description = "Flash Drive";
  UsbDeviceEntry hostile;
  hostile.id = "0x01200000";
  hostile.description = "Pad \xFF\xFE";
  hostile.serial = "S\xE2\x82"; // a character cut short
  hostile.vendorId = 0x1234;
  Usbd::Reply reply;
  reply.ok = true;
  reply.hasDevices = true;
  reply.devices = {plain, hostile};

  const nlohmann::json read = ThroughTheSocket(ReplyToJson(reply));
  EXPECT_EQ(read["ok"], true);
  const nlohmann::json& devices = read["devices"];
  ASSERT_TRUE(devices.is_array()) << devices.type_name();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["description"], "Flash Drive");
  EXPECT_EQ(devices[1]["id"], "0x01200000");
  EXPECT_EQ(devices[1]["description"], "Pad " + r + r);
  EXPECT_EQ(devices[1]["serial"], "S" + r);
  EXPECT_EQ(devices[1]["vendorId"], 0x1234);
}

} // namespace
} // namespace UsbDaemonTestLocal
} // namespace Quorvane::Usb
