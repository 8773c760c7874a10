#include "lab/up/UpArgs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/stream/LabMediaSinks.h"
#include "lab/stream/StreamMachine.h"

namespace Quorvane::Lab {
namespace {

UpArgs Parse(std::vector<std::string> words) {
  words.insert(words.begin(), "up");
  std::vector<char*> argv;
  for (auto& w : words)
    argv.push_back(w.data());
  return ParseUpArgs(static_cast<int>(argv.size()), argv.data(), true, "up ...");
}

struct Monitor {
  std::string fixture;
  int left;
  int refreshHz;
};

// What the machine streams once the options are read: each monitor, and the pace it encodes at.
struct ShapeCase {
  std::vector<std::string> words;
  std::vector<Monitor> monitors;
  double fps;
};

TEST(UpArgsTest, TheStreamTakesTheSizeAndRateAskedFor) {
  const ShapeCase cases[] = {
      {{"--stream"}, {{"1080p60", 0, 60}}, 60},
      {{"--stream", "--stream-size", "640x360"}, {{"640x360p60", 0, 60}}, 60},
      {{"--stream", "--stream-fps", "30"}, {{"1920x1080p30", 0, 30}}, 30},
      // Given before --stream, as any option may be.
      {{"--stream-fps", "30", "--stream-size", "640x360", "--stream"}, {{"640x360p30", 0, 30}}, 30},
      {{"--stream", "--stream-size", "1920x1080", "--stream-fps", "60"}, {{"1080p60", 0, 60}}, 60},
      // More monitors are of the first one's kind, side by side at its width.
      {{"--stream", "--stream-size", "640x360", "--stream-fps", "30", "--monitors", "3"},
       {{"640x360p30", 0, 30}, {"640x360p30", 640, 30}, {"640x360p30", 1280, 30}},
       30},
      {{"--stream", "--monitors", "2"}, {{"1080p60", 0, 60}, {"1080p60", 1920, 60}}, 60},
      {{"--stream", "--stamped"}, {{"1080p60-stamped", 0, 60}}, 60},
  };
  for (const auto& c : cases) {
    const std::string words = ::testing::PrintToString(c.words);
    UpArgs args = Parse(c.words);
    ASSERT_TRUE(args.ok) << words;
    ASSERT_TRUE(args.options.stream) << words;
    const auto& o = args.options.stream->options;
    ASSERT_EQ(o.monitors.size(), c.monitors.size()) << words;
    for (size_t i = 0; i < c.monitors.size(); ++i) {
      EXPECT_EQ(o.monitors[i].fixture, c.monitors[i].fixture) << words << " monitor " << i;
      EXPECT_EQ(o.monitors[i].left, c.monitors[i].left) << words << " monitor " << i;
      EXPECT_EQ(o.monitors[i].top, 0) << words << " monitor " << i;
      EXPECT_EQ(o.monitors[i].refreshHz, c.monitors[i].refreshHz) << words << " monitor " << i;
    }
    EXPECT_EQ(o.fps, c.fps) << words;
  }
}

TEST(UpArgsTest, ShapesOutOfBoundsOrWithoutTheStreamAreRefused) {
  const std::vector<std::string> refused[] = {
      {"--stream", "--stream-size", "641x360"}, // odd: no 4:2:0 picture
      {"--stream", "--stream-size", "640x361"},
      {"--stream", "--stream-size", "62x36"},     // below the smallest
      {"--stream", "--stream-size", "3842x2160"}, // beyond the largest
      {"--stream", "--stream-size", "640"},
      {"--stream", "--stream-size", "640x360x2"},
      {"--stream", "--stream-size", "-640x360"},
      {"--stream", "--stream-size", "4294967936x360"}, // wraps to 640 in 32 bits
      {"--stream", "--stream-fps", "0"},
      {"--stream", "--stream-fps", "61"},
      {"--stream", "--stream-fps", "30fps"},
      {"--stream", "--stream-fps", "-30"},
      {"--stream", "--stream-fps"}, // no value
      {"--stream-size", "640x360"}, // no stream to shape
      {"--control", "/nonexistent", "--stream-fps", "30"},
      // The stamped picture is 1080p60's alone.
      {"--stream", "--stamped", "--stream-size", "640x360"},
      {"--stream", "--stamped", "--stream-fps", "30"},
  };
  for (const auto& words : refused)
    EXPECT_FALSE(Parse(words).ok) << ::testing::PrintToString(words);
}

// The picture the machine sends is what its layout says: decoded, of the size asked for; three
// seconds of the rate asked for, a key frame each second.
TEST(UpArgsTest, TheMadeStreamHasTheShapeItsNameSays) {
  UpArgs args = Parse({"--stream", "--stream-size", "320x180", "--stream-fps", "20"});
  ASSERT_TRUE(args.ok);
  const std::string fixture = args.options.stream->options.monitors[0].fixture;
  ASSERT_TRUE(PreloadStream(fixture)) << "is ffmpeg installed?";
  auto stream = LoadStream(fixture);
  EXPECT_EQ(stream->width, 320);
  EXPECT_EQ(stream->height, 180);
  ASSERT_EQ(stream->units.size(), 60u);
  LabWebcamSink decoder;
  for (size_t i = 0; i < stream->units.size(); ++i) {
    EXPECT_EQ(stream->units[i].keyFrame, i % 20 == 0) << "picture " << i;
    decoder.OnFrame(stream->units[i].bytes, static_cast<uint32_t>(i), stream->units[i].keyFrame,
                    stream->width, stream->height);
  }
  const auto decoded = decoder.Get();
  EXPECT_EQ(decoded.decoded, 60u);
  EXPECT_EQ(decoded.width, 320);
  EXPECT_EQ(decoded.height, 180);
  EXPECT_EQ(decoded.sizeMismatches, 0u);
}

} // namespace
} // namespace Quorvane::Lab
