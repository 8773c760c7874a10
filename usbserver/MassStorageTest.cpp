#include "usbserver/MassStorage.h"

#include "usbserver/DescriptorHelpers.h"
#include "usbserver/testing/FakeBotDisk.h"
#include "usbserver/testing/FakeUsbBackend.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <deque>

namespace Quorvane::Usb {
namespace {

std::vector<uint8_t> RequestPacket(uint32_t device, uint8_t bulkOut, uint8_t bulkIn, uint16_t flags,
                                   uint32_t inLength, uint32_t outLength,
                                   const std::vector<uint8_t>& cbw, size_t extra = 0) {
  std::vector<uint8_t> p(12 + 60 + outLength + extra, 0);
  StoreLe32(p.data(), kPacketMagic);
  StoreLe16(p.data() + 4, 16);
  StoreLe32(p.data() + 8, uint32_t(p.size() - 12));
  uint8_t* h = p.data() + 12;
  StoreLe64(h, 77);
  StoreLe32(h + 8, device);
  h[12] = bulkOut;
  h[13] = bulkIn;
  StoreLe16(h + 14, flags);
  StoreLe32(h + 16, inLength);
  StoreLe32(h + 20, outLength);
  std::memcpy(h + 28, cbw.data(), std::min<size_t>(cbw.size(), 31));
  return p;
}

TEST(MassStorage, ParseRequestChecksInOrder) {
  auto cbw = BuildCbw(5, 512, 0x80, 0, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0});
  QUORVANE_USB_BOT_REQUEST r;
  const uint8_t* out = nullptr;
  auto good = RequestPacket(1, 0x02, 0x81, 1, 512, 0, cbw);
  ASSERT_TRUE(QuorvaneUsbBotParseRequest(good.data(), good.size(), r, &out));
  EXPECT_EQ(r.device, 1u);
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(QuorvaneUsbBotParseRequest(good.data(), 71, r, &out));
  auto tooLong = RequestPacket(1, 0x02, 0x81, 1, 65537, 0, cbw);
  EXPECT_FALSE(QuorvaneUsbBotParseRequest(tooLong.data(), tooLong.size(), r, &out));
  auto both = RequestPacket(1, 0x02, 0x81, 1, 1, 1, cbw);
  EXPECT_FALSE(QuorvaneUsbBotParseRequest(both.data(), both.size(), r, &out));
  auto write = RequestPacket(1, 0x02, 0x81, 1, 0, 512, cbw);
  ASSERT_TRUE(QuorvaneUsbBotParseRequest(write.data(), write.size(), r, &out));
  EXPECT_EQ(out, write.data() + 72);
  EXPECT_FALSE(QuorvaneUsbBotParseRequest(write.data(), write.size() - 1, r, &out));
  auto badSig = RequestPacket(1, 0x02, 0x81, 1, 0, 0, std::vector<uint8_t>(31, 0));
  EXPECT_FALSE(QuorvaneUsbBotParseRequest(badSig.data(), badSig.size(), r, &out));
  auto badOut = RequestPacket(1, 0x82, 0x81, 1, 0, 0, cbw);
  EXPECT_FALSE(QuorvaneUsbBotParseRequest(badOut.data(), badOut.size(), r, &out));
  auto badIn = RequestPacket(1, 0x02, 0x01, 1, 0, 0, cbw);
  EXPECT_FALSE(QuorvaneUsbBotParseRequest(badIn.data(), badIn.size(), r, &out));

