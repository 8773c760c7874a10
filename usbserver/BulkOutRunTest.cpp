/*
 * Table-driven checks of the run's arithmetic, with no device or pump involved. They cover which
 * lengths may join, how the time-outs combine, and how a finished transfer's status and byte count
 * are shared out among the URBs.
 */
#include "usbserver/BulkOutRun.h"

#include "usbserver/UsbBackend.h"
#include "wireformat/UsbPackets.h"

#include <gtest/gtest.h>

namespace Quorvane::Usb {
namespace {

// Each case joins its lengths in turn to a run on an endpoint of 512-byte packets (0: unknown).
TEST(BulkOutRun, OnlyWholePacketUrbsJoinUpToTheTransferLimit) {
  // lengths and joined run in parallel, one expected result per Join call. A refusal must not end
  // the run: 1000 leaves a remainder of 488 against 512-byte packets and is turned away, yet the
  // 65536 after it still joins.
  struct Case {
    const char* name;
    uint16_t maxPacket;
    std::vector<uint32_t> lengths;
    std::vector<bool> joined;
  } cases[] = {
      {"whole packets", 512, {65536, 65536, 1024}, {true, true, true}},
      {"a URB ending in part of a packet stays out",
       512,
       {65536, 1000, 65536},
       {true, false, true}},
      {"a command block never joins", 512, {31, 65536}, {false, true}},
      {"nothing empty", 512, {0, 512}, {false, true}},
      {"a packet size not known makes no run", 0, {65536, 65536}, {false, false}},
      {"super-speed packets", 1024, {65536, 512}, {true, false}},
      {"up to the limit and no further",
       512,
       {kMaxBulkTransferLength - 65536, 65536, 512},
       {true, true, false}},
  };
  for (const auto& c : cases) {
    BulkOutRun run(c.maxPacket);
    // Sums only the lengths expected to join, so the check of Bytes() after the loop also shows
    // that a refused URB added nothing.
    uint32_t bytes = 0;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      EXPECT_EQ(run.Join(c.lengths[i], 1000), c.joined[i]) << c.name << ", URB " << i;
      bytes += c.joined[i] ? c.lengths[i] : 0;
    }
    EXPECT_EQ(run.Bytes(), bytes) << c.name;
  }
}

// Two time-outs of 30000 must give 60000, not the larger of the two. In the second run the URB
// without a time-out sits in the middle, so a timed URB joining after it must not bring the limit
// back.
TEST(BulkOutRun, TheTransferWaitsForEveryUrbsTime) {
  BulkOutRun timed(512);
  timed.Join(512, 30000);
  timed.Join(512, 30000);
  EXPECT_EQ(timed.TimeoutMs(), 60000u);
  BulkOutRun unlimited(512);
  unlimited.Join(512, 30000);
  unlimited.Join(512, 0);
  unlimited.Join(512, 30000);
  EXPECT_EQ(unlimited.TimeoutMs(), 0u);
}

// A run of three 4 KiB URBs and what the one transfer for them gives each.
TEST(BulkOutRun, AnswersFollowWhatTheTransferMoved) {
  using A = BulkOutRun::Answer;
  // The run is always 3 x 4096 = 12288 bytes. With 6000 moved, the first URB takes 4096, the
  // second the remaining 1904, and the third has no answer.
  struct Case {
    const char* name;
    uint32_t status, actual;
    std::vector<A> answers;
  } cases[] = {
      {"all moved", kUrbSuccess, 12288, {{0, 0, 4096}, {0, 0, 4096}, {0, 0, 4096}}},
      {"the device took two: the third goes alone",
       kUrbSuccess,
       8192,
       {{0, 0, 4096}, {0, 0, 4096}}},
      {"it ended inside the second", kUrbSuccess, 6000, {{0, 0, 4096}, {0, 0, 1904}}},
      {"nothing taken", kUrbSuccess, 0, {}},
      {"a count past the run is the run",
       kUrbSuccess,
       99999,
       {{0, 0, 4096}, {0, 0, 4096}, {0, 0, 4096}}},
      {"stalled: every URB fails",
       kUrbStall,
       0,
       {{kStatusUnsuccessful, kUrbStall, 0},
        {kStatusUnsuccessful, kUrbStall, 0},
        {kStatusUnsuccessful, kUrbStall, 0}}},
      {"timed out",
       kUrbTimeout,
       0,
       {{kStatusIoTimeout, 0, 0}, {kStatusIoTimeout, 0, 0}, {kStatusIoTimeout, 0, 0}}},
      {"the device left",
       kUrbNoDevice,
       0,
       {{kStatusDeviceNotConnected, 0, 0},
        {kStatusDeviceNotConnected, 0, 0},
        {kStatusDeviceNotConnected, 0, 0}}},
  };
  for (const auto& c : cases) {
    BulkOutRun run(512);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(run.Join(4096, 1000));
    const auto got = run.Settle(c.status, c.actual);
    // This has to be an assertion that stops the test, since the loop below indexes c.answers by
    // the size of got.
    ASSERT_EQ(got.size(), c.answers.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ntStatus, c.answers[i].ntStatus) << c.name << ", URB " << i;
      EXPECT_EQ(got[i].usbdStatus, c.answers[i].usbdStatus) << c.name << ", URB " << i;
      EXPECT_EQ(got[i].actual, c.answers[i].actual) << c.name << ", URB " << i;
    }
  }
}

} // namespace
} // namespace Quorvane::Usb
