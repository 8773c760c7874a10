/*
 * Checks the developer view of the HUD from end to end: a scripted feed pushes samples into one
 * sampler, a frame is taken in dev mode, and its titles, row texts, grades and clipboard text are
 * compared literally. A test describes its situation by changing the feed's input first, because
 * Build runs the steps and reads the frame in one go. Build also resets the shared sampler, so a
 * test can build several frames in turn. Rows are mostly looked up by label; an index is used
 * where the position itself is being pinned.
 */
#include "app/ui/hud/HudFigures.h"
#include "app/ui/hud/HudSampler.h"
#include "app/ui/hud/HudTestFeed.h"

#include <gtest/gtest.h>

namespace Quorvane::Hud {
namespace {

using Testing::Feed;

class HudDevTest : public ::testing::Test {
protected:
  // Clock texts such as 00:00:01 are compared literally below, so the time zone has to be settled
  // before the first sample.
  void SetUp() override { Testing::UseUtc(); }
  // The reset comes before the steps so that samples from an earlier call in the same test do not
  // carry over into this frame. With no monitor given, the refresh rate has no source and shows as
  // a dash in its row and as 0 Hz in the copied text.
  HudFrame Build(Feed& feed, std::optional<HudMonitorFacts> monitor = std::nullopt, int steps = 3) {
    sampler.Reset();
    feed.Steps(sampler, steps);
    return sampler.Frame(HudMode::dev, monitor);
  }
  // Returns the first match in section order. The result refers into the frame, so a temporary
  // frame may be passed just as long as the row is used within the same expression, as the host
  // name test does.
  static const HudDevRow& Row(const HudFrame& f, const std::string& label) {
    for (const auto& s : f.sections)
      for (const auto& r : s.rows)
        if (r.label == label)
          return r;
    // A label that is not found gives an empty value and grade none, so a renamed row fails its
    // text comparison instead of crashing. It is static because the function returns a reference.
    static HudDevRow none{"missing", "", HudGrade::none};
    return none;
  }
  // Text measures five units a byte in every style, which makes widths predictable without fonts.
  HudSampler sampler{
      {[](const std::string& t, uint8_t, double) { return 5.0 * t.size(); }, nullptr}};
};

TEST_F(HudDevTest, SingleStreamSections) {
  Feed feed;
  const HudFrame f = Build(feed);
  // Fatal on a mismatch, because the checks below index into the sections.
  ASSERT_EQ(f.sections.size(), 5u);
  std::vector<std::string> titles;
  for (const auto& s : f.sections)
    titles.push_back(s.title);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"VIDEO", "NETWORK", "LOST FRAMES", "TOTALS", "SESSION"}));
  // The row counts are pinned, so adding or removing a row in a section means changing its number
  // here.
  EXPECT_EQ(f.sections[0].rows.size(), 27u);
  EXPECT_EQ(f.sections[1].rows.size(), 20u);
  EXPECT_EQ(f.sections[2].rows.size(), 9u);
  EXPECT_EQ(f.sections[3].rows.size(), 11u);
  EXPECT_EQ(f.sections[0].rows[7].label, "Host encode");
  EXPECT_EQ(Row(f, "Frame rate").value, "60.0 fps");
  EXPECT_EQ(Row(f, "Frame rate").grade, HudGrade::ok);
  EXPECT_EQ(Row(f, "Target").value, "60 fps client");
  EXPECT_EQ(Row(f, "Graded against").value, "60.0 fps host");
  // One second over 60 frames: 1000 / 60 = 16.67 ms.
  EXPECT_EQ(Row(f, "Frame budget").value, "16.67 ms");
  EXPECT_EQ(Row(f, "Overshoot").value, "+0.0 fps");
  EXPECT_EQ(Row(f, "Codec").value, "H.264 AVC 4:2:0 declared");
  EXPECT_EQ(Row(f, "Queueing, host").value, "< 1 ms");
  EXPECT_EQ(Row(f, "Since").value, "00:00:01");
  EXPECT_EQ(Row(f, "Build").value, "2026-10-15-0001");
  EXPECT_EQ(f.copyTail.size(), 3u);
  EXPECT_EQ(f.copyTail[2], "CLIENT    2026-10-15-0001");
}

