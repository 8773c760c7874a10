/*
 * Feeds fixture streams to VideoDecoder one access unit per call and checks the pictures,
 * counters, callbacks and log lines that result. Small helpers split a fixture into access units,
 * drop or shorten some of their NAL units, and hash pictures for comparison with the ffmpeg
 * command's decode. Most tests go through a harness that records what the decoder reports and
 * replaces its clock with a settable number. Log text is matched literally, so rewording a message
 * in the decoder breaks tests here. Several tests also rely on access units 0 and 3 of a fixture
 * being key frames.
 */
#include "platform/video/VideoDecoder.h"

#include "lab/fixtures/FixtureStreams.h"
#include "platform/core/UsableCores.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>

namespace Quorvane::Video {
namespace {

using Lab::AccessUnit;
using Lab::FixtureStream;

// Builds the flags word a sender would announce for this fixture. The hdr10 bit is left out even
// for fixtures marked hdr10Tagged, so in the fixture-wide test their HDR10 colour tags have to
// come from the bitstream itself.
uint32_t FlagsOf(const FixtureStream& fx, bool key) {
  return (fx.hevc ? StreamFlags::hevc : 0) | (fx.chromaFormat == 3 ? StreamFlags::chroma444 : 0) |
         (fx.bitDepth == 10 ? StreamFlags::tenBit : 0) | (key ? StreamFlags::keyFrame : 0);
}

const FixtureStream& Fixture(std::string_view file) {
  for (const auto& fx : Lab::FixtureStreams())
    if (file == fx.file)
      return fx;
  throw std::runtime_error("no fixture");
}

std::vector<AccessUnit> Units(const FixtureStream& fx) {
  return Lab::SplitAccessUnits(Lab::ReadFixtureFile(fx.file), fx.hevc);
}

// Keeps only the NAL units of an access unit whose type passes keep.
std::vector<uint8_t> Filter(const std::vector<uint8_t>& au, bool hevc, bool (*keep)(int)) {
  std::vector<uint8_t> out;
  for (auto unit : SplitAnnexB(au)) {
    if (!keep(NalUnitType(unit, hevc)))
      continue;
    // The split units carry no start code, so one is put back before each unit that is kept;
    // without it the decoder could not tell where the units begin.
    const uint8_t start[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(start), std::end(start));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

bool IsParameterSet(int type) {
  return type == 7 || type == 8 || (type >= 32 && type <= 34);
}
bool IsNotParameterSet(int type) {
  return !IsParameterSet(type);
}

// What the ffmpeg command decodes each frame to, as the hex MD5 of its packed planes.
std::optional<std::vector<std::string>> ReferenceMd5s(const std::string& file) {
  auto text = Lab::RunFfmpeg({"-i", Lab::FixtureFilePath(file), "-f", "framemd5"}, ".md5");
  if (!text)
    return std::nullopt;
  std::vector<std::string> sums;
  std::string line;
  for (char c : *text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    // Lines starting with '#' are framemd5's header. A frame line is a comma-separated list padded
    // with spaces and ending in the hash, so the text after the last space is the sum. A line is
    // taken when its newline arrives; text after the last newline is not looked at.
    if (!line.empty() && line[0] != '#')
      sums.push_back(line.substr(line.rfind(' ') + 1));
    line.clear();
  }
  return sums;
}

// Hashes the planes in order, row by row, and takes just the visible bytes of each row, so stride
// padding does not change the sum. An 8-bit 4:2:0 picture of 64x36 feeds in 2304 bytes of luma and
// twice 32x18 = 576 of chroma, 3456 in total, the same packed layout that framemd5 hashes.
std::string Md5(const VideoFrame& f) {
  AVMD5* md5 = av_md5_alloc();
  av_md5_init(md5);
  const int bytesPerSample = f.Format() == PixelFormat::yuv420p10 ? 2 : 1;
  const bool subsampled = f.Format() != PixelFormat::yuv444p8;
  for (int p = 0; p < VideoFrame::kPlaneCount; ++p) {
    // Plane 0 keeps the full size. Subsampled chroma rounds up, so a picture 65 wide would have
    // chroma rows of 33 samples.
    int w = p && subsampled ? (f.Width() + 1) / 2 : f.Width();
    int rows = p && subsampled ? (f.Height() + 1) / 2 : f.Height();
    for (int r = 0; r < rows; ++r)
      av_md5_update(md5, f.Plane(p) + r * f.Stride(p), static_cast<size_t>(w * bytesPerSample));
  }
  uint8_t digest[16];
  av_md5_final(md5, digest);
  av_free(md5);
  // 32 digits and a terminator. Each snprintf writes two digits and a zero byte, which the next
  // pair overwrites; the last one ends the string.
  char hex[33];
  for (int i = 0; i < 16; ++i)
    std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// Records what one decoder reports. The callbacks capture this, so the object has to stay where it
// was constructed. Stored frames share the decoded picture by reference count, which is why a test
// can ask through UseCount whether the decoder still holds one.
struct Harness {
  VideoDecoder decoder;
  std::vector<std::string> lines;
  std::vector<VideoFrame> frames;
  std::vector<uint32_t> ids;
  int failures = 0;
  // Starts far from zero because the decoder's last recovery request starts at 0: with a throttle
  // of two seconds, the first failure at 100.0 is then reported. Tests move the value by hand, so
  // no test waits for real time.
  double now = 100.0;

  Harness() {
    decoder.SetLogSink([this](std::string_view line, bool) { lines.emplace_back(line); });
    decoder.SetClock([this] { return now; });
    decoder.onFrameDecoded = [this](const VideoFrame& f, uint32_t id, uint32_t) {
      frames.push_back(f);
      ids.push_back(id);
    };
    decoder.onDecodeFailure = [this] { ++failures; };
  }
  size_t Count(std::string_view prefix) const {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const auto& l) { return l.starts_with(prefix); }));
  }
};

TEST(VideoDecoderTest, DecodesEveryFixtureKindFrameByFrame) {
  for (const auto& fx : Lab::FixtureStreams()) {
    SCOPED_TRACE(fx.file);
    Harness h;
    auto aus = Units(fx);
    ASSERT_EQ(aus.size(), static_cast<size_t>(fx.frames));
    for (size_t i = 0; i < aus.size(); ++i) {
      EXPECT_EQ(aus[i].keyFrame, i % static_cast<size_t>(fx.keyInterval) == 0) << i;
      EXPECT_TRUE(h.decoder.Decode(aus[i].bytes, 1000 + static_cast<uint32_t>(i),
                                   FlagsOf(fx, aus[i].keyFrame)))
          << "frame " << i;
      ASSERT_EQ(h.frames.size(), i + 1) << "one access unit in, its picture out";
    }
    // Bit depth is tested first because it wins: a 10-bit 4:4:4 stream is delivered as 10-bit
    // 4:2:0. That conversion is also why this combination is left out of the hash comparison
    // further down.
    PixelFormat want = fx.bitDepth == 10      ? PixelFormat::yuv420p10
                       : fx.chromaFormat == 3 ? PixelFormat::yuv444p8
                                              : PixelFormat::yuv420p8;
    // The order of these rules matters, since later ones override earlier ones. The last clears
    // the range of an H.264 fixture that is not marked full range, even if one of the assignments
    // before it had set a range.
    ColourTags tags;
    tags.range = fx.fullRange ? ColourRange::full : ColourRange::video;
    if (fx.file == std::string_view("h264-420-8.h264"))
      tags = {1, 1, 1, ColourRange::full};
    if (fx.hdr10Tagged)
      tags = kHdr10Tags;
    if (!fx.hevc && !fx.fullRange)
      tags.range = ColourRange::unspecified; // x264 writes none
    for (size_t i = 0; i < h.frames.size(); ++i) {
      const VideoFrame& f = h.frames[i];
      EXPECT_EQ(f.Width(), fx.width);
      EXPECT_EQ(f.Height(), fx.height);
      EXPECT_EQ(f.Format(), want);
      EXPECT_EQ(f.Colour(), tags);
      EXPECT_EQ(h.ids[i], 1000 + i);
      for (int p = 0; p < VideoFrame::kPlaneCount; ++p)
        EXPECT_NE(f.Plane(p), nullptr);
      EXPECT_EQ(f.UseCount(), 1) << "the decoder keeps no reference to a delivered picture";
    }
    // The moving test picture: consecutive frames differ, so each call delivered its own picture.
    // Pixel-exact against the ffmpeg command's own decode, where no conversion was needed.
    if (!(fx.chromaFormat == 3 && fx.bitDepth == 10)) {
      auto reference = ReferenceMd5s(fx.file);
      if (reference) {
        ASSERT_EQ(reference->size(), h.frames.size());
        for (size_t i = 0; i < h.frames.size(); ++i)
          EXPECT_EQ(Md5(h.frames[i]), (*reference)[i]) << i;
      }
    }
    EXPECT_EQ(h.decoder.TotalDecoded(), static_cast<uint64_t>(fx.frames));
    EXPECT_EQ(h.decoder.TotalFailed(), 0u);
    EXPECT_EQ(h.decoder.SessionsCreated(), 1);
    EXPECT_FALSE(h.decoder.IsHardware());
    EXPECT_EQ(h.failures, 0);
  }
}

// Without a VA-API device that opens (none on the machine, a path that is not there, a node
// libva cannot drive) every picture is decoded in software, and the device is tried once only.
TEST(VideoDecoderTest, WithoutAUsableVaapiDeviceDecodesInSoftware) {
  const auto& fx = Fixture("h264-420-8.h264");
  const auto reference = ReferenceMd5s(fx.file);
  struct Case {
    const char* name;
    VideoDecoder::Options options;
    const char* says; // the log line's start; none when the device is not tried
  };
  // Each case uses one slice thread. /dev/null can be opened as a file but is no render node, so
  // it fails at a later point than the missing path. With hardware off the same path must be
  // ignored, which the null text stands for: no VA-API line may appear.
  const Case cases[] = {
      {"no such node", {1, true, "/nonexistent/renderD128"}, "[VideoDecoder] VA-API unavailable"},
      {"not a GPU", {1, true, "/dev/null"}, "[VideoDecoder] VA-API unavailable"},
      {"hardware off", {1, false, "/dev/null"}, nullptr},
      {"the machine's own", {1, true, ""}, "[VideoDecoder] VA-API unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "the machine's own" && !VaapiDevice::FirstRenderNode().empty())
      continue; // this machine has a GPU's render node: not the case under test
    VideoDecoder decoder(c.options);
    std::vector<std::string> lines;
    std::vector<VideoFrame> frames;
    decoder.SetLogSink([&](std::string_view line, bool) { lines.emplace_back(line); });
    decoder.onFrameDecoded = [&](const VideoFrame& f, uint32_t, uint32_t) { frames.push_back(f); };
    const auto aus = Units(fx);
    // Invalidate drops the session, so the second pass has to open another one. The device must
    // not be tried again then, so the log may hold one VA-API line for both passes together.
    for (int pass = 0; pass < 2; ++pass) { // a second session after an invalidation
      for (size_t i = 0; i < aus.size(); ++i)
        EXPECT_TRUE(decoder.Decode(aus[i].bytes, uint32_t(i), FlagsOf(fx, aus[i].keyFrame)));
      decoder.Invalidate();
    }
    ASSERT_EQ(frames.size(), 2 * aus.size());
    EXPECT_FALSE(decoder.IsHardware());
    EXPECT_EQ(decoder.TotalFailed(), 0u);
    if (reference) {
      for (size_t i = 0; i < aus.size(); ++i)
        EXPECT_EQ(Md5(frames[i]), (*reference)[i]) << i;
    }
    const auto tried = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("[VideoDecoder] VA-API");
    });
    const auto says = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      // The null check comes first because starts_with must not be given a null pointer. Together
      // the two counts show that the single VA-API line is also the expected one.
      return c.says && l.starts_with(c.says) && l.ends_with("decoding in software");
    });
    EXPECT_EQ(tried, c.says ? 1 : 0);
    EXPECT_EQ(says, c.says ? 1 : 0);
  }
}

