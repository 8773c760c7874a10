/*
 * Translates between Linux evdev codes, desktop key codes, PC scan codes and virtual keys, all
 * from constant rows. A key press goes from EvdevToKeyCode to lookup, which applies the keyboard's
 * layout kind, and then to virtualKeyOf, which picks the virtual key for the entry found. The
 * first call that needs a table has GetTables build hash maps from the rows; after that the maps
 * are only read, so lookups on several threads need no lock.
 */
#include "app/channels/ScanCodeTables.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace Quorvane::Channels {

// ansi leaves the switch for the last return, so a value outside the enum is named "ansi" too.
const char* PhysicalKeyboardName(PhysicalKeyboard kind) {
  switch (kind) {
  case PhysicalKeyboard::iso:
    return "iso";
  case PhysicalKeyboard::jis:
    return "jis";
  case PhysicalKeyboard::ansi:
    break;
  }
  return "ansi";
}

namespace {

struct ScanRow {
  uint16_t key;
  uint16_t scan; // 0xE0xx marks an extended code
};

// Sorted by key, which keyCodes depends on, as it hands the keys out in row order. Two keys may
// share a scan code: 65 and 95 both send 53. Codes such as 52 and 64 have no row, so lookup finds
// nothing for them.
constexpr ScanRow kScanRows[] = {
    {0, 0x1E},     {1, 0x1F},     {2, 0x20},     {3, 0x21},     {4, 0x23},     {5, 0x22},
    {6, 0x2C},     {7, 0x2D},     {8, 0x2E},     {9, 0x2F},     {10, 0x56},    {11, 0x30},
    {12, 0x10},    {13, 0x11},    {14, 0x12},    {15, 0x13},    {16, 0x15},    {17, 0x14},
    {18, 0x02},    {19, 0x03},    {20, 0x04},    {21, 0x05},    {22, 0x07},    {23, 0x06},
    {24, 0x0D},    {25, 0x0A},    {26, 0x08},    {27, 0x0C},    {28, 0x09},    {29, 0x0B},
    {30, 0x1B},    {31, 0x18},    {32, 0x16},    {33, 0x1A},    {34, 0x17},    {35, 0x19},
    {36, 0x1C},    {37, 0x26},    {38, 0x24},    {39, 0x28},    {40, 0x25},    {41, 0x27},
    {42, 0x2B},    {43, 0x33},    {44, 0x35},    {45, 0x31},    {46, 0x32},    {47, 0x34},
    {48, 0x0F},    {49, 0x39},    {50, 0x29},    {51, 0x0E},    {53, 0x01},    {54, 0xE05C},
    {55, 0xE05B},  {56, 0x2A},    {57, 0x3A},    {58, 0x38},    {59, 0x1D},    {60, 0x36},
    {61, 0xE038},  {62, 0xE01D},  {65, 0x53},    {67, 0x37},    {69, 0x4E},    {71, 0x45},
    {72, 0xE030},  {73, 0xE02E},  {74, 0xE020},  {75, 0xE035},  {76, 0xE01C},  {78, 0x4A},
    {81, 0x0D},    {82, 0x52},    {83, 0x4F},    {84, 0x50},    {85, 0x51},    {86, 0x4B},
    {87, 0x4C},    {88, 0x4D},    {89, 0x47},    {91, 0x48},    {92, 0x49},    {93, 0x7D},
    {94, 0x73},    {95, 0x53},    {96, 0x3F},    {97, 0x40},    {98, 0x41},    {99, 0x3D},
    {100, 0x42},   {101, 0x43},   {102, 0x79},   {103, 0x57},   {104, 0x7B},   {105, 0xE037},
    {106, 0x65},   {107, 0x5D},   {109, 0x44},   {111, 0x58},   {113, 0x5E},   {114, 0xE052},
    {115, 0xE047}, {116, 0xE049}, {117, 0xE053}, {118, 0x3E},   {119, 0xE04F}, {120, 0x3C},
    {121, 0xE051}, {122, 0x3B},   {123, 0xE04B}, {124, 0xE04D}, {125, 0xE050}, {126, 0xE048},
};
static_assert(std::size(kScanRows) == 114);

// A PC keyboard's keys beyond the desktop's, with the virtual key a row names itself where the
// scan code alone would name another key: Pause goes as the scan code a PC reports for it (its
// E1 1D 45 sequence ends in 45, which the scan-code table gives to Num Lock).
struct PcOnlyRow {
  uint16_t key;
  uint16_t scan;
  // 0 leaves the choice to the scan-code table.
  uint16_t vk;
};
constexpr PcOnlyRow kPcOnlyRows[] = {
    {kKeyScrollLock, 0x46, 0},
    {kKeyPause, 0x45, 0x13},
    {kKeyMenu, 0xE05D, 0},
};

// scan has no prefix here: whether a code is extended is told by the table its row stands in.
struct VkRow {
  uint16_t scan;
  uint16_t vk;
};

// Also the fallback for extended codes without a row of their own. Different scan codes may give
// one virtual key, as 2A and 36 both give 10, so the table cannot be turned round.
constexpr VkRow kBaseRows[] = {
    {0x01, 0x1B}, {0x02, 0x31}, {0x03, 0x32}, {0x04, 0x33}, {0x05, 0x34}, {0x06, 0x35},
    {0x07, 0x36}, {0x08, 0x37}, {0x09, 0x38}, {0x0A, 0x39}, {0x0B, 0x30}, {0x0C, 0xBD},
    {0x0D, 0xBB}, {0x0E, 0x08}, {0x0F, 0x09}, {0x10, 0x51}, {0x11, 0x57}, {0x12, 0x45},
    {0x13, 0x52}, {0x14, 0x54}, {0x15, 0x59}, {0x16, 0x55}, {0x17, 0x49}, {0x18, 0x4F},
    {0x19, 0x50}, {0x1A, 0xDB}, {0x1B, 0xDD}, {0x1C, 0x0D}, {0x1D, 0x11}, {0x1E, 0x41},
    {0x1F, 0x53}, {0x20, 0x44}, {0x21, 0x46}, {0x22, 0x47}, {0x23, 0x48}, {0x24, 0x4A},
    {0x25, 0x4B}, {0x26, 0x4C}, {0x27, 0xBA}, {0x28, 0xDE}, {0x29, 0xC0}, {0x2A, 0x10},
    {0x2B, 0xDC}, {0x2C, 0x5A}, {0x2D, 0x58}, {0x2E, 0x43}, {0x2F, 0x56}, {0x30, 0x42},
    {0x31, 0x4E}, {0x32, 0x4D}, {0x33, 0xBC}, {0x34, 0xBE}, {0x35, 0xBF}, {0x36, 0x10},
    {0x37, 0x6A}, {0x38, 0x12}, {0x39, 0x20}, {0x3A, 0x14}, {0x3B, 0x70}, {0x3C, 0x71},
    {0x3D, 0x72}, {0x3E, 0x73}, {0x3F, 0x74}, {0x40, 0x75}, {0x41, 0x76}, {0x42, 0x77},
    {0x43, 0x78}, {0x44, 0x79}, {0x45, 0x90}, {0x46, 0x91}, {0x47, 0x67}, {0x48, 0x68},
    {0x49, 0x69}, {0x4A, 0x6D}, {0x4B, 0x64}, {0x4C, 0x65}, {0x4D, 0x66}, {0x4E, 0x6B},
    {0x4F, 0x61}, {0x50, 0x62}, {0x51, 0x63}, {0x52, 0x60}, {0x53, 0x6E}, {0x56, 0xE2},
    {0x57, 0x7A}, {0x58, 0x7B}, {0x5B, 0x5B}, {0x5C, 0x5C}, {0x5D, 0x7D}, {0x5E, 0x7E},
    {0x64, 0x7C}, {0x65, 0x7F}, {0x70, 0x15}, {0x73, 0xE2}, {0x79, 0x1C}, {0x7B, 0x1D},
    {0x7D, 0xDC},
};
static_assert(std::size(kBaseRows) == 97);

// E0 5D is Menu (the application key); the base row 5D is F14.
constexpr VkRow kExtendedRows[] = {
    {0x1C, 0x0D}, {0x1D, 0x11}, {0x20, 0xAD}, {0x2E, 0xAE}, {0x30, 0xAF}, {0x35, 0x6F},
    {0x37, 0x2C}, {0x38, 0x12}, {0x47, 0x24}, {0x48, 0x26}, {0x49, 0x21}, {0x4B, 0x25},
    {0x4D, 0x27}, {0x4F, 0x23}, {0x50, 0x28}, {0x51, 0x22}, {0x52, 0x2D}, {0x53, 0x2E},
    {0x5B, 0x5B}, {0x5C, 0x5C}, {0x5D, 0x5D},
};
static_assert(std::size(kExtendedRows) == 21);

// evdev code → key code. Chosen so the machine gets the PC scan code of the PC key that was
// pressed: SysRq is the key whose code replays as Print Screen (E0 37), Insert the one replaying
// as E0 52, Henkan and Muhenkan the ones replaying as 79 and 7B. Scroll Lock, Pause and Menu
// (Compose) are the PC-only keys.
constexpr EvdevMapping kEvdevRows[] = {
    {1, 53},    {2, 18},    {3, 19},    {4, 20},    {5, 21},    {6, 23},    {7, 22},    {8, 26},
    {9, 28},    {10, 25},   {11, 29},   {12, 27},   {13, 24},   {14, 51},   {15, 48},   {16, 12},
    {17, 13},   {18, 14},   {19, 15},   {20, 17},   {21, 16},   {22, 32},   {23, 34},   {24, 31},
    {25, 35},   {26, 33},   {27, 30},   {28, 36},   {29, 59},   {30, 0},    {31, 1},    {32, 2},
    {33, 3},    {34, 5},    {35, 4},    {36, 38},   {37, 40},   {38, 37},   {39, 41},   {40, 39},
    {41, 50},   {42, 56},   {43, 42},   {44, 6},    {45, 7},    {46, 8},    {47, 9},    {48, 11},
    {49, 45},   {50, 46},   {51, 43},   {52, 47},   {53, 44},   {54, 60},   {55, 67},   {56, 58},
    {57, 49},   {58, 57},   {59, 122},  {60, 120},  {61, 99},   {62, 118},  {63, 96},   {64, 97},
    {65, 98},   {66, 100},  {67, 101},  {68, 109},  {69, 71},   {71, 89},   {72, 91},   {73, 92},
    {74, 78},   {75, 86},   {76, 87},   {77, 88},   {78, 69},   {79, 83},   {80, 84},   {81, 85},
    {82, 82},   {83, 65},   {86, 10},   {87, 103},  {88, 111},  {89, 94},   {92, 102},  {94, 104},
    {95, 95},   {96, 76},   {97, 62},   {98, 75},   {99, 105},  {100, 61},  {102, 115}, {103, 126},
    {104, 116}, {105, 123}, {106, 124}, {107, 119}, {108, 125}, {109, 121}, {110, 114}, {111, 117},
    {113, 74},  {114, 73},  {115, 72},  {117, 81},  {124, 93},  {125, 55},  {126, 54},  {183, 105},
    {184, 107}, {185, 113}, {186, 106}, {70, 128},  {119, 129}, {127, 130},
};
// The evdev rows write these three key codes as plain numbers, so a changed constant has to stop
// the build until the rows follow.
static_assert(kKeyScrollLock == 128 && kKeyPause == 129 && kKeyMenu == 130);

struct Tables {
  std::unordered_map<uint16_t, MacScanCodeMap::Entry> scan;
  // Sized from both row tables, so the two loops that fill it end exactly at its last element.
  std::array<uint16_t, std::size(kScanRows) + std::size(kPcOnlyRows)> keys{};
  std::unordered_map<uint16_t, uint16_t> base;
  std::unordered_map<uint16_t, uint16_t> extended;
  std::unordered_map<uint32_t, uint16_t> fromEvdev;
  std::unordered_map<uint16_t, uint32_t> toEvdev;
};

// The reference stays good for the rest of the program, which lets keyCodes return a span into it.
const Tables& GetTables() {
  // Built once on first use; a function-local static is initialised exactly once across threads.
  static const Tables tables = [] {
    Tables t;
    size_t i = 0;
    for (const auto& row : kScanRows) {
      // The high byte only marks the prefix and is split off: E038 for key 61 becomes scan 38 with
      // ext true, while 0038 for key 58 becomes scan 38 with ext false. The entry's vk stays 0, so
      // the scan-code table decides.
      t.scan[row.key] = {static_cast<uint16_t>(row.scan & 0xFF), (row.scan & 0xFF00) == 0xE000};
      t.keys[i++] = row.key;
    }
    // Has to come after the loop above: its keys, 128 to 130, follow 126, and so the list stays
    // ascending.
    for (const auto& row : kPcOnlyRows) {
      t.scan[row.key] = {static_cast<uint16_t>(row.scan & 0xFF), (row.scan & 0xFF00) == 0xE000,
                         row.vk};
      t.keys[i++] = row.key;
    }
    for (const auto& row : kBaseRows)
      t.base[row.scan] = row.vk;
    for (const auto& row : kExtendedRows)
      t.extended[row.scan] = row.vk;
    // In the inverse the first row for a key code wins, except that 183 replaces what is there.
    // Key code 105 is first given evdev 99 and then 183, so KeyCodeToEvdev(105) is 183, while 99
    // and 183 both still lead to 105.
    for (const auto& row : kEvdevRows) {
      t.fromEvdev[row.evdev] = row.keyCode;
      // SysRq and F13 share a key code; the inverse names the F13 key, whose keysym is stable.
      if (!t.toEvdev.contains(row.keyCode) || row.evdev == 183)
        t.toEvdev[row.keyCode] = row.evdev;
    }
    return t;
  }();
  return tables;
}

} // namespace