TEST_F(HudDevTest, DecoderAndRendererNameWhatRunsHere) {
  // The cases cover the optional parts of both texts. An empty acceleration name drops the
  // brackets, leaving plain "Hardware", and an empty renderer name becomes a dash. Brackets inside
  // a renderer name are kept as they are, nested in the outer pair.
  struct Case {
    bool hardware;
    const char* accel;
    const char* renderer;
    const char* decoderText;
    const char* rendererText;
  } cases[] = {
      {false, "", "llvmpipe (LLVM 15.0.6, 256 bits)", "Software",
       "Software (llvmpipe (LLVM 15.0.6, 256 bits))"},
      {true, "VA-API", "AMD Radeon RX 6600 (radeonsi, navi23)", "Hardware (VA-API)",
       "Hardware (AMD Radeon RX 6600 (radeonsi, navi23))"},
      {true, "", "", "Hardware", "\u2014"},
      // Presenting without GL, on a machine with none or with a software rasteriser.
      {false, "", "X shared memory via libswscale, no OpenGL", "Software",
       "Software (X shared memory via libswscale, no OpenGL)"},
      {false, "", "X shared memory via libswscale, OpenGL llvmpipe (LLVM 15.0.6, 256 bits)",
       "Software",
       "Software (X shared memory via libswscale, OpenGL llvmpipe (LLVM 15.0.6, 256 bits))"},
      {false, "", "cairo (the paint target is no 24-bit X drawable) via libyuv, no OpenGL",
       "Software",
       "Software (cairo (the paint target is no 24-bit X drawable) via libyuv, no OpenGL)"},
  };
  for (const auto& c : cases) {
    Feed feed;
    feed.input.hardwareDecode = c.hardware;
    feed.input.decoderAcceleration = c.accel;
    feed.input.rendererName = c.renderer;
    const HudFrame f = Build(feed);
    EXPECT_EQ(Row(f, "Decoder").value, c.decoderText);
    EXPECT_EQ(Row(f, "Renderer").value, c.rendererText);
    // The copied stream line names the same decoding library for hardware and software cases
    // alike.
    EXPECT_NE(f.copyTail[1].find(" \u00b7 libavcodec \u00b7 video Direct"), std::string::npos);
  }
}

TEST_F(HudDevTest, TwoStreamsSeenFromMonitorTwo) {
  Feed feed;
  feed.SetStreams(2);
  // Two streams at 60 fps each: the host's encode rate is a total over both, hence the "all" mark
  // on its row.
  feed.input.hostEncFps = 120;
  feed.input.monitorCount = 2;
  // The first fact is a zero-based index, so 1 appears as "MON 2/2".
  const HudFrame f = Build(feed, HudMonitorFacts{1, 1920, 1080, 1920, 1080, 60});
  EXPECT_EQ(f.sections[0].title, "VIDEO  \u00b7  MON 2/2");
  EXPECT_EQ(f.sections[3].title, "TOTALS  \u00b7  MON 2/2");
  EXPECT_EQ(f.sections[4].title, "SESSION");
  // One row more than with a single stream.
  EXPECT_EQ(f.sections[1].rows.size(), 21u);
  EXPECT_EQ(f.sections[1].rows[1].label, "Received \u00b7 all");
  EXPECT_EQ(f.sections[0].rows[7].label, "Host encode \u00b7 all");
  EXPECT_EQ(Row(f, "Graded against").value, "60.0 fps arrived");
  // Host and mode are empty in this feed but keep their separators, which explains the four spaces
  // after SESSION and the two spaces between dots. The 60 Hz comes from the monitor facts.
  EXPECT_EQ(f.copyTail[0],
            "SESSION    \u00b7 1920\u00d71080 \u00b7 60 Hz \u00b7  \u00b7 target 60 fps (client) "
            "\u00b7 monitors 2, per-stream figures are monitor 2; rows marked \u00b7 all cover "
            "every monitor");
}

