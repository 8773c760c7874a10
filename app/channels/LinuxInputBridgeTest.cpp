// The GDK sample → pointer event mapping, without a display.
#include "app/channels/LinuxInputBridge.h"

#include <gtest/gtest.h>

namespace Quorvane::Channels {
namespace {

using Platform::PointerSample;

// GDK counts buttons from 1 with the middle one second, while the handler counts from 0 with the
// right one second, so 2 and 3 swap. Buttons 4 to 7 are wheel steps in X11 and map to -1, no
// button.
TEST(LinuxInputBridgeTest, GdkButtonsMapToSystemButtons) {
  const std::pair<unsigned, int> table[] = {{1, 0},  {3, 1},  {2, 2},  {8, 3},  {9, 4},
                                            {10, 5}, {4, -1}, {5, -1}, {6, -1}, {7, -1}};
  for (auto [gdk, ours] : table)
    EXPECT_EQ(Platform::SystemButtonFromGdk(gdk), ours) << gdk;
}

TEST(LinuxInputBridgeTest, SamplesBecomePointerEvents) {
  struct Case {
    const char* name;
    PointerSample sample;
    PointerKind kind;
    int button;
    TabletSubtype subtype;
  };
  auto sample = [](PointerSample::Kind k, unsigned mask = 0, bool pen = false, int button = 0) {
    PointerSample s;
    s.kind = k;
    s.buttonMask = mask;
    s.pen = pen;
    s.button = button;
    return s;
  };
  using K = PointerSample::Kind;
  // Mask 0x5 holds buttons 0 and 2, and the lower one, 0, becomes the drag button. A hovering pen
  // is a tabletPoint with no subtype, but once a button is held the same pen gives a drag with
  // subtype point.
  const Case cases[] = {
      {"hover", sample(K::motion), PointerKind::move, 0, TabletSubtype::none},
      {"right drag", sample(K::motion, 0x2), PointerKind::drag, 1, TabletSubtype::none},
      {"left and middle drag", sample(K::motion, 0x5), PointerKind::drag, 0, TabletSubtype::none},
      {"pen hover", sample(K::motion, 0, true), PointerKind::tabletPoint, 0, TabletSubtype::none},
      {"pen drag", sample(K::motion, 0x1, true), PointerKind::drag, 0, TabletSubtype::point},
      {"pen press", sample(K::press, 0, true), PointerKind::press, 0, TabletSubtype::point},
      {"back button", sample(K::press, 0, false, 3), PointerKind::press, 3, TabletSubtype::none},
      {"proximity out", sample(K::proximityOut, 0, true), PointerKind::tabletProximity, 0,
       TabletSubtype::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = PointerEventFromSample(c.sample);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.button, c.button);
    EXPECT_EQ(e.subtype, c.subtype);
  }
  // Entering and leaving proximity share one event kind, so only enteringProximity tells them
  // apart. The eraser flag must come through with it.
  PointerSample in = sample(K::proximityIn, 0, true);
  in.eraser = true;
  auto e = PointerEventFromSample(in);
  EXPECT_TRUE(e.enteringProximity);
  EXPECT_TRUE(e.eraser);
  // Scroll details are copied unchanged, including the flag that ends a scroll.
  PointerSample wheel = sample(K::scroll);
  wheel.scrollDeltaY = 2.5;
  wheel.preciseScroll = true;
  wheel.scrollStop = true;
  auto w = PointerEventFromSample(wheel);
  EXPECT_EQ(w.kind, PointerKind::scroll);
  EXPECT_EQ(w.scrollDeltaY, 2.5);
  EXPECT_TRUE(w.preciseScroll);
  EXPECT_TRUE(w.scrollEnded);
}

} // namespace
} // namespace Quorvane::Channels