TEST(VideoDecoderTest, HdrFlagTagsTenBitPictures) {
  const auto& fx = Fixture("h264-420-10.h264");
  Harness h;
  auto aus = Units(fx);
  // The hdr10 bit is added by hand because FlagsOf does not set it. The format change must be the
  // first line logged, since the flags are followed before the access unit's parameter sets are
  // dealt with.
  ASSERT_TRUE(h.decoder.Decode(aus[0].bytes, 1, FlagsOf(fx, true) | StreamFlags::hdr10));
  EXPECT_EQ(h.frames[0].Colour(), kHdr10Tags);
  EXPECT_EQ(h.frames[0].Format(), PixelFormat::yuv420p10);
  EXPECT_EQ(h.lines[0], "[VideoDecoder] Stream changed to H.264 4:2:0 HDR10 — recreating session");
}

// A thread per core woke for every picture even with no slice left for it: the count follows the
// picture's size instead, within the cores this process may use.
TEST(VideoDecoderTest, SliceThreadsFollowThePictureSize) {
  const int cores = std::clamp(Platform::UsableCores(), 1, 8);
  const struct {
    // Two threads are the least, even for 64x36. 2560x1440 has 1.78 times the pixels of 1080p and
    // rounds up to 4 threads, 3840x2160 has 4 times and gets 8, and 7680x4320 would come to 32 but
    // stops at 8. On a four-core machine the last two are expected to be 4.
    int width, height, threads;
  } cases[] = {{64, 36, 2}, {1920, 1080, 2}, {2560, 1440, 4}, {3840, 2160, 8}, {7680, 4320, 8}};
  for (const auto& c : cases)
    EXPECT_EQ(VideoDecoder::SliceThreadsFor(c.width, c.height), std::min(c.threads, cores))
        << c.width << "x" << c.height;
}

