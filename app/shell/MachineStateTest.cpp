// The machine state's two spellings and its parse: the connect outcome's raw value and the page's
// word differ only for inUseByYou, and each has readers that rely on it.
#include "app/shell/MachineState.h"

#include <gtest/gtest.h>

#include <string>

using namespace Quorvane::Shell;

namespace {

struct StateCase {
  MachineState state;
  const char* raw;
  const char* page;
  bool connectable;
};

constexpr StateCase kStates[] = {
    {MachineState::ready, "ready", "ready", true},
    {MachineState::inUseByYou, "inUseByYou", "in-use-by-you", true},
    {MachineState::starting, "starting", "starting", false},
    {MachineState::offline, "offline", "offline", false},
    {MachineState::maintenance, "maintenance", "maintenance", false},
};

TEST(MachineState, EachStateHasItsRawValueAndItsPageWord) {
  for (const auto& c : kStates) {
    EXPECT_EQ(std::string(MachineStateRaw(c.state)), c.raw);
    EXPECT_EQ(std::string(MachineStatePageWord(c.state)), c.page) << c.raw;
    EXPECT_EQ(ParseMachineState(c.raw), c.state) << c.raw;
    EXPECT_EQ(IsConnectable(c.state), c.connectable) << c.raw;
  }
  // Out of range (a corrupted value): offline, which offers no connect.
  auto stray = static_cast<MachineState>(99);
  EXPECT_EQ(std::string(MachineStateRaw(stray)), "offline");
  EXPECT_EQ(std::string(MachineStatePageWord(stray)), "offline");
  EXPECT_FALSE(IsConnectable(stray));
}

TEST(MachineState, ParsingTakesARawValueExactly) {
  for (const char* text : {"in-use-by-you", "Ready", "inusebyyou", "ready ", " offline", ""})
    EXPECT_EQ(ParseMachineState(text), std::nullopt) << '"' << text << '"';
  EXPECT_EQ(ParseMachineState(std::string_view("ready\0x", 7)), std::nullopt);
}

} // namespace
