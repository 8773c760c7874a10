// Random keys, buttons, focus changes, reconciles, keyboard kind changes, join cards, releaseAll
// and a link refusing sends: every release the machine gets matches a press it got, and nothing
// is held after a detach.
#include "app/channels/testing/InputTestRig.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace Quorvane::Channels {
namespace {

using Testing::InputRig;

// What the machine holds, rebuilt from the records it received.
struct MachineState {
  std::set<std::pair<uint16_t, bool>> keys; // (scan, extended)
  std::set<int> buttons;
  std::vector<std::string> faults;

  void Apply(const QuorvaneInputEvent& r) {
    if (r.type == InputRecordType::key) {
      if (r.y == 0)
        return; // shortcut strokes by virtual key only: not generated here
      auto id = std::make_pair(r.y, (r.flags & WireKeyFlags::extended) != 0);
      if (r.flags & WireKeyFlags::release) {
        if (!keys.erase(id))
          faults.push_back("key release without press: scan " + std::to_string(r.y));
      } else {
        keys.insert(id);
      }
    } else if (r.type == InputRecordType::button) {
      int n = (r.data & 0xFF) - 1;
      if (r.data & 0x100) {
        if (!buttons.erase(n))
          faults.push_back("button release without press: " + std::to_string(n));
      } else {
        buttons.insert(n);
      }
    } else if (r.type == InputRecordType::extraButton) {
      if (r.flags == 0) {
        if (!buttons.erase(r.data))
          faults.push_back("extra release without press: " + std::to_string(r.data));
      } else {
        buttons.insert(r.data);
      }
    }
  }
};

struct Harness : InputRig {
  Harness() : InputRig("gb", "pc105") {}
  size_t consumed = 0;
  MachineState machine;
  void Drain() {
    auto records = link.Records();
    for (; consumed < records.size(); ++consumed)
      machine.Apply(records[consumed]);
  }
};

// evdev codes: letters, the ISO key, Escape, Tab, both Shifts, Ctrl, Alt, AltGr, Super, Caps.
constexpr uint32_t kKeys[] = {30, 31, 16, 21, 86, 1, 15, 42, 54, 29, 56, 100, 125, 58};

Platform::CapturedKey ModsFrom(KeyModifiers m) {
  Platform::CapturedKey k;
  k.shift = m.Any(KeyModifiers::shift);
  k.control = m.Any(KeyModifiers::control);
  k.alt = m.Any(KeyModifiers::option);
  k.super = m.Any(KeyModifiers::command);
  return k;
}

void RunOne(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Harness h;
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  std::map<uint32_t, bool> down; // what the local keyboard holds
  KeyModifiers held;
  bool iso = true;
  h.handler->FocusGained();
  for (int step = 0; step < 400; ++step) {
    switch (pick(12)) {
    case 0:
    case 1:
    case 2: { // a key changes
      uint32_t code = kKeys[pick(std::size(kKeys))];
      bool d = !down[code];
      down[code] = d;
      auto mc = EvdevToKeyCode(code).value();
      uint32_t bit = mc == 56 || mc == 60   ? KeyModifiers::shift
                     : mc == 59 || mc == 62 ? KeyModifiers::control
                     : mc == 58 || mc == 61 ? KeyModifiers::option
                     : mc == 55 || mc == 54 ? KeyModifiers::command
                                            : 0;
      if (bit)
        held = d ? held.With(bit) : held.Without(bit);
      h.host.held = held;
      h.Captured(code, d, ModsFrom(held));
      break;
    }
    case 3: { // auto-repeat
      h.Captured(30, true, ModsFrom(held));
      down[30] = true;
      break;
    }
    case 4: { // a button
      int b = pick(6) == 0 ? 7 : pick(3);
      if (pick(2))
        h.handler->ViewMouseDown(h.At(PointerKind::press, pick(1900), pick(1000), b));
      else
        h.handler->LocalMouseEvent(h.At(PointerKind::release, pick(3000), pick(1000), b));
      break;
    }
    case 5: // focus away and maybe back quickly
      h.handler->FocusLost();
      h.executor.Advance(std::chrono::milliseconds(pick(200)));
      if (pick(2))
        h.handler->FocusGained();
      break;
    case 6: // the desktop forgets a modifier
      if (pick(3) == 0)
        h.host.held = held = {};
      h.executor.Advance(std::chrono::milliseconds(500));
      break;
    case 7: { // keyboard kind changes
      iso = !iso;
      Platform::KeymapNames names;
      names.layout = iso ? "gb" : "us";
      names.model = iso ? "pc105" : "pc104";
      ASSERT_TRUE(h.xkb->Reload(names));
      break;
    }
    case 8: // a join card comes or goes; the controller releases on its arrival
      h.host.joinCard = !h.host.joinCard;
      if (h.host.joinCard) {
        h.keyboard->Pipeline().ReleaseAll();
        h.handler->activeModifiers = {};
        h.handler->FlushEvents();
      }
      h.handler->RefreshCapture();
      break;
    case 9:
      h.keyboard->Pipeline().ReleaseAll();
      break;
    case 10: // the link's queue fills for a while
      for (int i = pick(4); i > 0; --i)
        h.link.script.push_back(SendResult::queueFull);
      break;
    default:
      h.executor.Advance(std::chrono::milliseconds(17));
      break;
    }
    h.Drain();
    ASSERT_TRUE(h.machine.faults.empty()) << h.machine.faults.front();
  }
  // Detach: focus goes and does not come back.
  h.handler->FocusLost();
  h.link.script.clear();
  h.executor.Advance(std::chrono::milliseconds(200));
  h.Drain();
  EXPECT_TRUE(h.machine.faults.empty());
  EXPECT_EQ(h.handler->HeldBatches(), 0u);
  EXPECT_TRUE(h.machine.keys.empty()) << h.machine.keys.size() << " keys held";
  EXPECT_TRUE(h.machine.buttons.empty()) << h.machine.buttons.size() << " buttons held";
  EXPECT_FALSE(h.capture.Installed());
}

// A test per seed, so that the program's shards share them.
class InputPropertyTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(InputPropertyTest, EveryReleaseMatchesAPressAndDetachLeavesNothingHeld) {
  RunOne(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, InputPropertyTest, ::testing::Range(1u, 31u));

} // namespace
} // namespace Quorvane::Channels
