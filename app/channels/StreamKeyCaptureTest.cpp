// The capture over every stream window: made on the window with the keyboard, else the first that
// takes it, and let go when its window goes.
#include "app/channels/StreamKeyCapture.h"
#include "platform/keyboard/testing/FakeKeyCapture.h"

#include <gtest/gtest.h>

namespace Quorvane::Channels {
namespace StreamKeyCaptureTestLocal {
namespace {

using Platform::CapturedKey;
using Platform::FakeKeyCapture;

struct Rig {
  FakeKeyCapture main, left, right;
  std::optional<uint64_t> key;
  std::vector<StreamKeyCapture::Candidate> list{{&main, 1}, {&left, 2}, {&right, 3}};
  StreamKeyCapture capture{[this] { return list; }, [this] { return key; }};
  int seen = 0;
  StreamKeyCapture::Handler handler = [this](const CapturedKey&) { return ++seen, true; };
};

TEST(StreamKeyCapture, TakesTheWindowWithTheKeyboardElseTheFirstThatGrabs) {
  struct Case {
    const char* name;
    std::optional<uint64_t> key;
    bool mainFails; // the main window hidden: its grab cannot be made
    int want;       // 0 main, 1 left, 2 right, -1 none
  };
  const Case cases[] = {
      {"main window has the keyboard", 1, false, 0},
      {"a per-monitor window has it", 3, false, 2},
      {"the main one hidden, another app has the keyboard", std::nullopt, true, 1},
      {"the main one hidden, the right one has it", 3, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.key = c.key;
    rig.main.failInstall = c.mainFails;
    ASSERT_TRUE(rig.capture.Install(rig.handler));
    EXPECT_TRUE(rig.capture.Installed());
    FakeKeyCapture* all[] = {&rig.main, &rig.left, &rig.right};
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(all[i]->Installed(), i == c.want) << i;
    // Keys seen by the window's grab reach the handler.
    EXPECT_TRUE(all[c.want]->Deliver({}));
    EXPECT_EQ(rig.seen, 1);
  }
}

TEST(StreamKeyCapture, NoWindowTakingItIsAFailureAndRemoveLetsGo) {
  Rig rig;
  rig.main.failInstall = rig.left.failInstall = rig.right.failInstall = true;
  EXPECT_FALSE(rig.capture.Install(rig.handler));
  EXPECT_FALSE(rig.capture.Installed());
  EXPECT_FALSE(rig.capture.Enabled());
  rig.right.failInstall = false;
  ASSERT_TRUE(rig.capture.Install(rig.handler));
  EXPECT_TRUE(rig.right.Installed());
  rig.right.Break();
  EXPECT_FALSE(rig.capture.Enabled());
  rig.capture.Reenable();
  EXPECT_TRUE(rig.capture.Enabled());
  rig.capture.Remove();
  EXPECT_FALSE(rig.right.Installed());
  EXPECT_FALSE(rig.capture.Installed());
}

TEST(StreamKeyCapture, AWindowGoingAwayLetsGoOnlyOfItsOwnCapture) {
  Rig rig;
  rig.key = 2;
  ASSERT_TRUE(rig.capture.Install(rig.handler));
  rig.capture.Forget(&rig.right);
  EXPECT_TRUE(rig.left.Installed());
  rig.capture.Forget(&rig.left);
  EXPECT_FALSE(rig.left.Installed());
  EXPECT_FALSE(rig.capture.Installed());
  EXPECT_EQ(rig.left.removes, 1);
}

} // namespace
} // namespace StreamKeyCaptureTestLocal
} // namespace Quorvane::Channels
