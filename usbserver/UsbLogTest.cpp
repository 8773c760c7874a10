#include "usbserver/UsbLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

TEST(Shutdown, SignalAndRequestWakeWaiters) {
  Shutdown::Install();
  Shutdown::ResetForTesting();
  EXPECT_FALSE(Shutdown::Wait(1));
  std::thread waiter([] { EXPECT_TRUE(Shutdown::Wait(60000)); });
  raise(SIGTERM); // handled: sets the flag and writes the eventfd
  waiter.join();
  EXPECT_TRUE(Shutdown::Requested());
  Shutdown::ResetForTesting();
  std::thread second([] { EXPECT_TRUE(Shutdown::Wait(60000)); });
  Shutdown::Request();
  second.join();
  Shutdown::ResetForTesting();
}

TEST(UsbLog, LinesFromManyThreadsNeverInterleave) {
  unsetenv("QUORVANE_USB_LOG_LEVEL");
  ResetUsbLogThresholdForTesting();
  SetUsbLogRateLimitForTesting(false);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  close(fds[1]);
  std::string collected;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
      collected.append(buf, size_t(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        USB_LOG_INFO("thread %d line %d %s", t, i, std::string(100, char('a' + t)).c_str());
      USB_LOG_TRACE("not at the default level");
    });
  for (auto& w : writers)
    w.join();
  dup2(saved, 2);
  close(saved);
  reader.join();
  close(fds[0]);
  std::istringstream lines(collected);
  std::string line;
  int count = 0;
  const std::regex shape(
      R"(\[QuorvaneUSBServer\] \d\d:\d\d:\d\d\.\d\d\d \[INFO\] thread (\d) line \d+ ([a-h])\2{99})");
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[2].str()[0], char('a' + std::stoi(m[1].str())));
    ++count;
  }
  EXPECT_EQ(count, 1600);
  SetUsbLogRateLimitForTesting(true);
}

// A line a peer can make over and over is written a burst at a time; other lines are not held up.
TEST(UsbLog, ALineRepeatedWithoutEndIsWrittenABurstAtATime) {
  unsetenv("QUORVANE_USB_LOG_LEVEL");
  ResetUsbLogThresholdForTesting();
  std::vector<std::string> lines;
  SetUsbLogSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  for (int i = 0; i < 10000; ++i)
    USB_LOG_WARN("unhandled packet type %u", unsigned(i % 7));
  USB_LOG_INFO("another line");
  SetUsbLogSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_NE(lines[19].find("[WARN] unhandled packet type"), std::string::npos) << lines[19];
  EXPECT_NE(lines[20].find("[INFO] another line"), std::string::npos) << lines[20];
}

std::chrono::steady_clock::time_point g_testNow{};
std::chrono::steady_clock::time_point TestNow() {
  return g_testNow;
}

// What was held back is summed up once the window has passed, in words a person reads: the
// summary shows one of the lines held back as it was written, never its format with the
// specifiers still in it, for every kind of line and argument.
TEST(UsbLog, TheSummaryOfHeldBackLinesShowsOneOfThemWritten) {
  unsetenv("QUORVANE_USB_LOG_LEVEL");
  ResetUsbLogThresholdForTesting();
  g_testNow = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SetUsbLogClockForTesting(&TestNow);
  std::vector<std::string> lines;
  SetUsbLogSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  for (unsigned i = 0; i < 1000; ++i) {
    USB_LOG_WARN("uid %u: too many connections; closing the newest", 1000 + i);
    USB_LOG_ERR("peer %llu (pid %d): %s; refused", 7ull + i, int(i), "not at a seat");
  }
  g_testNow += std::chrono::seconds(5);
  USB_LOG_INFO("another line");
  SetUsbLogSinkForTesting(nullptr);
  SetUsbLogClockForTesting(nullptr);
  ASSERT_EQ(lines.size(), 43u);
  const std::vector<std::string> summaries(lines.begin() + 40, lines.begin() + 42);
  EXPECT_NE(std::find_if(summaries.begin(), summaries.end(),
                         [](const std::string& l) {
                           return l.find("[WARN] 980 more like this in 5s: uid 1020: too many "
                                         "connections; closing the newest\n") != std::string::npos;
                         }),
            summaries.end())
      << summaries[0] << summaries[1];
  EXPECT_NE(std::find_if(summaries.begin(), summaries.end(),
                         [](const std::string& l) {
                           return l.find("[ERR] 980 more like this in 5s: peer 27 (pid 20): not "
                                         "at a seat; refused\n") != std::string::npos;
                         }),
            summaries.end())
      << summaries[0] << summaries[1];
  for (const auto& line : summaries)
    EXPECT_EQ(line.find('%'), std::string::npos) << line;
  EXPECT_NE(lines[42].find("[INFO] another line"), std::string::npos) << lines[42];
}

TEST(UsbEnvNumber, ReadsTheVariableOrFallsBack) {
  struct Row {
    const char* value; // null: unset
    uint32_t expected;
  };
  // The fallback is 77; the value is cut to 15 characters before it is read.
  for (const Row& row :
       {Row{nullptr, 77}, Row{"", 77}, Row{"abc", 77}, Row{"0", 77}, Row{"-5", 77}, Row{"250", 250},
        Row{"12ms", 12}, Row{"4294967295", 4294967295u}, Row{"1234567890123456", 77},
        // Past 32 bits: not read modulo 2^32 (which gave 0 and 1 here).
        Row{"4294967296", 77}, Row{"4294967297", 77}}) {
    if (row.value)
      setenv("QUORVANE_USB_TEST_NUMBER", row.value, 1);
    else
      unsetenv("QUORVANE_USB_TEST_NUMBER");
    EXPECT_EQ(UsbEnvNumber("QUORVANE_USB_TEST_NUMBER", 77), row.expected)
        << (row.value ? row.value : "(unset)");
  }
  unsetenv("QUORVANE_USB_TEST_NUMBER");
}

} // namespace
} // namespace Quorvane::Usb