TEST(VideoDecoderTest, HevcParameterSetsAreLoggedButBuildOnce) {
  const auto& fx = Fixture("hevc-420-8.h265");
  Harness h;
  auto aus = Units(fx);
  ASSERT_TRUE(h.decoder.Decode(aus[0].bytes, 0, FlagsOf(fx, true)));
  EXPECT_EQ(h.lines.front(), "[VideoDecoder] Stream changed to H.265 4:2:0 — recreating session");
  EXPECT_EQ(h.Count("[VideoDecoder] Got HEVC "), 3u);
  EXPECT_EQ(h.Count("[VideoDecoder] Format description created: 64x36 H.265"), 1u);
  const int threads = std::min(2, Platform::UsableCores());
  EXPECT_EQ(h.Count("[VideoDecoder] Decompression session created (hardware=false, " +
                    std::to_string(threads) + " slice threads)"),
            1u);
  EXPECT_EQ(h.Count("[VideoDecoder] Frame 1 decoded: 64x36"), 1u);
  EXPECT_GE(h.Count("[VideoDecoder] NAL type=32 len="), 1u);
  h.lines.clear();
  ASSERT_TRUE(h.decoder.Decode(aus[1].bytes, 1, FlagsOf(fx, false)));
  // Access unit 2 is left out on purpose: 3 is a key frame and needs no earlier picture. It
  // reaches the decoder with the session still open, and the counts below show that it causes
  // neither a new format description nor a new session.
  ASSERT_TRUE(h.decoder.Decode(aus[3].bytes, 3, FlagsOf(fx, true)));
  EXPECT_EQ(h.Count("[VideoDecoder] Got HEVC "), 3u);
  EXPECT_EQ(h.Count("[VideoDecoder] Format description"), 0u);
  EXPECT_EQ(h.Count("[VideoDecoder] Decompression session"), 0u);
  EXPECT_EQ(h.Count("[VideoDecoder] NAL type="), 0u) << "NAL details only until the first picture";
  EXPECT_EQ(h.decoder.SessionsCreated(), 1);
}

