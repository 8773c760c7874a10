#pragma once
// The fixed tables that turn a key into what the machine replays as a PC keyboard.
//
// Key codes inside the input channel are the historical desktop key codes (0 = A, 53 = Escape,
// 55 = Command...): the key pipeline, the capture tables and the hidden sequences all speak them.
// Linux delivers evdev codes; EvdevToKeyCode maps those onto the same codes (Super = Command,
// Alt = Option, AltGr = right Option), so everything downstream sees one currency.

#include <cstdint>
#include <optional>
#include <span>

namespace Quorvane::Channels {

enum class PhysicalKeyboard : uint8_t { ansi = 0, iso = 1, jis = 2 };
const char* PhysicalKeyboardName(PhysicalKeyboard kind); // "ansi", "iso", "jis"

// PC keys the desktop key codes have no code for, numbered on past the highest one (126).
inline constexpr uint16_t kKeyScrollLock = 128, kKeyPause = 129, kKeyMenu = 130;

namespace MacScanCodeMap {
struct Entry {
  uint16_t scan = 0; // set-1 code without its E0 prefix
  bool ext = false;  // E0-prefixed
  // The virtual key where the scan code alone names another key (Pause replays as 45, which the
  // scan-code table gives to Num Lock); 0: the table's.
  uint16_t vk = 0;
  bool operator==(const Entry&) const = default;
};
// None for a key code without a row, an ISO-only code on an ANSI keyboard, or a JIS-only code on
// anything but a JIS keyboard.
std::optional<Entry> lookup(uint16_t keyCode, PhysicalKeyboard physical);
// Every key code with a row (117), ascending; for tests and diagnostics.
std::span<const uint16_t> keyCodes();
bool isIsoOnly(uint16_t keyCode);
bool isJisOnly(uint16_t keyCode);
} // namespace MacScanCodeMap

// Windows virtual-key code for a scan code; 0 when unknown. An extended code missing from the
// extended map falls back to the base row of the same number.
uint16_t scanToVirtualKey(uint16_t scan, bool extended);
// The virtual key a key's row sends: its own when it has one, else the scan-code table's.
uint16_t virtualKeyOf(const MacScanCodeMap::Entry& entry);
size_t baseVirtualKeyRows();     // 97
size_t extendedVirtualKeyRows(); // 21

// Key code for a Linux evdev code (linux/input-event-codes.h), none for keys the machine never
// gets. KeyCodeToEvdev is its inverse (each key code has at most one evdev code).
std::optional<uint16_t> EvdevToKeyCode(uint32_t evdevCode);
std::optional<uint32_t> KeyCodeToEvdev(uint16_t keyCode);
struct EvdevMapping {
  uint32_t evdev;
  uint16_t keyCode;
};
std::span<const EvdevMapping> evdevMappings();

} // namespace Quorvane::Channels
