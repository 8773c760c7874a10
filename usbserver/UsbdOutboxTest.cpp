#include "usbserver/UsbdOutbox.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

// Frames the socket does not take wait in order, up to the bound; a frame beyond it is refused
// whole, and once the reader reads, everything arrives once, in order.
TEST(UsbdOutbox, HoldsWhatTheSocketDoesNotTakeUpToItsBound) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UsbdOutbox outbox(100000);
  std::string expected;
  for (int i = 0; outbox.Empty(); ++i) { // until the socket is full
    std::string frame(1000, char('a' + i % 26));
    ASSERT_TRUE(outbox.Add(frame));
    expected += frame;
    ASSERT_NE(outbox.Flush(pair[0]), UsbdOutbox::Sent::kGone);
    ASSERT_LT(i, 100000) << "the socket never filled";
  }
  size_t added = 0;
  for (int i = 0;; ++i) {
    std::string frame(1000, char('A' + i % 26));
    if (!outbox.Add(frame))
      break;
    expected += frame;
    added += frame.size();
  }
  EXPECT_LE(outbox.Waiting(), 100000u);
  EXPECT_GT(outbox.Waiting() + 1000, 100000u) << "refused before the bound was reached";
  EXPECT_GE(added, 99000u - 1000);
  EXPECT_EQ(outbox.Flush(pair[0]), UsbdOutbox::Sent::kSome);

  std::string got;
  char buffer[65536];
  while (got.size() < expected.size()) {
    ssize_t n = recv(pair[1], buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    got.append(buffer, size_t(n));
    if (!outbox.Empty()) {
      ASSERT_NE(outbox.Flush(pair[0]), UsbdOutbox::Sent::kGone);
    }
  }
  EXPECT_TRUE(outbox.Empty());
  EXPECT_TRUE(got == expected) << "the bytes arrived changed, lost or out of order";
  close(pair[1]);
  ASSERT_TRUE(outbox.Add("x"));
  EXPECT_EQ(outbox.Flush(pair[0]), UsbdOutbox::Sent::kGone);
  close(pair[0]);
}

} // namespace
} // namespace Quorvane::Usb