TEST(VideoDecoderTest, UndecodableInputReturnsFalse) {
  const auto& fx = Fixture("h264-420-8.h264");
  auto aus = Units(fx);
  {
    Harness h; // parameter sets only: description and session, but no picture
    auto sets = Filter(aus[0].bytes, false, IsParameterSet);
    EXPECT_FALSE(h.decoder.Decode(sets, 0, 0));
    EXPECT_EQ(h.Count("[VideoDecoder] Format description created: 64x36 H.264"), 1u);
    EXPECT_TRUE(h.decoder.IsInitialized());
    EXPECT_EQ(h.frames.size(), 0u);
  }
  {
    Harness h; // no start code at all
    // Without a start code there is no unit to work on, and flags of 0 match the decoder's initial
    // format, so the call ends without logging even a format change.
    const uint8_t junk[] = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(h.decoder.Decode(junk, 0, 0));
    EXPECT_TRUE(h.lines.empty());
  }
  {
    Harness h; // a picture before any parameter set
    EXPECT_FALSE(h.decoder.Decode(aus[1].bytes, 0, 0));
    EXPECT_EQ(h.Count("[VideoDecoder] No SPS/PPS yet"), 1u);
    EXPECT_FALSE(h.decoder.IsInitialized());
  }
}

TEST(VideoDecoderTest, StoredParameterSetsOutliveTheSession) {
  const auto& fx = Fixture("h264-444-8.h264");
  Harness h;
  auto aus = Units(fx);
  ASSERT_TRUE(h.decoder.Decode(aus[0].bytes, 0, FlagsOf(fx, true)));
  h.decoder.Invalidate();
  EXPECT_FALSE(h.decoder.IsInitialized());
  // The next key frame arrives without its parameter sets: the stored ones rebuild everything.
  auto slicesOnly = Filter(aus[3].bytes, false, IsNotParameterSet);
  // A newly opened libavcodec context knows no parameter sets, so this picture can come out only
  // if the decoder supplies the ones it kept from the first access unit.
  EXPECT_TRUE(h.decoder.Decode(slicesOnly, 3, FlagsOf(fx, true)));
  EXPECT_EQ(h.decoder.SessionsCreated(), 2);
  EXPECT_EQ(h.frames.size(), 2u);
}