namespace MacScanCodeMap {

// lookup refuses this key on an ANSI keyboard only; a JIS keyboard gets it as well as an ISO one.
bool isIsoOnly(uint16_t keyCode) {
  return keyCode == 10;
}

bool isJisOnly(uint16_t keyCode) {
  return keyCode == 93 || keyCode == 94 || keyCode == 95 || keyCode == 102 || keyCode == 104;
}

// The keyboard is checked before the table, because the rows themselves do not say which layout
// they belong to. Key 93 has a row, yet gives nothing unless the keyboard is JIS.
std::optional<Entry> lookup(uint16_t keyCode, PhysicalKeyboard physical) {
  if (isIsoOnly(keyCode) && physical == PhysicalKeyboard::ansi)
    return std::nullopt;
  if (isJisOnly(keyCode) && physical != PhysicalKeyboard::jis)
    return std::nullopt;
  const auto& scan = GetTables().scan;
  auto it = scan.find(keyCode);
  if (it == scan.end())
    return std::nullopt;
  return it->second;
}

std::span<const uint16_t> keyCodes() {
  return GetTables().keys;
}

} // namespace MacScanCodeMap

// The extended table is asked first, since one number can mean two keys: 5D is virtual key 5D when
// extended and 7D when not. Extended 1E has no row of its own and falls back to the base row, 41.
// A code in neither table, such as 54, gives 0.
uint16_t scanToVirtualKey(uint16_t scan, bool extended) {
  const auto& t = GetTables();
  if (extended) {
    if (auto it = t.extended.find(scan); it != t.extended.end())
      return it->second;
  }
  if (auto it = t.base.find(scan); it != t.base.end())
    return it->second;
  return 0;
}

