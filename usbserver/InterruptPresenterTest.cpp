#include "usbserver/InterruptPresenter.h"
#include "usbserver/InterruptPusher.h"
#include "wireformat/UsbPackets.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Quorvane::Usb {
namespace {

using P = QuorvaneUsbInterruptPresenter;

std::vector<uint8_t> Report(uint32_t epoch, uint32_t seq, std::vector<uint8_t> data,
                            uint32_t status = 0, uint32_t device = 1, uint8_t ep = 0x81) {
  return QuorvaneUsbIntReportBody(device, ep, epoch, seq, status, 0, data.data(),
                                  uint32_t(data.size()));
}

struct Body {
  uint8_t op;
  uint32_t epoch, value, perRead;
};
Body Read(const std::vector<uint8_t>& b) {
  return {b[5], LoadLe32(b.data() + 8), LoadLe32(b.data() + 12), LoadLe32(b.data() + 16)};
}

std::function<uint32_t()> Epochs() {
  auto n = std::make_shared<uint32_t>(100);
  return [n] { return (*n)++; };
}

TEST(InterruptPresenter, TakesRequestsOnlyForPushingDevices) {
  P p(4, 16, Epochs());
  P::Actions a;
  EXPECT_FALSE(p.OnGuestUrb(1, 0x81, 1, 8, a)); // unknown device
  p.SetDevice(1, false);
  EXPECT_FALSE(p.OnGuestUrb(1, 0x81, 1, 8, a)); // arrival without the push flag
  setenv("QUORVANE_USB_INT_PUSH", "0", 1);
  p.SetDevice(1, true);
  EXPECT_FALSE(p.Pushes(1)); // switched off on this side
  unsetenv("QUORVANE_USB_INT_PUSH");
  EXPECT_TRUE(a.sends.empty() && a.completions.empty());
  // Bytes per read at open: the request's length, 64 for none, at most 65536; one open only.
  struct Case {
    uint32_t length, perRead;
  } cases[] = {{8, 8}, {0, 64}, {100000, 65536}};
  for (const auto& c : cases) {
    P q(4, 16, Epochs());
    q.SetDevice(1, true);
    P::Actions b;
    EXPECT_TRUE(q.OnGuestUrb(1, 0x81, 1, c.length, b));
    EXPECT_TRUE(q.OnGuestUrb(1, 0x81, 2, c.length, b));
    ASSERT_EQ(b.sends.size(), 1u);
    Body open = Read(b.sends[0]);
    EXPECT_EQ(open.op, 1);
    EXPECT_EQ(open.epoch, 100u);
    EXPECT_EQ(open.value, 4u);
    EXPECT_EQ(open.perRead, c.perRead);
  }
}

TEST(InterruptPresenter, CreditsFollowTheWindow) {
  struct Case {
    uint32_t window, reports, credit; // a credit of `credit` after `reports` consumed
  } cases[] = {{4, 4, 4}, {16, 8, 8}, {0, 1, 1}};
  for (const auto& c : cases) {
    P p(c.window, 64, Epochs());
    p.SetDevice(1, true);
    P::Actions a;
    p.OnGuestUrb(1, 0x81, 1, 8, a); // opens
    a = {};
    for (uint32_t i = 0; i < c.reports; ++i) {
      auto r = Report(100, i, {uint8_t(i)});
      p.OnReport(r.data(), r.size(), a);
      p.OnGuestUrb(1, 0x81, 2 + i, 8, a);
    }
    EXPECT_EQ(a.completions.size(), size_t(c.reports)) << c.window;
    ASSERT_EQ(a.sends.size(), 1u) << c.window;
    EXPECT_EQ(Read(a.sends[0]).op, 2);
    EXPECT_EQ(Read(a.sends[0]).value, c.credit);
  }
}

TEST(InterruptPresenter, SequencesStaleWaitersAndUndelivered) {
  P p(16, 16, Epochs());
  p.SetDevice(1, true);
  P::Actions a;
  p.OnGuestUrb(1, 0x81, 1, 8, a);
  auto r5 = Report(100, 5, {1});
  auto r9 = Report(100, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  auto r4 = Report(100, 4, {1});
  auto other = Report(99, 10, {1});
  p.OnReport(r5.data(), r5.size(), a);
  p.OnGuestUrb(1, 0x81, 2, 8, a);
  p.OnReport(r9.data(), r9.size(), a);
  p.OnReport(r4.data(), r4.size(), a);
  p.OnReport(other.data(), other.size(), a);
  auto t = p.GetTotals();
  EXPECT_EQ(t.accepted, 2u);
  EXPECT_EQ(t.gaps, 5u + 3u); // 0..4 skipped, then 6..8
  EXPECT_EQ(t.stale, 2u);
  ASSERT_EQ(a.completions.size(), 2u);
  EXPECT_EQ(a.completions[1].data.size(), 8u); // cut to the request's length
  // Short or inconsistent payloads count nowhere.
  auto cut = Report(100, 10, {1, 2, 3});
  p.OnReport(cut.data(), cut.size() - 1, a);
  p.OnReport(cut.data(), 27, a);
  EXPECT_EQ(p.GetTotals().accepted + p.GetTotals().stale, 4u);
  // The 65th parked request pushes out the first with a time-out, which Undelivered ignores.
  a = {};
  for (uint64_t i = 0; i < 65; ++i)
    p.OnGuestUrb(1, 0x81, 100 + i, 8, a);
  ASSERT_EQ(a.completions.size(), 1u);
  EXPECT_EQ(a.completions[0].urbId, 100u);
  EXPECT_EQ(a.completions[0].status, P::kTimeoutStatus);
  p.Undelivered(a.completions[0], a);
  EXPECT_EQ(p.Queued(1, 0x81), 0u);
  // An undelivered report goes back in front and is the next one delivered.
  P q(16, 16, Epochs());
  q.SetDevice(1, true);
  P::Actions b;
  q.OnGuestUrb(1, 0x81, 1, 8, b);
  auto x = Report(100, 0, {0xA});
  auto y = Report(100, 1, {0xB});
  q.OnReport(x.data(), x.size(), b);
  q.OnReport(y.data(), y.size(), b);
  ASSERT_EQ(b.completions.size(), 1u);
  q.Undelivered(b.completions[0], b);
  EXPECT_EQ(q.Queued(1, 0x81), 2u);
  q.OnGuestUrb(1, 0x81, 2, 8, b);
  EXPECT_EQ(b.completions.back().data, std::vector<uint8_t>{0xA});
  // A new appearance opens a new stream with a new epoch; the old epoch's reports are stale.
  q.ForgetDevice(1);
  q.SetDevice(1, true);
  P::Actions c;
  q.OnGuestUrb(1, 0x81, 3, 8, c);
  EXPECT_EQ(Read(c.sends[0]).epoch, 101u);
  auto late = Report(100, 2, {0xC});
  q.OnReport(late.data(), late.size(), c);
  EXPECT_EQ(q.GetTotals().stale, 1u);
}

// Both halves of push together: what the guest receives equals what the device read, in order,
// and the credits keep the server inside the window.
TEST(InterruptPresenter, AgainstTheServersPusher) {
  P presenter(4, 8, Epochs());
  presenter.SetDevice(1, true);
  std::vector<std::vector<uint8_t>> wire; // server to far side
  QuorvaneUsbInterruptPusher pusher(1, 0x81, [&](const uint8_t* p, size_t n) {
    wire.emplace_back(p, p + n);
    return true;
  });
  P::Actions a;
  std::vector<std::vector<uint8_t>> delivered;
  auto carry = [&] {
    for (auto& body : a.sends) {
      Body b = Read(body);
      if (b.op == 1)
        pusher.Open(b.epoch, b.value);
      else if (b.op == 2)
        pusher.Credit(b.epoch, b.value);
    }
    a.sends.clear();
    pusher.Flush();
    auto packets = std::move(wire);
    wire.clear();
    for (auto& body : packets)
      presenter.OnReport(body.data(), body.size(), a);
    for (auto& c : a.completions)
      delivered.push_back(c.data);
    a.completions.clear();
  };
  presenter.OnGuestUrb(1, 0x81, 1, 8, a);
  carry();
  std::vector<std::vector<uint8_t>> read;
  for (uint8_t i = 0; i < 20; ++i) {
    read.push_back({i, uint8_t(i * 3)});
    pusher.OnRead(0, 0, read.back().data(), 2);
    carry();
    presenter.OnGuestUrb(1, 0x81, 2 + i, 8, a);
    carry();
  }
  EXPECT_EQ(delivered, read);
  EXPECT_EQ(presenter.GetTotals().gaps, 0u);
  EXPECT_EQ(presenter.GetTotals().stale, 0u);
}

} // namespace
} // namespace Quorvane::Usb