TEST(VideoDecoderTest, CodecSwitchDropsTheSessionAndWaitsForAVps) {
  const auto& avc = Fixture("h264-420-8.h264");
  const auto& hevc = Fixture("hevc-420-8.h265");
  Harness h;
  auto avcUnits = Units(avc);
  auto hevcUnits = Units(hevc);
  ASSERT_TRUE(h.decoder.Decode(avcUnits[0].bytes, 0, FlagsOf(avc, true)));
  h.lines.clear();
  // The flags word alone triggers the switch. This unit is no key frame and the H.264 sets already
  // stored cannot describe an HEVC stream, so nothing can be opened until access unit 3 brings
  // HEVC sets.
  EXPECT_FALSE(h.decoder.Decode(hevcUnits[1].bytes, 1, FlagsOf(hevc, false)));
  EXPECT_EQ(h.lines.front(), "[VideoDecoder] Stream changed to H.265 4:2:0 — recreating session");
  EXPECT_FALSE(h.decoder.IsInitialized());
  EXPECT_TRUE(h.decoder.Decode(hevcUnits[3].bytes, 3, FlagsOf(hevc, true)));
  EXPECT_EQ(h.frames.back().Format(), PixelFormat::yuv420p8);
}

TEST(VideoDecoderTest, NewParameterSetsKeepTheSessionWhenTheLayoutMatches) {
  auto other = Lab::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=48x32:rate=30", "-frames:v", "2",
                               "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                               "-pix_fmt", "yuv420p"},
                              ".h264");
  if (!other)
    GTEST_SKIP() << "the ffmpeg command is not available";
  const auto& fx = Fixture("h264-420-8.h264");
  Harness h;
  auto aus = Units(fx);
  ASSERT_TRUE(h.decoder.Decode(aus[0].bytes, 0, FlagsOf(fx, true)));
  auto next = Lab::SplitAccessUnits(*other, false);
  ASSERT_GE(next.size(), 1u);
  // The flags stay those of the first fixture because both streams are 8-bit 4:2:0; what changes
  // is the size, from 64x36 to 48x32. The open decoder picks the new size up from the parameter
  // sets in the stream.
  ASSERT_TRUE(h.decoder.Decode(next[0].bytes, 1, FlagsOf(fx, true)));
  EXPECT_EQ(h.Count("[VideoDecoder] parameter sets changed — session kept"), 1u);
  EXPECT_EQ(h.decoder.SessionsCreated(), 1);
  EXPECT_EQ(h.decoder.CurrentWidth(), 48);
  EXPECT_EQ(h.frames.back().Width(), 48);
  EXPECT_EQ(h.frames.back().Height(), 32);
  // A different bit depth with the same flags cannot reuse the session.
  const auto& ten = Fixture("h264-420-10.h264");
  ASSERT_TRUE(h.decoder.Decode(Units(ten)[0].bytes, 2, FlagsOf(fx, true)));
  EXPECT_EQ(h.decoder.SessionsCreated(), 2);
  EXPECT_EQ(h.frames.back().Format(), PixelFormat::yuv420p8) << "converted to the announced layout";
}

