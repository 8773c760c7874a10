/*
 * Checks the key tables through their public functions. Hand-written cases fix the scan code and
 * virtual key of chosen keys, along with the evdev codes of chosen Linux keys. Two sweeps then go
 * through all key codes and all evdev rows, so that a new row with no scan code or no virtual key
 * behind it fails without a case of its own.
 */
#include "app/channels/ScanCodeTables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace Quorvane::Channels {
namespace {

using K = PhysicalKeyboard;

struct LookupCase {
  std::string name;
  uint16_t keyCode;
  PhysicalKeyboard physical;
  // When false, the three fields after it are not looked at.
  bool found;
  uint16_t scan;
  bool ext;
  uint16_t vk;
};

TEST(ScanCodeTablesTest, DocumentedKeysMapToScanAndVirtualKey) {
  const LookupCase cases[] = {
      {"ISO key on ANSI", 10, K::ansi, false, 0, false, 0},
      {"ISO key on ISO", 10, K::iso, true, 0x56, false, 0xE2},
      {"ISO key on JIS", 10, K::jis, true, 0x56, false, 0xE2},
      {"JIS yen on ISO", 93, K::iso, false, 0, false, 0},
      {"JIS yen on JIS", 93, K::jis, true, 0x7D, false, 0xDC},
      {"JIS underscore on ANSI", 94, K::ansi, false, 0, false, 0},
      {"JIS eisu on JIS", 102, K::jis, true, 0x79, false, 0x1C},
      {"JIS kana on JIS", 104, K::jis, true, 0x7B, false, 0x1D},
      {"right Option", 61, K::ansi, true, 0x38, true, 0x12},
      {"left Option", 58, K::ansi, true, 0x38, false, 0x12},
      {"Command", 55, K::ansi, true, 0x5B, true, 0x5B},
      {"right Command", 54, K::ansi, true, 0x5C, true, 0x5C},
      {"keypad Enter", 76, K::ansi, true, 0x1C, true, 0x0D},
      {"Return", 36, K::ansi, true, 0x1C, false, 0x0D},
      {"F13", 105, K::ansi, true, 0x37, true, 0x2C},
      {"F14", 107, K::ansi, true, 0x5D, false, 0x7D},
      {"F15", 113, K::ansi, true, 0x5E, false, 0x7E},
      {"F16", 106, K::ansi, true, 0x65, false, 0x7F},
      {"volume up", 72, K::ansi, true, 0x30, true, 0xAF},
      {"volume down", 73, K::ansi, true, 0x2E, true, 0xAE},
      {"mute", 74, K::ansi, true, 0x20, true, 0xAD},
      {"F17 has no row", 64, K::ansi, false, 0, false, 0},
      {"key 52 has no row", 52, K::iso, false, 0, false, 0},
      {"beyond 126", 127, K::jis, false, 0, false, 0},
      {"A", 0, K::ansi, true, 0x1E, false, 0x41},
      {"Escape", 53, K::ansi, true, 0x01, false, 0x1B},
      {"Caps Lock", 57, K::ansi, true, 0x3A, false, 0x14},
      {"F3", 99, K::ansi, true, 0x3D, false, 0x72},
      {"keypad equals", 81, K::ansi, true, 0x0D, false, 0xBB},
      {"up arrow", 126, K::ansi, true, 0x48, true, 0x26},
      {"Scroll Lock", kKeyScrollLock, K::ansi, true, 0x46, false, 0x91},
      // Pause shares scan code 45 with Num Lock (keypad Clear) but keeps its own virtual key.
      {"Pause", kKeyPause, K::iso, true, 0x45, false, 0x13},
      {"keypad Clear is Num Lock", 71, K::ansi, true, 0x45, false, 0x90},
      // Menu is E0 5D; the base row 5D is F14, which must not be what the machine gets.
      {"Menu", kKeyMenu, K::jis, true, 0x5D, true, 0x5D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = MacScanCodeMap::lookup(c.keyCode, c.physical);
    // An assertion and not an expectation, because the lines below read the entry, which must not
    // happen when there is none. It ends the whole test, so the cases after a mismatch do not run.
    ASSERT_EQ(entry.has_value(), c.found);
    if (!c.found)
      continue;
    EXPECT_EQ(entry->scan, c.scan);
    EXPECT_EQ(entry->ext, c.ext);
    // Goes through virtualKeyOf and not straight to the scan-code table, or Pause would come out
    // as Num Lock.
    EXPECT_EQ(virtualKeyOf(*entry), c.vk);
  }
}

TEST(ScanCodeTablesTest, TablesHoldTheirRowCountsAndFallBackFromExtendedToBase) {
  // 114 desktop keys and the 3 PC-only ones.
  EXPECT_EQ(MacScanCodeMap::keyCodes().size(), 117u);
  EXPECT_EQ(baseVirtualKeyRows(), 97u);
  EXPECT_EQ(extendedVirtualKeyRows(), 21u);
  EXPECT_EQ(scanToVirtualKey(0x1E, true), 0x41); // E0 1E has no extended row
  EXPECT_EQ(scanToVirtualKey(0x38, true), 0x12);
  // 54 is in neither table, so it gives 0 with and without the prefix.
  EXPECT_EQ(scanToVirtualKey(0x54, false), 0);
  EXPECT_EQ(scanToVirtualKey(0x54, true), 0);
  // Every row of the key table resolves to a virtual key.
  for (uint16_t key : MacScanCodeMap::keyCodes()) {
    // JIS is the one kind that refuses no row: the ISO key is turned away only on ANSI, and the
    // JIS keys on anything but JIS.
    auto e = MacScanCodeMap::lookup(key, K::jis);
    ASSERT_TRUE(e.has_value()) << key;
    EXPECT_NE(virtualKeyOf(*e), 0) << key;
  }
}

TEST(ScanCodeTablesTest, EveryMappedEvdevCodeLandsOnARow) {
  std::set<uint32_t> seen;
  for (const auto& m : evdevMappings()) {
    // Building the map would let a later row for the same evdev code replace the earlier one
    // without a word, so duplicates have to be caught on the rows.
    EXPECT_TRUE(seen.insert(m.evdev).second) << "evdev " << m.evdev << " mapped twice";
    // Picks a keyboard that has the key, so that a missing result means a missing row and not a
    // layout that refuses it.
    PhysicalKeyboard kind = MacScanCodeMap::isJisOnly(m.keyCode)   ? K::jis
                            : MacScanCodeMap::isIsoOnly(m.keyCode) ? K::iso
                                                                   : K::ansi;
    EXPECT_TRUE(MacScanCodeMap::lookup(m.keyCode, kind).has_value()) << "evdev " << m.evdev;
    auto back = KeyCodeToEvdev(m.keyCode);
    ASSERT_TRUE(back.has_value());
    // Compares key codes and not evdev codes. The row for evdev 99 gives key code 105, whose
    // inverse is 183; that differs from 99 but leads to 105 again, which is what has to hold.
    EXPECT_EQ(EvdevToKeyCode(*back), m.keyCode);
  }
}

TEST(ScanCodeTablesTest, LinuxKeysMeetTheirPcCounterparts) {
  struct Case {
    const char* name;
    uint32_t evdev;
    uint16_t keyCode;
  };
  const Case cases[] = {
      {"Super is Command", 125, 55},
      {"right Super is right Command", 126, 54},
      {"Alt is Option", 56, 58},
      {"AltGr is right Option", 100, 61},
      {"Escape", 1, 53},
      {"Q", 16, 12},
      {"Y", 21, 16},
      {"Z", 44, 6},
      {"102nd key", 86, 10},
      {"Print/SysRq", 99, 105},
      {"Insert", 110, 114},
      {"Henkan", 92, 102},
      {"Muhenkan", 94, 104},
      {"Yen", 124, 93},
      {"Scroll Lock", 70, kKeyScrollLock},
      {"Pause", 119, kKeyPause},
      {"Menu (Compose)", 127, kKeyMenu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with an optional makes an unmapped code a plain failure, where reading the value
    // of an empty one would not be allowed.
    EXPECT_EQ(EvdevToKeyCode(c.evdev), std::optional<uint16_t>(c.keyCode));
  }
  EXPECT_FALSE(EvdevToKeyCode(187).has_value()); // F17
  // Evdev code 0 has no row, though key code 0 is a real key; the two numberings must not be mixed
  // up.
  EXPECT_FALSE(EvdevToKeyCode(0).has_value());
}

} // namespace
} // namespace Quorvane::Channels