TEST_F(HudDevTest, StaleHostStatisticsAndStalledPicture) {
  Feed feed;
  feed.freshStats = false;
  // Keeps the host's statistics four seconds behind the clock at each step, so their age never
  // recovers.
  feed.each = [](HudInput& in) { in.hostStatsDate = in.wall - 4; };
  // Delivery shows a dash when this rate is not set, so it needs a value here before it can turn
  // stale.
  feed.input.hostEncodeBps = 8'000'000;
  feed.input.abrScalePct = 100;
  HudFrame f = Build(feed);
  for (const char* label :
       {"Frame rate", "Frame rate, 60 s low", "Frame rate, 3 s low", "Decoded", "Host encode",
        "Overshoot", "Delivery", "Headroom", "ABR throttle", "Queueing, host", "Host encode rate",
        "Delivered", "Budget", "Path RTT", "Path floor", "Host stats age"})
    EXPECT_EQ(Row(f, label).grade, HudGrade::stale) << label;
  // These figures do not depend on the host's statistics and must keep their own grades.
  for (const char* label : {"Arrived", "Link RTT", "Queue, client", "Not shown", "No IDR"})
    EXPECT_NE(Row(f, label).grade, HudGrade::stale) << label;
  EXPECT_EQ(Row(f, "Graded against").value, "host stats stale");

  Feed stalled;
  // Two seconds is the first value that counts as a freeze; the event detection uses the same
  // limit. The rate still reads 60.0 because the feed's counters go on rising, so the row has to
  // say "no frames" itself.
  stalled.input.lastFrameS = 2;
  f = Build(stalled);
  EXPECT_EQ(Row(f, "Frame rate").value, "60.0 fps  no frames");
  EXPECT_EQ(Row(f, "Frame rate").grade, HudGrade::alert);
  EXPECT_EQ(Row(f, "Decode time").grade, HudGrade::stale);
  EXPECT_EQ(Row(f, "To glass").grade, HudGrade::stale);
  EXPECT_EQ(Row(f, "Graded against").value, "no frames");
}

TEST_F(HudDevTest, UnknownFigures) {
  Feed feed;
  feed.input.streams[0].backlog = 300; // read as not reported
  const HudFrame f = Build(feed);
  EXPECT_EQ(Row(f, "Decode backlog").value, "not exposed");
  EXPECT_EQ(Row(f, "Decode backlog").grade, HudGrade::none);
  // An unreported backlog must not enter the peak as a zero, which would look like a measured
  // empty queue.
  EXPECT_EQ(Row(f, "Decode backlog, 60 s peak").value, "\u2014");
  EXPECT_EQ(Row(f, "Delivery").value, "\u2014");
  EXPECT_EQ(Row(f, "Delivery").grade, HudGrade::none);
  EXPECT_EQ(Row(f, "Budget, unshed").value, "\u2014");
  EXPECT_EQ(Row(f, "Available, estimated").value, "measuring");
  EXPECT_EQ(Row(f, "Host").value, "\u2014");
}

TEST_F(HudDevTest, HostNameAndCountdownFitTheirColumns) {
  // A long name is cut at its first dot, while a short one keeps its domain. Without a dot there
  // is nowhere to cut, so the long name stays whole.
  struct Case {
    std::string host, shown;
  } cases[] = {
      {"short.example", "short.example"},
      {"a-very-long-machine-name.internal.example.com", "a-very-long-machine-name"},
      {"a-very-long-machine-name-without-any-dot", "a-very-long-machine-name-without-any-dot"}};
  for (const auto& c : cases) {
    Feed feed;
    feed.input.host = c.host;
    EXPECT_EQ(Row(Build(feed), "Host").value, c.shown);
  }
  Feed feed;
  feed.input.hudCloseInS = 42;
  EXPECT_EQ(Build(feed).sections[0].title, "VIDEO  \u00b7  OVERLAY CLOSES IN 0:42");
  // Makes a style 1 text longer than ten bytes far too wide. "VIDEO" has five bytes and measures
  // 10, while the title with the countdown measures 400, so the countdown is dropped and the bare
  // title stays.
  HudSampler narrow({[](const std::string& t, uint8_t style, double) {
                       return style == 1 && t.size() > 10 ? 400.0 : 10.0;
                     },
                     nullptr});
  Feed g;
  g.input.hudCloseInS = 42;
  // Build works on the fixture's sampler, so this one is stepped by hand, with the same three
  // steps.
  g.Steps(narrow, 3);
  EXPECT_EQ(narrow.Frame(HudMode::dev, std::nullopt).sections[0].title, "VIDEO");
}