// Cuts the picture data of an access unit short so the decoder runs out of slice data.
std::vector<uint8_t> Corrupt(const std::vector<uint8_t>& au, bool hevc) {
  std::vector<uint8_t> out;
  for (auto unit : SplitAnnexB(au)) {
    const uint8_t start[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(start), std::end(start));
    int type = NalUnitType(unit, hevc);
    bool picture = hevc ? type < 32 : (type >= 1 && type <= 5);
    // Leaves the NAL header and a few bytes after it: 2 + 4 for HEVC, 1 + 3 for H.264. Parameter
    // sets are copied whole, so the failure comes from the picture and not from a changed format.
    // The minimum covers units that are already shorter.
    size_t keep = picture ? std::min<size_t>(unit.size(), hevc ? 6 : 4) : unit.size();
    out.insert(out.end(), unit.begin(), unit.begin() + static_cast<long>(keep));
  }
  return out;
}

TEST(VideoDecoderTest, CorruptAccessUnitFailsAndTheNextKeyFrameRecovers) {
  for (const char* file : {"h264-420-8.h264", "hevc-420-8.h265"}) {
    SCOPED_TRACE(file);
    const auto& fx = Fixture(file);
    Harness h;
    auto aus = Units(fx);
    ASSERT_TRUE(h.decoder.Decode(aus[0].bytes, 0, FlagsOf(fx, true)));
    ASSERT_TRUE(h.decoder.Decode(aus[1].bytes, 1, FlagsOf(fx, false)));
    EXPECT_FALSE(h.decoder.Decode(Corrupt(aus[2].bytes, fx.hevc), 2, FlagsOf(fx, false)));
    EXPECT_GE(h.decoder.TotalFailed(), 1u);
    EXPECT_EQ(h.failures, 1) << "the owner is asked for a key frame";
    EXPECT_EQ(h.frames.size(), 2u) << "no damaged picture is delivered";
    // The key frame does not refer to the damaged picture, so decoding resumes on the same
    // decoder. The unit after it then checks that prediction from the new key frame works too.
    EXPECT_TRUE(h.decoder.Decode(aus[3].bytes, 3, FlagsOf(fx, true)));
    EXPECT_EQ(h.ids.back(), 3u);
    EXPECT_TRUE(h.decoder.Decode(aus[4].bytes, 4, FlagsOf(fx, false)));
  }
}