// Pause and Num Lock both have scan 45 without a prefix. Pause brings its own 13; going by the
// table it would come out as 90, Num Lock.
uint16_t virtualKeyOf(const MacScanCodeMap::Entry& entry) {
  return entry.vk ? entry.vk : scanToVirtualKey(entry.scan, entry.ext);
}

// Counts the map and not the rows, so a scan code listed twice would show up as a smaller number.
size_t baseVirtualKeyRows() {
  return GetTables().base.size();
}

size_t extendedVirtualKeyRows() {
  return GetTables().extended.size();
}

// A missing code cannot be told by 0, because key code 0 is a real key: evdev 30 maps to it.
std::optional<uint16_t> EvdevToKeyCode(uint32_t evdevCode) {
  const auto& m = GetTables().fromEvdev;
  auto it = m.find(evdevCode);
  if (it == m.end())
    return std::nullopt;
  return it->second;
}

// Going there and back does not always give the same evdev code: 99 becomes key code 105, and that
// comes back as 183.
std::optional<uint32_t> KeyCodeToEvdev(uint16_t keyCode) {
  const auto& m = GetTables().toEvdev;
  auto it = m.find(keyCode);
  if (it == m.end())
    return std::nullopt;
  return it->second;
}

// The rows as written, with both evdev codes of key code 105; the inverse map keeps just one of
// them.
std::span<const EvdevMapping> evdevMappings() {
  return kEvdevRows;
}

} // namespace Quorvane::Channels