  auto withEpoch = RequestPacket(1, 0x02, 0x81, 1 | 2, 512, 0, cbw, 8);
  StoreLe64(withEpoch.data() + 72, 0xABCDEF);
  ASSERT_TRUE(QuorvaneUsbBotParseRequest(withEpoch.data(), withEpoch.size(), r, &out));
  uint64_t epoch = 0;
  ASSERT_TRUE(QuorvaneUsbBotRequestEpoch(withEpoch.data(), withEpoch.size(), r, epoch));
  EXPECT_EQ(epoch, 0xABCDEFu);
  EXPECT_FALSE(QuorvaneUsbBotRequestEpoch(withEpoch.data(), withEpoch.size() - 1, r, epoch));
}

TEST(MassStorage, RefusalIsFlagsOneAndTheStatus) {
  auto cbw = BuildCbw(5, 0, 0, 0, {0, 0, 0, 0, 0, 0});
  QUORVANE_USB_BOT_REQUEST r;
  auto p = RequestPacket(4, 0x02, 0x81, 1, 0, 0, cbw);
  ASSERT_TRUE(QuorvaneUsbBotParseRequest(p.data(), p.size(), r, nullptr));
  auto refusal = QuorvaneUsbBotRefuse(r, kStatusInvalidParameter);
  ASSERT_EQ(refusal.size(), 68u);
  QUORVANE_USB_BOT_RESPONSE resp;
  ASSERT_TRUE(
      QuorvaneUsbBotParseResponse(refusal.data(), refusal.size(), resp, nullptr, nullptr, nullptr));
  EXPECT_EQ(resp.urbId, 77u);
  EXPECT_EQ(resp.device, 4u);
  EXPECT_EQ(resp.flags, 1);
  EXPECT_EQ(resp.cbwNtStatus, kStatusInvalidParameter);
  EXPECT_EQ(resp.bulkIn, 0x81);
  refusal[14] = 16;
  EXPECT_FALSE(
      QuorvaneUsbBotParseResponse(refusal.data(), refusal.size(), resp, nullptr, nullptr, nullptr));
}

TEST(MassStorage, ClassifyTable) {
  struct Row {
    std::vector<uint8_t> cdb;
    uint8_t flags;
    uint32_t length;
    uint32_t kind;
    uint64_t lba;
    uint32_t blocks;
  };
  const Row rows[] = {
      {{0x00, 0, 0, 0, 0, 0}, 0, 0, 2, 0, 0},
      {{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 0x80, 32, 2, 0, 0},
      {{0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 0x80, 32, 3, 0, 0},
      {{0x28, 0, 0, 0, 1, 0, 0, 0, 8, 0}, 0x80, 4096, 1, 256, 8},
      {{0x28, 0, 0, 0, 1, 0, 0, 0, 8}, 0x80, 4096, 3, 0, 0}, // CDB too short
      {{0x28, 0, 0, 0, 1, 0, 0, 0, 0, 0}, 0x80, 4096, 3, 256, 0},
      {{0xA8, 0, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0}, 0x80, 2048, 1, 2, 4},
      {{0x88, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 0x80, 512, 1, 1ULL << 32, 1},
      {{0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, 512, 3, 0, 0},
  };
  for (const auto& row : rows) {
    auto cbw = BuildCbw(9, row.length, row.flags, 0x13, row.cdb);
    auto c = QuorvaneUsbBotClassify(cbw.data());
    EXPECT_EQ(c.kind, row.kind) << int(row.cdb[0]);
    EXPECT_EQ(c.lba, row.lba) << int(row.cdb[0]);
    EXPECT_EQ(c.blocks, row.blocks) << int(row.cdb[0]);
    EXPECT_EQ(c.lun, 3);
    EXPECT_EQ(c.tag, 9u);
  }
  auto fua = BuildCbw(1, 512, 0x80, 0, {0x88, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0});
  EXPECT_EQ(QuorvaneUsbBotClassify(fua.data()).fua, 1);
  EXPECT_EQ(QuorvaneUsbBotClassify(nullptr).kind, 0u);
}

TEST(MassStorage, BatchModeAndArrivalFlags) {
  struct Row {
    const char* value;
    uint32_t mode;
    uint8_t flags;
  };
  const Row rows[] = {{nullptr, 7, 6}, {"", 7, 6},    {"0", 0, 0},   {"1", 1, 2}, {"5", 5, 6},
                      {"0x6", 6, 2},   {"012", 2, 2}, {"abc", 7, 6}, {"15", 7, 6}};
  for (const auto& r : rows) {
    if (r.value)
      setenv("QUORVANE_USB_BOT_BATCH", r.value, 1);
    else
      unsetenv("QUORVANE_USB_BOT_BATCH");
    EXPECT_EQ(QuorvaneUsbBotBatchMode(), r.mode) << (r.value ? r.value : "unset");
    EXPECT_EQ(QuorvaneUsbBotArrivalFlags(), r.flags) << (r.value ? r.value : "unset");
  }
  unsetenv("QUORVANE_USB_BOT_BATCH");
}

// A transport that answers from a script and records the recovery it was asked for.
struct ScriptedTransport {
  struct Step {
    Step(uint32_t n = 0, uint32_t u = 0, std::vector<uint8_t> bytes = {})
        : nt(n), usbd(u), in(std::move(bytes)) {}
    uint32_t nt, usbd;
    std::vector<uint8_t> in;
    uint32_t actual = 0;
  };
  std::deque<Step> steps;
  std::vector<uint8_t> clearHalts;
  int resets = 0;
  std::vector<uint32_t> timeouts;

  QuorvaneUsbBotTransport Make() {
    QuorvaneUsbBotTransport t;
    t.transfer = [this](uint8_t, const uint8_t*, uint32_t outLength, uint32_t, uint32_t timeout,
                        uint32_t& nt, uint32_t& usbd, uint32_t& actual, std::vector<uint8_t>& in) {
      timeouts.push_back(timeout);
      Step s = steps.empty() ? Step{} : steps.front();
      if (!steps.empty())
        steps.pop_front();
      nt = s.nt;
      usbd = s.usbd;
      in = s.in;
      actual = s.actual ? s.actual : uint32_t(in.empty() ? outLength : in.size());
    };
    t.clearHalt = [this](uint8_t ep) {
      clearHalts.push_back(ep);
      return true;
    };
    t.reset = [this] {
      ++resets;
      return true;
    };
    return t;
  }
};

std::vector<uint8_t> Csw(uint32_t tag, uint8_t status) {
  std::vector<uint8_t> c(13, 0);
  StoreLe32(c.data(), 0x53425355);
  StoreLe32(c.data() + 4, tag);
  c[12] = status;
  return c;
}

QUORVANE_USB_BOT_REQUEST Request(uint16_t flags, uint32_t inLength, uint32_t timeoutMs = 0) {
  QUORVANE_USB_BOT_REQUEST r;
  r.bulkIn = 0x81;
  r.bulkOut = 0x02;
  r.flags = flags;
  r.inLength = inLength;
  r.timeoutMs = timeoutMs;
  auto cbw = BuildCbw(0x42, inLength, inLength ? 0x80 : 0, 0, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
  std::memcpy(r.cbw, cbw.data(), 31);
  return r;
}

QUORVANE_USB_BOT_RESPONSE Parse(const std::vector<uint8_t>& p) {
  QUORVANE_USB_BOT_RESPONSE r;
  EXPECT_TRUE(QuorvaneUsbBotParseResponse(p.data(), p.size(), r, nullptr, nullptr, nullptr));
  return r;
}

TEST(MassStorage, ExecuteRecoversByTheRules) {
  using S = ScriptedTransport::Step;
  { // CBW stall: one reset, head only with flag 1.
    ScriptedTransport t;
    t.steps = {S{kStatusUnsuccessful, kUrbStall}};
    auto r = Parse(QuorvaneUsbBotExecute(Request(1, 512), nullptr, t.Make()));
    EXPECT_EQ(r.flags, 1);
    EXPECT_EQ(t.resets, 1);
    EXPECT_EQ(t.timeouts, std::vector<uint32_t>{30000});
  }
  { // Data-IN stall: clear halt on bulk IN, CSW still read.
    ScriptedTransport t;
    t.steps = {S{}, S{kStatusUnsuccessful, kUrbStall}, S{0, 0, Csw(0x42, 1)}};
    auto r = Parse(QuorvaneUsbBotExecute(Request(1, 512), nullptr, t.Make()));
    EXPECT_EQ(r.flags, 1 | 2 | 4);
    EXPECT_EQ(t.clearHalts, std::vector<uint8_t>{0x81});
    EXPECT_EQ(t.resets, 0);
    EXPECT_EQ(r.cswActual, 13u);
  }
  { // CSW stalls twice: two clear halts, then a reset.
    ScriptedTransport t;
    t.steps = {S{}, S{kStatusUnsuccessful, kUrbStall}, S{kStatusUnsuccessful, kUrbStall}};
    auto r = Parse(QuorvaneUsbBotExecute(Request(1, 0, 1500), nullptr, t.Make()));
    EXPECT_EQ(r.flags, 1 | 4);
    EXPECT_EQ(r.cswUsbdStatus, kUrbStall);
    EXPECT_EQ(t.clearHalts, (std::vector<uint8_t>{0x81, 0x81}));
    EXPECT_EQ(t.resets, 1);
    EXPECT_EQ(t.timeouts[0], 1500u);
  }
  { // Phase error resets; status 1 does not; no flag 1, no CSW.
    ScriptedTransport phase;
    phase.steps = {S{}, S{0, 0, Csw(0x42, 2)}};
    QuorvaneUsbBotExecute(Request(1, 0), nullptr, phase.Make());
    EXPECT_EQ(phase.resets, 1);
    ScriptedTransport failed;
    failed.steps = {S{}, S{0, 0, Csw(0x42, 1)}};
    QuorvaneUsbBotExecute(Request(1, 0), nullptr, failed.Make());
    EXPECT_EQ(failed.resets, 0);
    ScriptedTransport noCsw;
    noCsw.steps = {S{}, S{0, 0, std::vector<uint8_t>(512, 7)}};
    auto r = Parse(QuorvaneUsbBotExecute(Request(0, 512), nullptr, noCsw.Make()));
    EXPECT_EQ(r.flags, 1 | 2);
    EXPECT_EQ(r.dataActual, 512u);
  }
  { // Device gone in the data stage: no reset, no CSW.
    ScriptedTransport t;
    t.steps = {S{}, S{kStatusDeviceNotConnected, 0}};
    auto r = Parse(QuorvaneUsbBotExecute(Request(1, 512), nullptr, t.Make()));
    EXPECT_EQ(r.flags, 1 | 2);
    EXPECT_EQ(t.resets, 0);
  }
}

// The executor against the scripted flash drive, through its back-end as the pump drives it.
struct DiskRig {
  std::string path;
  std::vector<uint8_t> image;
  std::unique_ptr<Testing::FakeBotDisk> disk;
  Testing::FakeUsbBus bus;
  std::unique_ptr<IUsbBackend> backend;
  int clearHalts = 0, resets = 0;

  DiskRig() {
    char tmpl[] = "/tmp/qusb-exec-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    image.resize(16 * 512);
    for (size_t i = 0; i < image.size(); ++i)
      image[i] = uint8_t(i * 7 + i / 512);
    EXPECT_EQ(write(fd, image.data(), image.size()), ssize_t(image.size()));
    close(fd);
    disk = std::make_unique<Testing::FakeBotDisk>(path);
    bus.Add(disk->MakeDevice("0x01200000"));
    backend = bus.Factory()();
    EXPECT_TRUE(backend->Open("0x01200000"));
  }
  ~DiskRig() {
    backend.reset();
    unlink(path.c_str());
  }
  QuorvaneUsbBotTransport Transport() {
    QuorvaneUsbBotTransport t;
    t.transfer = [this](uint8_t ep, const uint8_t* out, uint32_t outLength, uint32_t inLength,
                        uint32_t timeoutMs, uint32_t& nt, uint32_t& usbd, uint32_t& actual,
                        std::vector<uint8_t>& in) {
      UsbTransfer x;
      x.endpoint = ep;
      x.type = 2;
      x.direction = (ep & 0x80) ? 1 : 0;
      x.length = x.direction ? inLength : outLength;
      x.timeout = timeoutMs;
      uint32_t status = kUrbFailed;
      actual = 0;
      backend->SubmitUrb(x, out, outLength, status, actual, in);
      WireStatus w = TranslateUrbStatus(status);
      nt = w.ntStatus;
      usbd = w.usbdStatus;
    };
    t.clearHalt = [this](uint8_t) {
      ++clearHalts;
      return true;
    };
    t.reset = [this] {
      ++resets;
      UsbTransfer x;
      QuorvaneUsbBotResetSetup(0, x.setup);
      uint32_t status = 0, actual = 0;
      std::vector<uint8_t> in;
      backend->SubmitUrb(x, nullptr, 0, status, actual, in);
      return status == 0;
    };
    return t;
  }
  // One READ(10) of count blocks at lba, with every stage.
  QUORVANE_USB_BOT_RESPONSE Read(uint32_t tag, uint32_t lba, uint16_t count,
                                 std::vector<uint8_t>* data = nullptr) {
    QUORVANE_USB_BOT_REQUEST req;
    req.bulkIn = 0x81;
    req.bulkOut = 0x02;
    req.flags = kBotCswStage;
    req.inLength = count * 512u;
    req.timeoutMs = 1000;
    auto cbw = BuildCbw(tag, req.inLength, 0x80, 0,
                        {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                         uint8_t(lba), 0, uint8_t(count >> 8), uint8_t(count), 0});
    std::memcpy(req.cbw, cbw.data(), 31);
    auto payload = QuorvaneUsbBotExecute(req, nullptr, Transport());
    QUORVANE_USB_BOT_RESPONSE r;
    const uint8_t* in = nullptr;
    size_t size = 0;
    EXPECT_TRUE(
        QuorvaneUsbBotParseResponse(payload.data(), payload.size(), r, nullptr, &in, &size));
    if (data)
      data->assign(in, in + size);
    return r;
  }
};

TEST(MassStorage, ExecuteAgainstTheScriptedDrive) {
  { // A clean read returns the image's bytes and a passing CSW.
    DiskRig rig;
    std::vector<uint8_t> data;
    auto r = rig.Read(1, 2, 2, &data);
    EXPECT_EQ(r.flags, kBotRespCbw | kBotRespData | kBotRespCsw);
    EXPECT_EQ(data, std::vector<uint8_t>(rig.image.begin() + 1024, rig.image.begin() + 2048));
    EXPECT_EQ(r.cswActual, 13u);
    EXPECT_EQ(r.csw[12], 0);
    EXPECT_EQ(rig.resets, 0);
  }
  { // A medium error: the drive stalls the data stage and fails the command in its CSW; no
    // reset recovery, and the drive still answers the next command.
    DiskRig rig;
    Testing::FakeBotDisk::Script script;
    script.mediumErrorLba = 5;
    rig.disk->SetScript(script);
    auto r = rig.Read(2, 4, 2);
    EXPECT_EQ(r.dataUsbdStatus, kUrbStall);
    EXPECT_EQ(r.dataActual, 0u);
    EXPECT_EQ(r.cswNtStatus, 0u);
    ASSERT_EQ(r.cswActual, 13u);
    EXPECT_EQ(LoadLe32(r.csw + 4), 2u);
    EXPECT_EQ(LoadLe32(r.csw + 8), 1024u); // nothing moved
    EXPECT_EQ(r.csw[12], 1);
    EXPECT_EQ(rig.clearHalts, 1);
    EXPECT_EQ(rig.resets, 0);
    EXPECT_EQ(rig.Read(3, 0, 1).csw[12], 0);
  }
  { // A phase error is answered with a reset recovery.
    DiskRig rig;
    Testing::FakeBotDisk::Script script;
    script.phaseErrorNext = true;
    rig.disk->SetScript(script);
    EXPECT_EQ(rig.Read(4, 0, 1).csw[12], 2);
    EXPECT_EQ(rig.resets, 1);
    EXPECT_EQ(rig.disk->ResetCount(), 1);
  }
  { // A stalled data stage and a stalled first CSW read are cleared and the CSW still read.
    DiskRig rig;
    Testing::FakeBotDisk::Script script;
    script.stallNextData = true;
    script.stallNextCsw = true;
    rig.disk->SetScript(script);
    auto r = rig.Read(5, 0, 1);
    EXPECT_EQ(r.dataUsbdStatus, kUrbStall);
    EXPECT_EQ(r.cswNtStatus, 0u);
    EXPECT_EQ(LoadLe32(r.csw + 4), 5u);
    EXPECT_EQ(rig.clearHalts, 2);
    EXPECT_EQ(rig.resets, 0);
  }
  { // Unplugged in the data stage: device gone, no CSW and no reset.
    DiskRig rig;
    Testing::FakeBotDisk::Script script;
    script.unplugAtDataTransfer = 1;
    rig.disk->SetScript(script);
    auto r = rig.Read(6, 0, 1);
    EXPECT_EQ(r.flags, kBotRespCbw | kBotRespData);
    EXPECT_EQ(r.dataNtStatus, kStatusDeviceNotConnected);
    EXPECT_EQ(rig.resets, 0);
  }
}

} // namespace
} // namespace Quorvane::Usb