TEST(VideoDecoderTest, FailureCallbackIsThrottledToOnceEveryTwoSeconds) {
  const auto& fx = Fixture("h264-420-8.h264");
  Harness h;
  auto aus = Units(fx);
  ASSERT_TRUE(h.decoder.Decode(aus[0].bytes, 0, FlagsOf(fx, true)));
  auto broken = Corrupt(aus[1].bytes, false);
  struct Step {
    double at;
    int failuresAfter;
  } steps[] = {{100.0, 1}, {101.0, 1}, {101.9, 1}, {102.0, 2}, {103.5, 2}, {104.0, 3}};
  // The two seconds run from the last failure that was reported, not from the last one that
  // happened. After the report at 100.0, the failures at 101.0 and 101.9 stay silent, 102.0 is
  // exactly two seconds later and counts, 103.5 is 1.5 s after that, and 104.0 reports again.
  for (const auto& s : steps) {
    h.now = s.at;
    EXPECT_FALSE(h.decoder.Decode(broken, 1, FlagsOf(fx, false)));
    EXPECT_EQ(h.failures, s.failuresAfter) << "at " << s.at;
  }
  EXPECT_EQ(h.Count("[VideoDecoder] decode failure "), 3u);
}

TEST(VideoDecoderTest, DecodeRateIsMeasuredOverOneSecondWindows) {
  const auto& fx = Fixture("h264-420-8.h264");
  Harness h;
  auto aus = Units(fx);
  for (size_t i = 0; i < aus.size(); ++i) {
    // The harness clock set the window's start to 100.0, so the pictures at 100.25, 100.5, 100.75
    // and 101.0 fill one second and give 4.0. Quarter seconds are exact in binary, so the
    // comparison needs no tolerance of its own.
    h.now = 100.0 + 0.25 * static_cast<double>(i + 1); // 4 pictures a second
    ASSERT_TRUE(h.decoder.Decode(aus[i].bytes, static_cast<uint32_t>(i), FlagsOf(fx, i % 3 == 0)));
  }
  EXPECT_DOUBLE_EQ(h.decoder.DecodeFPS(), 4.0);
}

// Software decoding is no hardware decoder: a machine without a GPU offers neither variant, and
// a probe pointed at a render node that is not there answers no before it decodes anything.
TEST(VideoDecoderTest, ProbesAnswerNoWithoutAGpu) {
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l, bool) { lines.emplace_back(l); };
  const std::string absent = "/nonexistent/dri/renderD128";
  // AVERROR turns the errno value into libavcodec's negative form, which is -19 on Linux, so the
  // expected text ends in "(session -19)".
  const std::string session = "(session " + std::to_string(AVERROR(ENODEV)) + ")";
  EXPECT_FALSE(VideoDecoder::ProbeHardwareDecode(VideoDecoder::Probe444Stream(),
                                                 PixelFormat::yuv444p8, "4:4:4", sink, absent));
  EXPECT_EQ(lines.back(), "[VideoDecoder] 4:4:4 hardware decode unavailable " + session);
  EXPECT_FALSE(VideoDecoder::ProbeHardwareDecode(VideoDecoder::Probe10BitStream(),
                                                 PixelFormat::yuv420p10, "10-bit", sink, absent));
  EXPECT_EQ(lines.back(), "[VideoDecoder] 10-bit hardware decode unavailable " + session);
  // Works on a copy, as the probe stream is shared by the process. Unit 1 is the SPS, and six
  // bytes of it are too few to describe a picture. No device path is given, yet the expected
  // answer is the same with or without a GPU, because the format description is needed before a
  // device is.
  ProbeStream broken = VideoDecoder::Probe10BitStream();
  broken.units[1].resize(6);
  EXPECT_FALSE(VideoDecoder::ProbeHardwareDecode(broken, PixelFormat::yuv420p10, "10-bit", sink));
  EXPECT_TRUE(lines.back().starts_with("[VideoDecoder] 10-bit probe: no format description ("));

  // Checked just where no render node exists; with a GPU the answers depend on what that GPU can
  // decode.
  if (VaapiDevice::FirstRenderNode().empty()) {
    EXPECT_FALSE(VideoDecoder::SupportsHardware444());
    EXPECT_FALSE(VideoDecoder::SupportsHardware10Bit());
  }
}

} // namespace
} // namespace Quorvane::Video
