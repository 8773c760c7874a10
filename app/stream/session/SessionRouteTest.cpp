// The route the feature parts reach the session through: commands only on the attached link, the
// frame-rate commands told to whoever counts from them, and the status line's own clock.
#include "app/stream/session/SessionRoute.h"

#include "app/stream/testing/FakeSessionLink.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"
#include "wire/FrameRateCommand.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Stream {
namespace {

using std::chrono::milliseconds;

class Route : public ::testing::Test {
protected:
  void SetUp() override { exec.RunPending(); } // this thread becomes the main one

  Platform::FakeClock clock;
  Platform::ManualExecutor exec{clock};
  Platform::FakeScreenProvider screens;
  std::unique_ptr<SessionRoute> route = std::make_unique<SessionRoute>(
      exec, [](std::string_view) {}, screens);
};

// A command with no link attached is dropped, not held for the next link; a detached link hears
// nothing more.
TEST_F(Route, CommandsLeaveOnlyOnTheAttachedLink) {
  route->SessionCommand(7, 0, 0, 0);
  auto link = std::make_shared<FakeSessionLink>(LinkRequest{});
  *route->Slot() = link;
  EXPECT_TRUE(route->SettingsLinkAttached());
  route->SessionCommand(8, 1, 2, 3);
  route->Slot()->Reset();
  route->Send(9, 0, 0, 0);
  const auto commands = link->Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].command, 8);
  EXPECT_EQ(commands[0].param1, 1);
  EXPECT_EQ(commands[0].param3, 3);
}

// Each frame-rate command a feature part sends is told to every follower in the order they
// followed, link or none; other commands and the controller's own sends are not.
TEST_F(Route, FrameRateCommandsAreToldToTheirFollowersInOrder) {
  std::vector<std::string> heard;
  route->FollowRateSent([&](uint16_t rate, uint16_t p3) {
    heard.push_back("first " + std::to_string(rate) + "/" + std::to_string(p3));
  });
  route->FollowRateSent([&](uint16_t rate, uint16_t p3) {
    heard.push_back("second " + std::to_string(rate) + "/" + std::to_string(p3));
  });
  route->SessionCommand(FrameRateCommand::kCommand, 30, 0, FrameRateCommand::kAutomatic);
  route->SessionCommand(FrameRateCommand::kCommand + 1, 60, 0, 0);
  route->Send(FrameRateCommand::kCommand, 45, 0, 0);
  const std::vector<std::string> expected{"first 30/2", "second 30/2"};
  EXPECT_EQ(heard, expected);
}

// The status line stays four seconds from its latest text: an earlier text's clear does not cut
// a later one short, and a route let go of with a clear pending never runs it.
TEST_F(Route, TheStatusLineClearsFourSecondsAfterItsLatestText) {
  const auto line = [&] { return route->StatusStore().Get().clipboardStatus; };
  route->ShowStatusText("one");
  exec.Advance(milliseconds(3000));
  route->TypingStatus("two");
  exec.Advance(milliseconds(1500));
  EXPECT_EQ(line(), std::optional<std::string>("two"));
  exec.Advance(milliseconds(2499));
  EXPECT_EQ(line(), std::optional<std::string>("two"));
  exec.Advance(milliseconds(1));
  EXPECT_EQ(line(), std::nullopt);

  route->ShowStatusText("three");
  route.reset();
  exec.Advance(milliseconds(5000));
  EXPECT_EQ(exec.TimerCount(), 0u);
}

} // namespace
} // namespace Quorvane::Stream
