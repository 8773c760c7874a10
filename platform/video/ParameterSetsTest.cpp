/*
 * Checks the splitter against a table of small byte strings, and the two parameter set readers
 * against fixture files, the decoder's built-in probe streams and units they must refuse. The
 * fixture test takes the same path as the decoder: split, pick by unit type, parse.
 */
#include "platform/video/ParameterSets.h"

#include "lab/fixtures/FixtureStreams.h"
#include "platform/video/VideoDecoder.h"

#include <gtest/gtest.h>

namespace Quorvane::Video {
namespace {

// Copies each unit, because the views point into bytes, which is gone once this returns; owned
// vectors can also be compared with the table directly.
std::vector<std::vector<uint8_t>> Split(std::vector<uint8_t> bytes) {
  std::vector<std::vector<uint8_t>> out;
  for (auto u : SplitAnnexB(bytes))
    out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(AnnexBTest, SplitTable) {
  using V = std::vector<uint8_t>;
  struct Case {
    const char* what;
    V input;
    std::vector<V> units;
  } cases[] = {
      {"no start code", {1, 2, 3, 4, 5}, {}},
      {"empty", {}, {}},
      {"three and four byte codes",
       {0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2},
       {{0x67, 1}, {0x68, 2}}},
      {"junk before first code", {9, 9, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},
      {"zero before four-byte code stays behind",
       {0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x41},
       {{0x41, 0}, {0x41}}},
      {"start code needs four bytes left", {0, 0, 1, 0x41}, {{0x41}}},
      {"three bytes are not a start code", {0, 0, 1}, {}},
      {"trailing code is cut", {0, 0, 1, 0x41, 5, 0, 0, 1}, {{0x41, 5}}},
      {"empty unit skipped", {0, 0, 1, 0, 0, 1, 0x41, 6}, {{0x41, 6}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Split(c.input), c.units) << c.what;
}

TEST(ParameterSetTest, SequenceInfoOfEveryFixtureAndProbe) {
  for (const auto& fx : Lab::FixtureStreams()) {
    auto bytes = Lab::ReadFixtureFile(fx.file);
    // An unreadable or empty fixture would otherwise show up only as a missing parameter set
    // below.
    ASSERT_FALSE(bytes.empty()) << fx.file;
    std::optional<SequenceInfo> info;
    for (auto unit : SplitAnnexB(bytes)) {
      if (NalUnitType(unit, fx.hevc) == (fx.hevc ? NalType::hevcSps : NalType::h264Sps)) {
        info = fx.hevc ? ParseHevcSps(unit) : ParseH264Sps(unit);
        // Only the first sequence parameter set is compared, even if the stream repeats it.
        break;
      }
    }
    ASSERT_TRUE(info) << fx.file;
    // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(*info, (SequenceInfo{fx.width, fx.height, fx.chromaFormat, fx.bitDepth, fx.bitDepth}))
        << fx.file;
  }
  // Probe units are stored as VPS, SPS, PPS and picture, so index 1 is the SPS.
  EXPECT_EQ(ParseHevcSps(VideoDecoder::Probe444Stream().units[1]), (SequenceInfo{64, 64, 3, 8, 8}));
  EXPECT_EQ(ParseHevcSps(VideoDecoder::Probe10BitStream().units[1]),
            (SequenceInfo{64, 64, 1, 10, 10}));
}

TEST(ParameterSetTest, TruncatedOrForeignUnitsAreRefused) {
  const auto& sps = VideoDecoder::Probe444Stream().units[1];
  // Cuts below four bytes fail the size check; the longer ones pass the type check and run out of
  // bits before the picture size is complete.
  for (size_t cut = 0; cut < 20; ++cut)
    EXPECT_FALSE(ParseHevcSps(std::span(sps).first(cut))) << cut;
  EXPECT_FALSE(ParseH264Sps(sps));                                     // wrong codec
  EXPECT_FALSE(ParseHevcSps(VideoDecoder::Probe444Stream().units[0])); // a VPS
  // The type, profile and level are plausible, so the refusal has to come from the zero bits
  // behind them, which never form a valid exp-Golomb code.
  const uint8_t allOnes[] = {0x67, 0x42, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_FALSE(ParseH264Sps(allOnes)); // exp-Golomb runs off the end
}

} // namespace
} // namespace Quorvane::Video
