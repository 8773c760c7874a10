/*
 * Drives a real decoder with a recorded H.264 stream to check the wiring between decoders and
 * requester. A truncated frame must produce exactly one request, carrying the right monitor
 * number. The test then removes that monitor and checks that the next lookup builds a new decoder.
 */
#include "app/stream/MonitorDecoders.h"

#include "app/stream/StreamMessages.h"
#include "lab/fixtures/FixtureStreams.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace Quorvane::Stream {
namespace {

struct RecordingRequester : KeyframeRequester {
  std::vector<std::pair<uint8_t, bool>> requests;
  void requestKeyframeThrottled(uint8_t monitor, bool force) override {
    requests.emplace_back(monitor, force);
  }
};

TEST(MonitorDecodersTest, DecodeFailureAsksForAKeyFrameOnThatMonitor) {
  RecordingRequester requester;
  MonitorDecoders decoders(requester);
  auto decoder = decoders.decoderFor(2);
  EXPECT_EQ(decoders.decoderFor(2), decoder);
  EXPECT_NE(decoders.decoderFor(0), decoder);
  decoder->setLogSink(nullptr);

  auto aus = Lab::SplitAccessUnits(Lab::ReadFixtureFile("h264-420-8.h264"), false);
  // The key frame goes first, since the later frames are decoded against it.
  ASSERT_TRUE(decoder->decode(aus[0].bytes, 0, VideoFlags::keyFrame));
  ASSERT_TRUE(decoder->decode(aus[1].bytes, 1, 0));
  // A P-frame whose slice is cut off after its first bytes cannot decode.
  auto broken = aus[2].bytes;
  broken.resize(8);
  EXPECT_FALSE(decoder->decode(broken, 2, 0));
  ASSERT_EQ(requester.requests.size(), 1u);
  EXPECT_EQ(requester.requests[0], std::make_pair(uint8_t{2}, false));

  decoders.remove(2);
  EXPECT_NE(decoders.decoderFor(2), decoder) << "a removed monitor gets a fresh decoder";
  // The decoders now in the map, for monitors 0 and 2, have decoded nothing; the one that did is
  // held only by this test.
  EXPECT_EQ(decoders.totalDecodeFPS(), 0.0);
}

} // namespace
} // namespace Quorvane::Stream
