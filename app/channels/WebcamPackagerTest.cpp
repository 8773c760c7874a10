/*
 * Checks the path from an encoder block through a splitter and Package to the finished frame, and
 * then the choice of a camera format. Two small builders write the same units once with lengths
 * and once with start codes, so that a test can feed in one form and compare the result with the
 * other.
 */
#include "app/channels/WebcamPackager.h"
#include "app/channels/WebcamFormat.h"

#include <gtest/gtest.h>

namespace Quorvane::Channels {
namespace WebcamPackagerTestLocal {
namespace {

using Bytes = std::vector<uint8_t>;

// Package looks only at the low five bits of a unit's first byte, so the first bytes decide the
// roles here: 0x67 and 0x68 are stored as parameter sets, while 0x65 and 0x41 are slices. The
// bytes after them are just carried along.
const Bytes kSps = {0x67, 0x4D, 0x00, 0x1F};
const Bytes kPps = {0x68, 0xEE, 0x3C};
const Bytes kIdr = {0x65, 0x88, 0x80};
const Bytes kSlice = {0x41, 0x9A, 0x02};

Bytes LengthPrefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    uint32_t n = static_cast<uint32_t>(u.size());
    // The length goes out high byte first, as SplitLengthPrefixed reads it: the three bytes of
    // kIdr become 00 00 00 03 65 88 80.
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes AnnexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(WebcamPackager, LaysOutParameterSetsBeforeKeyFramesOnly) {
  struct Case {
    const char* what;
    Bytes block;
    bool key;
    // The malformed blocks stop in the splitter, but the empty block splits into no units and is
    // dropped by Package. The block that ends inside a length holds one good unit first, and is
    // still refused as a whole.
    std::optional<Bytes> data; // none: the frame is dropped
  } cases[] = {
      {"key frame", LengthPrefixed({kSps, kPps, kIdr}), true, AnnexB({kSps, kPps, kIdr})},
      {"other frame", LengthPrefixed({kSlice}), false, AnnexB({kSlice})},
      {"other frame carrying parameter sets", LengthPrefixed({kSps, kPps, kSlice}), false,
       AnnexB({kSlice})},
      {"length past the block", Bytes{0, 0, 0, 9, 0x41, 0x9A}, false, std::nullopt},
      {"huge length", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x41}, false, std::nullopt},
      {"block ends inside a length", Bytes{0, 0, 0, 1, 0x41, 0, 0}, false, std::nullopt},
      {"short block", Bytes{0, 0, 1}, false, std::nullopt},
      {"empty block", Bytes{}, false, std::nullopt},
      {"zero length", Bytes{0, 0, 0, 0}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new packager for each case keeps one case's parameter sets out of the next.
    WebcamPackager packager;
    std::optional<EncodedFrame> frame;
    if (auto units = WebcamPackager::SplitLengthPrefixed(c.block))
      frame = packager.Package(*units, c.key, 1280, 720);
    // This has to be an ASSERT: once both sides agree, a present frame means that `c.data` can be
    // dereferenced below.
    ASSERT_EQ(frame.has_value(), c.data.has_value()) << c.what;
    if (frame) {
      EXPECT_EQ(frame->data, *c.data) << c.what;
      EXPECT_EQ(frame->isKeyframe, c.key);
      EXPECT_EQ(frame->width, 1280);
      EXPECT_EQ(frame->height, 720);
    }
  }
}

TEST(WebcamPackager, SplitsAnnexBWithEitherStartCode) {
  // The start codes begin at 0, 7 and 12. The one at 7 has three bytes, because the byte before it
  // is 2; the one at 12 has four. The zero at the very end is trimmed from the last unit.
  Bytes stream = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 0};
  auto units = WebcamPackager::SplitAnnexB(stream);
  ASSERT_TRUE(units.has_value());
  ASSERT_EQ(units->size(), 3u);
  EXPECT_EQ(Bytes((*units)[0].begin(), (*units)[0].end()), (Bytes{0x67, 1, 2}));
  EXPECT_EQ(Bytes((*units)[1].begin(), (*units)[1].end()), (Bytes{0x68, 3}));
  EXPECT_EQ(Bytes((*units)[2].begin(), (*units)[2].end()), (Bytes{0x65, 4, 5}));
  // The start code is found at 1, not 0, so the stray byte in front makes the whole stream
  // invalid.
  EXPECT_FALSE(WebcamPackager::SplitAnnexB(Bytes{0x65, 0, 0, 1, 0x41}).has_value());
}

TEST(WebcamPackager, FrameIdsRunOnAcrossNewEncodersAndWrap) {
  WebcamPackager packager;
  // The blocks need names because the split units only view them; splitting a temporary would
  // leave `key` and `other` dangling.
  const Bytes keyBlock = LengthPrefixed({kSps, kPps, kIdr});
  const Bytes otherBlock = LengthPrefixed({kSlice});
  const Bytes bareBlock = LengthPrefixed({kIdr});
  auto key = *WebcamPackager::SplitLengthPrefixed(keyBlock);
  auto other = *WebcamPackager::SplitLengthPrefixed(otherBlock);
  EXPECT_EQ(packager.Package(key, true, 640, 480)->frameId, 1u);
  EXPECT_EQ(packager.Package(other, false, 640, 480)->frameId, 2u);
  packager.ResetParameterSets(); // stop and start: a new encoder
  auto bare = *WebcamPackager::SplitLengthPrefixed(bareBlock);
  auto frame = packager.Package(bare, true, 640, 480);
  EXPECT_EQ(frame->frameId, 3u);
  EXPECT_EQ(frame->data, AnnexB({kIdr})) << "the old encoder's parameter sets are gone";
  // 70000 is above 65535, so Package returns before it touches the counter, and the next good
  // frame gets 4.
  EXPECT_FALSE(packager.Package(bare, true, 70000, 480).has_value());
  EXPECT_EQ(packager.Package(other, false, 640, 480)->frameId, 4u) << "no id for a dropped frame";
}

TEST(WebcamFormat, ClosestSizeHoldingThirtyFramesASecond) {
  using R = WebcamFormat::Range;
  struct Case {
    const char* what;
    std::vector<WebcamFormat> formats;
    WebcamResolution resolution;
    // An index into `formats`, or none when the list is empty.
    std::optional<size_t> chosen;
  } cases[] = {
      {"exact size",
       {{WebcamFormat::Pixel::yuyv, 1920, 1080, {R{30, 30}}},
        {WebcamFormat::Pixel::mjpeg, 1280, 720, {R{5, 30}}}},
       WebcamResolution::hd720,
       1},
      {"exact size without 30 fps loses to a smaller one with it",
       {{WebcamFormat::Pixel::yuyv, 1280, 720, {R{60, 60}}},
        {WebcamFormat::Pixel::yuyv, 640, 480, {R{30, 30}}}},
       WebcamResolution::hd720,
       1},
      {"ties keep the earlier",
       {{WebcamFormat::Pixel::yuyv, 800, 600, {R{15, 30}}},
        {WebcamFormat::Pixel::mjpeg, 800, 600, {R{15, 30}}}},
       WebcamResolution::sd480,
       0},
      {"rates are truncated",
       {{WebcamFormat::Pixel::yuyv, 640, 480, {R{29.97, 29.97}}}},
       WebcamResolution::sd480,
       0},
      {"no formats", {}, WebcamResolution::hd1080, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseFormat(c.formats, c.resolution), c.chosen) << c.what;
  // 880 is the width gap of 640 plus the height gap of 240. The exact size without 30 fps scores
  // 10000, so the lower score wins, as in the second case above.
  EXPECT_EQ(FormatScore({WebcamFormat::Pixel::yuyv, 640, 480, {R{30, 30}}}, {1280, 720}, 30), 880);
  EXPECT_EQ(FormatScore({WebcamFormat::Pixel::yuyv, 1280, 720, {R{60, 60}}}, {1280, 720}, 30),
            10000);
}

} // namespace
} // namespace WebcamPackagerTestLocal
} // namespace Quorvane::Channels
