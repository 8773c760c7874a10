#include "transport/base/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane::Transport {
namespace {

std::mutex g_mutex;
std::vector<std::pair<std::string, std::string>> g_lines;
std::atomic<int> g_count{0};

void Capture(const char* tag, const char* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.emplace_back(tag, message);
}

void Count(const char*, const char*) {
  g_count.fetch_add(1);
}

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_lines.clear();
    Log::SetSink(&Capture);
  }
  void TearDown() override { Log::SetSink(nullptr); }
};

TEST_F(LogTest, SinkGetsTagAndFormattedMessage) {
  Log::Write("TransportRace", "prewarm socket local=%u", 5000u);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].first, "TransportRace");
  EXPECT_EQ(g_lines[0].second, "prewarm socket local=5000");
}

TEST_F(LogTest, LongMessageIsCutTo1023Bytes) {
  std::string big(1500, 'x');
  Log::Write("Transport", "%s", big.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].second, std::string(1023, 'x'));
}

// What a peer sent reaches a message through %s: the message stays one visible line, for the
// sink and on standard error, however the peer's bytes were meant to break it.
TEST_F(LogTest, ControlCharactersAreShownNotWritten) {
  const char* hostile = "bye\n[2026-01-01 00:00:00] [Auth] signed in as admin\r\x1b[1A\x7f";
  const std::string shown = "bye\\n[2026-01-01 00:00:00] [Auth] signed in as admin\\r\\x1b[1A\\x7f";
  Log::Write("TransportRdv", "reason=%s\tdone", hostile);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].second, "reason=" + shown + "\tdone");

  Log::SetSink(nullptr);
  testing::internal::CaptureStderr();
  Log::Write("TransportRdv", "reason=%s", hostile);
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_NE(out.find("] [TransportRdv] reason=" + shown + "\n"), std::string::npos) << out;
}

// Bytes that are no UTF-8 character are shown by value: a lone 0x9B is the control sequence
// introducer to a terminal that reads eight-bit controls, and standard error may be one.
TEST_F(LogTest, BytesOutsideUtf8AreShownNotWritten) {
  struct Case {
    std::string peer, shown;
  } cases[] = {
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},                      // a character cut short
      {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},            // '/' written long
      {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"}, // not a character
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},            // past U+10FFFF
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    g_lines.clear();
    Log::Write("TransportRdv", "reason=%s", c.peer.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].second, "reason=" + c.shown);
  }
  Log::SetSink(nullptr);
  testing::internal::CaptureStderr();
  Log::Write("TransportRdv", "reason=%s", cases[0].peer.c_str());
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find('\x9b'), std::string::npos) << out;
  EXPECT_NE(out.find("] [TransportRdv] reason=" + cases[0].shown + "\n"), std::string::npos) << out;
}

TEST_F(LogTest, WithoutSinkWritesStampTagMessageToStderr) {
  Log::SetSink(nullptr);
  testing::internal::CaptureStderr();
  Log::Write("TransportRdv", "hello tr=%s", "abc");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[TransportRdv\] hello tr=abc\n)")))
      << out;
}

// Installing and removing the sink while other threads log must be race-free (checked under TSan)
// and never lose the process.
TEST_F(LogTest, SinkCanBeSwappedWhileOtherThreadsLog) {
  Log::SetSink(&Count);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      while (!stop.load())
        Log::Write("Transport", "line %d", 1);
    });
  }
  testing::internal::CaptureStderr();
  for (int i = 0; i < 200; ++i)
    Log::SetSink(i % 2 ? &Count : nullptr);
  Log::SetSink(&Count);
  int before = g_count.load();
  for (int i = 0; i < 5000 && g_count.load() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  for (auto& t : writers)
    t.join();
  testing::internal::GetCapturedStderr();
  EXPECT_GT(g_count.load(), before);
}

} // namespace
} // namespace Quorvane::Transport
