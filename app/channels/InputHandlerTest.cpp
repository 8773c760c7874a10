// Pointer, pen, scroll and batching of the input handler on fakes.
#include "app/channels/testing/InputTestRig.h"

#include <gtest/gtest.h>

namespace Quorvane::Channels {
namespace {

using Testing::InputRig;
using R = QuorvaneInputEvent;
using Records = std::vector<R>;
using PK = PointerKind;

TEST(InputRecordWireTest, EveryRecordTypeIsGolden) {
  // One record of each type as the handler builds them, and their bytes on the wire.
  Records records = {
      {InputRecordType::move, 0x01, 0x1234, 0xABCD, 0},
      {InputRecordType::button, 0x00, 65535, 0, 0x0101},
      {InputRecordType::scroll, 0, 100, 200, static_cast<uint16_t>(int16_t{-120})},
      KeyRecord({0x41, 0x1E, 0x61, 0x04}),
      {InputRecordType::extraButton, 1, 5, 6, 7},
      {InputRecordType::pen, 0x0B, 1, 2, 0x8000},
      {InputRecordType::penTilt, 0, static_cast<uint16_t>(int16_t{-45}), 90, 0},
  };
  auto msg = Stream::MakeInputMessage(records, 0x1122334455667788);
  const std::vector<uint8_t> golden = {
      0x79, 0x79, 0xDA, 0x07, 0x02, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00, // header
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,                         // clock
      0x07, 0x00, 0x00, 0x00,                                                 // count, 0
      0x01, 0x01, 0x34, 0x12, 0xCD, 0xAB, 0x00, 0x00,                         // move
      0x02, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x01,                         // button 0 up
      0x03, 0x00, 0x64, 0x00, 0xC8, 0x00, 0x88, 0xFF,                         // scroll -120
      0x04, 0x04, 0x61, 0x00, 0x1E, 0x00, 0x41, 0x00,                         // key a
      0x05, 0x01, 0x05, 0x00, 0x06, 0x00, 0x07, 0x00,                         // extra 7
      0x06, 0x0B, 0x01, 0x00, 0x02, 0x00, 0x00, 0x80,                         // pen
      0x07, 0x00, 0xD3, 0xFF, 0x5A, 0x00, 0x00, 0x00,                         // tilt
  };
  EXPECT_EQ(msg, golden);
}

TEST(InputHandlerTest, PressInsideReleaseOutsideSendsBothAtTheLastPosition) {
  InputRig rig;
  rig.view.video = {0, 0, 1000, 1000};
  rig.view.boundsPoints = {0, 0, 1000, 1000};
  rig.handler->ViewMouseDown(rig.At(PK::press, 500, 250));
  auto drag = rig.At(PK::drag, 2000, 250);
  rig.handler->LocalMouseEvent(drag); // outside: allowed while a button is forwarded
  auto up = rig.At(PK::release, 2000, 250);
  up.window = 99; // another window: no position
  rig.handler->LocalMouseEvent(up);
  EXPECT_EQ(rig.link.Records(), (Records{{2, 0x01, 32767, 16383, 1},
                                         {1, 0x01, 65535, 16383, 0},
                                         {2, 0x00, 65535, 16383, 0x101}}));
  // A release whose press was never sent sends nothing.
  rig.handler->LocalMouseEvent(rig.At(PK::release, 10, 10, 1));
  rig.Tick();
  EXPECT_EQ(rig.link.Records().size(), 3u);
}

// Every button the system numbers: 0..4 as buttons with their held bits, 5..31 as extra buttons,
// none above 31 (their release sends nothing either).
TEST(InputHandlerTest, EachButtonUpTo31ReachesTheMachineAndNoneAbove) {
  struct Case {
    int button;
    Records want;
  };
  const Case cases[] = {
      {0, {{2, 0x01, 32767, 32767, 1}, {2, 0x00, 32767, 32767, 0x101}}},
      {4, {{2, 0x10, 32767, 32767, 5}, {2, 0x00, 32767, 32767, 0x105}}},
      {5, {{5, 1, 32767, 32767, 5}, {5, 0, 32767, 32767, 5}}},
      {17, {{5, 1, 32767, 32767, 17}, {5, 0, 32767, 32767, 17}}},
      {31, {{5, 1, 32767, 32767, 31}, {5, 0, 32767, 32767, 31}}},
      {32, {}},
      {40, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    InputRig rig;
    rig.view.video = {0, 0, 1000, 1000};
    rig.view.boundsPoints = {0, 0, 1000, 1000};
    rig.handler->ViewMouseDown(rig.At(PK::press, 500, 500, c.button));
    rig.handler->LocalMouseEvent(rig.At(PK::release, 500, 500, c.button));
    rig.Tick();
    EXPECT_EQ(rig.link.Records(), c.want);
  }
}

TEST(InputHandlerTest, MovesAreDedupedAndBatchesHoldAtMost32) {
  InputRig rig;
  rig.handler->LocalMouseEvent(rig.At(PK::move, 100, 100));
  rig.handler->LocalMouseEvent(rig.At(PK::move, 100.01, 100.01)); // same mapped position
  rig.Tick();
  EXPECT_EQ(rig.link.accepted.size(), 1u);
  EXPECT_EQ(rig.link.Records().size(), 1u);
  rig.link.accepted.clear();
  for (int i = 0; i < 33; ++i)
    rig.handler->LocalMouseEvent(rig.At(PK::move, 200 + i, 100));
  EXPECT_EQ(rig.link.accepted.size(), 1u); // the 32nd sent at once
  EXPECT_EQ(rig.handler->PendingCount(), 1u);
  rig.Tick();
  ASSERT_EQ(rig.link.accepted.size(), 2u);
  EXPECT_EQ(rig.link.accepted[0].size(), 20u + 4 + 32 * 8);
  EXPECT_EQ(rig.link.accepted[1].size(), 20u + 4 + 8);
}

// A move that finds nothing sent within the last batch interval (8 ms) leaves without waiting for
// a tick; the moves within the interval after a send go together at its end, so a moving pointer
// makes at most one message per interval, every position it passed is in them, and none of its
// moves waits longer than the interval (a frame's wait put a moving pointer's p95 over a frame).
TEST(InputHandlerTest, ALoneMoveLeavesAtOnceAndLaterMovesWaitForTheIntervalsEnd) {
  using std::chrono::milliseconds;
  InputRig rig;
  rig.handler->LocalMouseEvent(rig.At(PK::move, 100, 100));
  rig.executor.RunDue(); // no time passes
  ASSERT_EQ(rig.link.accepted.size(), 1u);

  rig.executor.Advance(milliseconds(3));
  rig.handler->LocalMouseEvent(rig.At(PK::move, 110, 100));
  rig.handler->LocalMouseEvent(rig.At(PK::move, 120, 100));
  rig.executor.Advance(milliseconds(4));
  EXPECT_EQ(rig.link.accepted.size(), 1u); // within the interval after the first send
  rig.executor.Advance(milliseconds(1));
  ASSERT_EQ(rig.link.accepted.size(), 2u);
  EXPECT_EQ(rig.link.accepted[1].size(), 20u + 4 + 2 * 8);

  rig.executor.Advance(milliseconds(40)); // idle again
  rig.handler->LocalMouseEvent(rig.At(PK::move, 130, 100));
  rig.executor.RunDue();
  EXPECT_EQ(rig.link.accepted.size(), 3u);

  // A pointer moving every 2 ms for 160 ms: each move has gone 8 ms after it was made.
  rig.executor.Advance(milliseconds(40));
  rig.link.accepted.clear();
  for (size_t i = 0; i < 80; ++i) {
    rig.handler->LocalMouseEvent(rig.At(PK::move, 200 + static_cast<int>(i), 100));
    rig.executor.Advance(milliseconds(2));
    if (i >= 3) {
      EXPECT_GE(rig.link.Records().size(), i - 2) << "the move made 8 ms before, at " << i - 3;
    }
  }
  rig.executor.Advance(milliseconds(40));
  EXPECT_LE(rig.link.accepted.size(), 160u / 8 + 1);
  EXPECT_EQ(rig.link.Records().size(), 80u);
}

TEST(InputHandlerTest, PositionMappingClampsToTheVideoRectangle) {
  struct Case {
    const char* name;
    double x, y;
    uint16_t X, Y;
  };
  // 2x scale, picture letterboxed at (100, 50) 1600x900 pixels in a 900x500-point view.
  const Case cases[] = {{"top left of picture", 50, 25, 0, 0},
                        {"right edge", 850, 250, 65535, 32767},
                        {"outside right and below", 899, 499, 65535, 65535},
                        {"inside letterbox left", 10, 250, 0, 32767},
                        {"centre", 450, 250, 32767, 32767}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputRig rig;
    rig.view.scale = 2;
    rig.view.boundsPoints = {0, 0, 900, 500};
    rig.view.video = {100, 50, 1600, 900};
    rig.handler->LocalMouseEvent(rig.At(PK::move, c.x, c.y));
    rig.Tick();
    auto records = rig.link.Records();
    if (c.X == 0 && c.Y == 0) {
      EXPECT_TRUE(records.empty()); // (0, 0) equals the initial last position
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].x, c.X);
    EXPECT_EQ(records[0].y, c.Y);
  }
  InputRig empty;
  empty.view.video = {0, 0, 0, 0};
  empty.handler->ViewMouseDown(empty.At(PK::press, 300, 300));
  empty.Tick();
  EXPECT_EQ(empty.link.Records(), (Records{{2, 1, 0, 0, 1}}));
}

TEST(InputHandlerTest, ScrollConversionTable) {
  struct Step {
    double dy;
    bool precise;
    bool ended;
  };
  struct Case {
    const char* name;
    bool invert;
    std::vector<Step> steps;
    std::vector<int16_t> sent;
  };
  const Case cases[] = {
      {"precise quarters",
       false,
       {{0.25, true, false}, {0.25, true, false}, {0.25, true, false}},
       {-2, -3, -2}},
      {"ended clears the remainder",
       false,
       {{0.25, true, false}, {0.25, true, true}, {0.05, true, false}},
       {-2}},
      {"inverted precise", true, {{0.25, true, false}}, {2}},
      {"line", false, {{1.0, false, false}}, {-120}},
      {"huge line", false, {{300, false, false}}, {-32768}},
      {"huge inverted line", true, {{300, false, false}}, {32767}},
      {"tiny line", false, {{0.001, false, false}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputRig rig;
    rig.handler->invertScroll = c.invert;
    for (const auto& s : c.steps) {
      auto e = rig.At(PK::scroll, 10, 10);
      e.scrollDeltaY = s.dy;
      e.preciseScroll = s.precise;
      e.scrollEnded = s.ended;
      rig.handler->ViewScrollWheel(e);
    }
    rig.Tick();
    std::vector<int16_t> got;
    for (const auto& r : rig.link.Records()) {
      EXPECT_EQ(r.type, InputRecordType::scroll);
      got.push_back(static_cast<int16_t>(r.data));
    }
    EXPECT_EQ(got, c.sent);
  }
}

TEST(InputHandlerTest, PenSendsTiltOnlyOnChangeAndFlushesAtOnce) {
  InputRig rig;
  auto prox = rig.At(PK::tabletProximity, 100, 100);
  prox.enteringProximity = true;
  prox.eraser = true;
  rig.handler->LocalMouseEvent(prox);
  EXPECT_EQ(rig.link.accepted.size(), 1u); // no tick needed
  for (double p : {0.5, 0.75, 2.0}) {
    auto pt = rig.At(PK::tabletPoint, 100, 100);
    pt.pressure = p;
    pt.tiltX = 0.5;
    pt.tiltY = -0.25;
    pt.buttonMask = 0x2;
    rig.handler->LocalMouseEvent(pt);
  }
  auto lift = rig.At(PK::tabletPoint, 100, 100);
  lift.pressure = 0;
  lift.tiltX = 0.5;
  lift.tiltY = -0.25;
  rig.handler->LocalMouseEvent(lift);
  uint16_t x = 3413, y = 6068; // 100/1920, 100/1080 of 65535
  EXPECT_EQ(rig.link.Records(), (Records{{6, 0x09, x, y, 0},
                                         {7, 0, 45, static_cast<uint16_t>(int16_t{-22}), 0},
                                         {6, 0x0F, x, y, 32767},
                                         {6, 0x0F, x, y, 49151},
                                         {6, 0x0F, x, y, 65535},
                                         {6, 0x09, x, y, 0}}));
  EXPECT_EQ(rig.link.accepted.size(), 5u);
}

TEST(InputHandlerTest, ButtonsMapToButtonOrExtraRecordsAndFocusLossReleasesThem) {
  InputRig rig;
  for (int b : {0, 4, 5, 31, 32})
    rig.handler->ViewMouseDown(rig.At(PK::press, 960, 540, b));
  rig.handler->ViewMouseDown(rig.At(PK::press, 960, 540, 0)); // already forwarded
  rig.handler->ReleaseHeldButtons();
  EXPECT_TRUE(rig.Logged("[InputHandler] releasing 5 held mouse button(s) on focus loss"));
  EXPECT_EQ(rig.link.Records(), (Records{{2, 0x01, 32767, 32767, 1},
                                         {2, 0x11, 32767, 32767, 5},
                                         {5, 1, 32767, 32767, 5},
                                         {5, 1, 32767, 32767, 31},
                                         {2, 0x10, 32767, 32767, 0x101},
                                         {2, 0x00, 32767, 32767, 0x105},
                                         {5, 0, 32767, 32767, 5},
                                         {5, 0, 32767, 32767, 31}}));
}

TEST(InputHandlerTest, FocusLossLiftsAPenInContactInsteadOfReleasingAButton) {
  // The pen's contact went to the machine as pen records, never as a button press: letting it
  // go must lift the pen, not release a mouse button the machine never saw pressed.
  InputRig rig;
  auto prox = rig.At(PK::tabletProximity, 100, 100);
  prox.enteringProximity = true;
  prox.eraser = true;
  rig.handler->LocalMouseEvent(prox);
  auto tip = rig.At(PK::press, 100, 100);
  tip.subtype = TabletSubtype::point;
  tip.pressure = 0.5;
  rig.handler->ViewMouseDown(tip);
  rig.handler->ViewMouseDown(rig.At(PK::press, 100, 100, 1)); // a mouse button as well
  rig.handler->ReleaseHeldButtons();
  uint16_t x = 3413, y = 6068;
  EXPECT_EQ(rig.link.Records(), (Records{{6, 0x09, x, y, 0},
                                         {7, 0, 0, 0, 0},
                                         {6, 0x0B, x, y, 32767},
                                         {2, 0x02, x, y, 2},
                                         {6, 0x09, x, y, 0},
                                         {2, 0x00, x, y, 0x102}}));
  // A later pen release has nothing left to lift.
  auto up = rig.At(PK::release, 100, 100);
  up.subtype = TabletSubtype::point;
  rig.handler->LocalMouseEvent(up);
  rig.Tick();
  EXPECT_EQ(rig.link.Records().size(), 6u);
}

TEST(InputHandlerTest, GatesAndLiveResizeKeepPointerInputOff) {
  InputRig rig;
  rig.host.overlay = true;
  rig.handler->ViewMouseDown(rig.At(PK::press, 10, 10));
  rig.host.overlay = false;
  rig.host.joinCard = true;
  rig.handler->LocalMouseEvent(rig.At(PK::move, 20, 20));
  rig.host.joinCard = false;
  rig.view.liveResize = true;
  rig.handler->ViewMouseDown(rig.At(PK::press, 30, 30));
  auto mv = rig.At(PK::move, 40, 40);
  mv.windowInLiveResize = true;
  rig.handler->LocalMouseEvent(mv);
  rig.Tick();
  EXPECT_TRUE(rig.link.Records().empty());
}

TEST(InputHandlerTest, MultiMonitorMapsTheBoundingBox) {
  InputRig rig;
  rig.handler->SetMultiMonitor(
      {{10, Rect{0, 0, 1920, 1080}, 1, {}, 1}, {11, Rect{1920, 0, 1920, 1080}, 1, {}, 1}},
      {{0, 0, 1920, 1080, 0, 0, 60}, {1, 0, 1920, 1080, 1920, 0, 60}});
  EXPECT_TRUE(rig.Logged("[InputHandler] multi-monitor enabled: 2 monitors, bb=0,0 3840x1080"));
  PointerEvent e;
  e.kind = PK::move;
  e.window = 11;
  e.globalX = 1920 + 960;
  e.globalY = 540;
  rig.handler->LocalMouseEvent(e);
  rig.Tick();
  ASSERT_EQ(rig.link.Records().size(), 1u);
  EXPECT_EQ(rig.link.Records()[0].x, 49151);
  EXPECT_EQ(rig.link.Records()[0].y, 32767);
  rig.handler->SetMultiMonitor({{10, std::nullopt, 1, {}, 1}}, {}); // mismatched: off
  EXPECT_FALSE(rig.handler->GetMultiMonitor().has_value());
}

// Each screen's window maps from its own screen's frame onto its monitor's place in the box
// around every monitor: screens of different sizes, one left of and below the origin, one drawn
// at scale 2, and a drag from one window over the other screen.
TEST(InputHandlerTest, MultiMonitorMapsEachScreenFromItsOwnOrigin) {
  using Desc = Stream::QuorvaneMonitorDesc;
  struct Point {
    WindowId window;
    double gx, gy;
    uint16_t x, y;
  };
  struct Case {
    const char* name;
    std::vector<MonitorWindow> windows;
    std::vector<Desc> monitors;
    std::vector<Point> points;
  };
  const Case cases[] = {
      {"1920x1200 and 1280x1024 right of it",
       {{10, Rect{0, 0, 1920, 1200}, 1, {}, 1}, {11, Rect{1920, 0, 1280, 1024}, 1, {}, 1}},
       {{0, 1, 1920, 1200, 0, 0, 60}, {1, 0, 1280, 1024, 1920, 0, 60}},
       {{11, 1920, 0, 39321, 0},
        {11, 2560, 512, 52428, 27961},
        {11, 3199, 1023, 65514, 55868},
        {10, 1919, 1199, 39300, 65480}}},
      {"the second left of the origin and 200 lower",
       {{10, Rect{0, 0, 1920, 1080}, 1, {}, 1}, {11, Rect{-1280, 200, 1280, 1024}, 1, {}, 1}},
       {{0, 1, 1920, 1080, 0, 0, 60}, {1, 0, 1280, 1024, -1280, 200, 60}},
       {{11, -1280, 200, 0, 10708},
        {11, -1, 1223, 26193, 65481},
        {10, 1919, 1079, 65514, 57771},
        // A drag from the first window onto the second screen maps from the second's frame.
        {10, -1280, 200, 0, 10708}}},
      {"the second drawn at scale 2",
       {{10, Rect{0, 0, 1920, 1440}, 1, {}, 1}, {11, Rect{1920, 0, 1280, 720}, 2, {}, 1}},
       {{0, 1, 1920, 1440, 0, 0, 60}, {1, 0, 2560, 1440, 1920, 0, 60}},
       {{11, 2560, 360, 46810, 32767}, {11, 3199.5, 719.5, 65520, 65489}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputRig rig;
    rig.handler->SetMultiMonitor(c.windows, c.monitors);
    for (const auto& p : c.points) {
      SCOPED_TRACE(testing::Message() << p.gx << "," << p.gy);
      PointerEvent e;
      e.kind = PK::move;
      e.window = p.window;
      e.globalX = p.gx;
      e.globalY = p.gy;
      rig.handler->LocalMouseEvent(e);
      rig.Tick();
      ASSERT_FALSE(rig.link.Records().empty());
      EXPECT_EQ(rig.link.Records().back().x, p.x);
      EXPECT_EQ(rig.link.Records().back().y, p.y);
    }
  }
}

TEST(InputHandlerTest, WideDesktopsMapCornersWithoutOverflow) {
  struct Case {
    const char* name;
    int count;
    uint16_t w, h;
    double scale;
  };
  // Three 4K monitors side by side at 2x; five 8K-wide ones make a desktop past 32767 pixels,
  // where (Xd - bbLeft) * 65535 no longer fits 32 bits.
  const Case cases[] = {{"three 4K", 3, 3840, 2160, 2}, {"five 7680-wide", 5, 7680, 2160, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputRig rig;
    std::vector<MonitorWindow> windows;
    std::vector<Stream::QuorvaneMonitorDesc> monitors;
    double pw = c.w / c.scale, ph = c.h / c.scale;
    for (int i = 0; i < c.count; ++i) {
      windows.push_back({static_cast<WindowId>(20 + i), Rect{i * pw, 0, pw, ph}, c.scale, {}, 1});
      monitors.push_back(
          {static_cast<uint8_t>(i), 0, c.w, c.h, static_cast<int16_t>(i * c.w), 0, 60});
    }
    rig.handler->SetMultiMonitor(windows, monitors);
    auto send = [&](WindowId w, double gx, double gy) {
      PointerEvent e;
      e.kind = PK::move;
      e.window = w;
      e.globalX = gx;
      e.globalY = gy;
      rig.handler->LocalMouseEvent(e);
      rig.Tick();
      return rig.link.Records().back();
    };
    auto far = send(20 + c.count - 1, c.count * pw - 0.01, ph - 0.01);
    EXPECT_EQ(far.x, 65535);
    EXPECT_EQ(far.y, 65535);
    auto origin = send(20, 0, 0);
    EXPECT_EQ(origin.x, 0);
    EXPECT_EQ(origin.y, 0);
  }
}

TEST(InputHandlerTest, LinkRefusalsKeepFullQueueBatchesAndDropClosedOnes) {
  InputRig rig;
  rig.link.script = {SendResult::queueFull, SendResult::queueFull};
  rig.handler->ViewMouseDown(rig.At(PK::press, 100, 100));
  rig.handler->LocalMouseEvent(rig.At(PK::release, 100, 100)); // flush: refused, kept
  EXPECT_EQ(rig.handler->HeldBatches(), 1u);
  rig.handler->LocalMouseEvent(rig.At(PK::move, 200, 100));
  rig.Tick(); // refused again: the new move waits behind it
  EXPECT_EQ(rig.handler->HeldBatches(), 2u);
  rig.Tick();
  EXPECT_EQ(rig.handler->HeldBatches(), 0u);
  auto records = rig.link.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].data, 0x101); // the release, in order, before the move
  EXPECT_EQ(records[2].type, InputRecordType::move);

  // Every answer that leaves no session to take the input drops what was kept with it.
  for (SendResult gone : {SendResult::closed, SendResult::notEstablished, SendResult::failed}) {
    rig.link.script = {SendResult::queueFull, gone};
    rig.handler->LocalMouseEvent(rig.At(PK::move, 300, 100));
    rig.Tick();
    EXPECT_EQ(rig.handler->HeldBatches(), 1u) << SendResultName(gone);
    rig.handler->LocalMouseEvent(rig.At(PK::move, 400, 100));
    rig.Tick();
    EXPECT_EQ(rig.handler->HeldBatches(), 0u) << SendResultName(gone);
    EXPECT_TRUE(rig.Logged("[InputHandler] flushEvents: link " + std::string(SendResultName(gone)) +
                           " — 2 events dropped"));
  }

  rig.handler->AttachLink({});
  rig.handler->LocalMouseEvent(rig.At(PK::move, 500, 100));
  rig.Tick();
  EXPECT_TRUE(rig.Logged("[InputHandler] flushEvents: networkClient is NIL — 1 events dropped"));
  EXPECT_EQ(rig.handler->PendingCount(), 0u);
}

// The handler holds a link's sender weakly: once the session controller lets go of it (the link
// ended) input is dropped, not sent through what is left of it, even before the controller hands
// over the next; then input goes to the next link only, a held button's release included.
TEST(InputHandlerTest, InputAfterALinkEndsIsDroppedAndTheNextLinkTakesWhatFollows) {
  InputRig rig;
  auto first = std::make_shared<FakeInputLink>();
  std::weak_ptr<FakeInputLink> firstSeen = first;
  rig.handler->AttachLink(first);
  rig.handler->ViewMouseDown(rig.At(PK::press, 100, 100));
  rig.Tick();
  ASSERT_EQ(first->Records().size(), 1u);

  first.reset(); // the link ended: the controller released its sender
  ASSERT_TRUE(firstSeen.expired());
  rig.handler->LocalMouseEvent(rig.At(PK::drag, 200, 100));
  rig.Tick();
  EXPECT_TRUE(rig.Logged("[InputHandler] flushEvents: networkClient is NIL — 1 events dropped"));
  EXPECT_TRUE(rig.link.Records().empty()) << "the handler's first link was never its to keep";

  auto next = std::make_shared<FakeInputLink>();
  rig.handler->AttachLink(next);
  rig.handler->LocalMouseEvent(rig.At(PK::release, 300, 100));
  rig.Tick();
  const auto records = next->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, InputRecordType::button);
  EXPECT_EQ(rig.handler->PendingCount(), 0u);
  EXPECT_EQ(rig.handler->HeldBatches(), 0u);
}

// A handler made without a neighbour the program hands it would drop keys or a failed grab's
// report without a word: neither it nor its permission check can be made without each.
template <class E>
constexpr bool kHandlerWithoutLog = requires(InputView* v, InputHost* h, Platform::KeyCapture* k,
                                             PermissionCheck* p, Platform::Clock* c,
                                             Platform::MainExecutor* m) {
  E{.view = v, .host = h, .capture = k, .permissions = p, .clock = c, .executor = m};
};
template <class E>
constexpr bool kHandlerWhole = requires(InputView* v, InputHost* h, Platform::KeyCapture* k,
                                        PermissionCheck* p, Platform::Clock* c,
                                        Platform::MainExecutor* m, LogSink log) {
  E{.view = v, .host = h, .capture = k, .permissions = p, .clock = c, .executor = m, .log = log};
};
static_assert(kHandlerWhole<InputHandler::Environment>, "the link may be handed over later");
static_assert(!kHandlerWithoutLog<InputHandler::Environment>);
template <class E>
constexpr bool kCheckWithoutPost = requires(PermissionService* s, AlertPresenter* a, LogSink log) {
  E{.service = s, .alerts = a, .log = log};
};
template <class E>
constexpr bool kCheckWhole = requires(PermissionService* s, AlertPresenter* a, LogSink log,
                                      std::function<void(std::function<void()>)> post) {
  E{.service = s, .alerts = a, .post = post, .log = log};
};
static_assert(kCheckWhole<PermissionCheck::Environment>, "the lockdown gate may be off");
static_assert(!kCheckWithoutPost<PermissionCheck::Environment>);

} // namespace
} // namespace Quorvane::Channels
