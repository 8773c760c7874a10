/*
 * Checks the frame format byte by byte, the decoder's verdict on good, malformed and oversized
 * frames, and the blocking helpers over a socket pair. Expected streams are built with a separate
 * length encoder, so the decoder is not tested merely against EncodeFrame.
 */
#include "platform/ipc/IpcFrame.h"
#include "platform/core/JsonText.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Quorvane::Platform::Ipc;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string Prefix(uint32_t n) {
  return {char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16 & 0xff), char(n >> 24 & 0xff)};
}

// Arrays inside one another: a depth of 2 gives [[]].
std::string Nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

TEST(IpcFrame, EncodesLengthLeastSignificantByteFirst) {
  auto frame = EncodeFrame(json{{"cmd", "status"}});
  ASSERT_TRUE(frame);
  // The payload is 16 bytes long, hence 0x10. The explicit 4 is needed because the prefix holds
  // null bytes, which would end a plain literal early.
  EXPECT_EQ(*frame, std::string("\x10\x00\x00\x00", 4) + R"({"cmd":"status"})");
  // The text around the value takes 8 bytes, so 250 letters make 258, or 0x0102, which shows the
  // byte order in two different bytes.
  auto longer = EncodeFrame(json{{"k", std::string(0x0102 - 8, 'x')}}); // 258-byte payload
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->substr(0, 4), std::string("\x02\x01\x00\x00", 4));
  EXPECT_FALSE(EncodeFrame(json::array())); // only objects travel
  // Text that is not UTF-8 (a device name, say) travels repaired rather than not at all.
  EXPECT_EQ(EncodeFrame(json{{"x", std::string("\xff")}})->substr(4), "{\"x\":\"\xef\xbf\xbd\"}");
  // The value alone fills the limit of 65536, and the 8 bytes around it push the payload over.
  EXPECT_FALSE(EncodeFrame(json{{"x", std::string(kMaxFramePayload, 'a')}}));
}

TEST(IpcFrame, DecoderTakesFramesInPiecesAndFlagsBadOnes) {
  struct Case {
    std::string payload;
    FrameDecoder::Result expected;
  } cases[] = {
      {R"({"cmd":"status"})", FrameDecoder::Result::kObject},
      {R"([1,2])", FrameDecoder::Result::kBad},
      {R"("status")", FrameDecoder::Result::kBad},
      {R"({"cmd":1} trailing)", FrameDecoder::Result::kBad},
      {"", FrameDecoder::Result::kBad},
      {"{\"a\":\"\xff\"}", FrameDecoder::Result::kBad},
      {R"({})", FrameDecoder::Result::kObject},
      // A peer's value nested past the limit is refused before anything copies it.
      {R"({"a":)" + Nested(Quorvane::Platform::kMaxJsonDepth - 1) + "}",
       FrameDecoder::Result::kObject},
      {R"({"a":)" + Nested(Quorvane::Platform::kMaxJsonDepth) + "}", FrameDecoder::Result::kBad},
      {R"({"a":)" + Nested(30000) + "}", FrameDecoder::Result::kBad},
  };
  std::string stream;
  for (const auto& c : cases)
    stream += Prefix(uint32_t(c.payload.size())) + c.payload;
  FrameDecoder decoder;
  json object;
  size_t next = 0;
  for (char byte : stream) { // one byte at a time: the worst split there is
    decoder.Feed(std::string_view(&byte, 1));
    // One call per byte is enough, since a single byte can complete at most one frame. The empty
    // payload is complete with the fourth byte of its prefix.
    auto result = decoder.Next(&object);
    if (result == FrameDecoder::Result::kNeedMore)
      continue;
    ASSERT_LT(next, std::size(cases));
    EXPECT_EQ(result, cases[next].expected) << cases[next].payload.substr(0, 40);
    ++next;
  }
  // Catches frames that were never reported, which the loop itself would pass over.
  EXPECT_EQ(next, std::size(cases));
  EXPECT_EQ(decoder.Buffered(), 0u);
}

TEST(IpcFrame, OversizedLengthBreaksTheStream) {
  FrameDecoder decoder;
  // Spaces are not a JSON object, so kBad here proves that the length was accepted and the whole
  // payload taken.
  decoder.Feed(Prefix(kMaxFramePayload) + std::string(kMaxFramePayload, ' '));
  EXPECT_EQ(decoder.Next(nullptr), FrameDecoder::Result::kBad); // exactly the limit is allowed
  decoder.Feed(Prefix(kMaxFramePayload + 1) + "{}");
  EXPECT_EQ(decoder.Next(nullptr), FrameDecoder::Result::kTooLarge);
  // A well-formed frame after the break must not revive the decoder.
  decoder.Feed(Prefix(2) + "{}");
  EXPECT_EQ(decoder.Next(nullptr), FrameDecoder::Result::kTooLarge);
}

TEST(IpcFrame, CallOverASocketPairAndTimeouts) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // A failed ASSERT in the lambda leaves only this thread's function, so the main thread relies on
  // its own time-outs to get to an end.
  std::thread peer([fd = fds[1]] {
    FrameDecoder decoder;
    json request;
    ASSERT_EQ(ReadFrame(fd, decoder, &request, 5s), IoResult::kOk);
    EXPECT_EQ(WriteFrame(fd, json{{"ok", true}, {"echo", request["cmd"]}}, 5s), IoResult::kOk);
  });
  ASSERT_EQ(WriteFrame(fds[0], json{{"cmd", "status"}}, 5s), IoResult::kOk);
  FrameDecoder decoder;
  json reply;
  ASSERT_EQ(ReadFrame(fds[0], decoder, &reply, 5s), IoResult::kOk);
  EXPECT_EQ(reply, (json{{"ok", true}, {"echo", "status"}}));
  peer.join();
  // Silence ends in a time-out, and a closed peer in kClosed.
  EXPECT_EQ(ReadFrame(fds[0], decoder, &reply, 50ms), IoResult::kTimeout);
  // Closed only after the join, so the peer thread is no longer using the descriptor.
  close(fds[1]);
  EXPECT_EQ(ReadFrame(fds[0], decoder, &reply, 5s), IoResult::kClosed);
  close(fds[0]);
}