TEST_F(HudDevTest, DeveloperCopyText) {
  Feed feed;
  feed.input.host = "desk-7.example";
  feed.input.modeText = "Adaptive";
  feed.input.transport = "Direct QUIC";
  feed.input.tls = "TLS 1.3 fp:ab12";
  const HudFrame f = Build(feed);
  // The event lines are not part of the frame; they are passed in from the sampler that Build has
  // just fed.
  const std::string text = f.CopyText(sampler.EventLogLines(200));
  // A row is two spaces, a label padded to 26 and a value right-aligned in 22, 50 characters in
  // all. The codec text has 24 characters and is therefore cut to "declar". Decode time is 5.0 of
  // 16.67 ms, or 30 % of the budget.
  EXPECT_EQ(text.substr(0, text.find("\nNETWORK")),
            "Good\n60.0 fps   8.0 Mbps   20 ms\n1920 \u00d7 1080  \u00b7  H.264 4:2:0\n\nVIDEO\n"
            "  Frame rate                              60.0 fps\n"
            "  Frame rate, 60 s low                     0.0 fps\n"
            "  Frame rate, 3 s low                      0.0 fps\n"
            "  Decoded                                 60.0 fps\n"
            "  Decoded, 60 s peak                      60.0 fps\n"
            "  Arrived                                 60.0 fps\n"
            "  Arrived, 60 s low                        0.0 fps\n"
            "  Host encode                             60.0 fps\n"
            "  Host encode, 60 s low                   60.0 fps\n"
            "  Overshoot                               +0.0 fps\n"
            "  Target                             60 fps client\n"
            "  Graded against                     60.0 fps host\n"
            "  Frame budget                            16.67 ms\n"
            "  Decode time                               5.0 ms\n"
            "  Decode time, of budget                      30 %\n"
            "  Decode backlog                             0 / 8\n"
            "  Decode backlog, 60 s peak                      0\n"
            "  Deficit                                  0.0 fps\n"
            "  To glass                                 100.0 %\n"
            "  Resolution                           1920 \u00d7 1080\n"
            "  Requested                                      \u2014\n"
            "  Display refresh                                \u2014\n"
            "  Codec                     H.264 AVC 4:2:0 declar\n"
            "  Quality                                        \u2014\n"
            "  Decoder                                 Hardware\n"
            "  Renderer                                       \u2014\n"
            "  Monitors                                       1\n");
  // The label needs 23 spaces to reach 26 and the seven-character value 15 to reach 22. The row
  // leaves out the fingerprint.
  EXPECT_NE(text.find("\n  TLS" + std::string(23 + 15, ' ') + "TLS 1.3\n"), std::string::npos);
  // The closing lines are not bound to the columns, so the full codec text and the TLS fingerprint
  // survive here.
  EXPECT_NE(
      text.find("\nEVENTS  1 this session\n  00:00:01  LINK        session live\n\n"
                "SESSION   desk-7.example \u00b7 1920\u00d71080 \u00b7 0 Hz \u00b7 Adaptive "
                "\u00b7 target 60 fps (client) \u00b7 monitors 1, per-stream figures are "
                "monitor 1; rows marked \u00b7 all cover every monitor\n"
                "STREAM    H.264 AVC 4:2:0 declared \u00b7 libavcodec \u00b7 video Direct QUIC "
                "\u00b7 audio \u2014 \u00b7 TLS 1.3 fp:ab12\nCLIENT    2026-10-15-0001"),
      std::string::npos);
}

} // namespace
} // namespace Quorvane::Hud
