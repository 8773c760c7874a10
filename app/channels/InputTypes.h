#pragma once
// Value types shared by the input channel: the modifier set, the key the machine replays, and
// the input record builders.

#include "base/LogSink.h"
#include "wire/StreamMessages.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Quorvane::Channels {

using Stream::QuorvaneInputEvent;

// Record types of the 8-byte input record.
namespace InputRecordType {
inline constexpr uint8_t move = 1;
inline constexpr uint8_t button = 2;
inline constexpr uint8_t scroll = 3;
inline constexpr uint8_t key = 4;
inline constexpr uint8_t extraButton = 5;
inline constexpr uint8_t pen = 6;
inline constexpr uint8_t penTilt = 7;
} // namespace InputRecordType

namespace PenFlags {
inline constexpr uint8_t inRange = 0x01;
inline constexpr uint8_t touching = 0x02;
inline constexpr uint8_t barrel = 0x04;
inline constexpr uint8_t eraser = 0x08;
} // namespace PenFlags

struct KeyModifiers {
  static constexpr uint32_t shift = 0x01;
  static constexpr uint32_t control = 0x02;
  static constexpr uint32_t option = 0x04;
  static constexpr uint32_t command = 0x08;
  static constexpr uint32_t capsLock = 0x10;
  uint32_t rawValue = 0;

  constexpr bool Has(uint32_t bits) const { return (rawValue & bits) == bits; }
  constexpr bool Any(uint32_t bits) const { return (rawValue & bits) != 0; }
  constexpr bool empty() const { return rawValue == 0; }
  constexpr KeyModifiers With(uint32_t bits) const { return {rawValue | bits}; }
  constexpr KeyModifiers Without(uint32_t bits) const { return {rawValue & ~bits}; }
  constexpr bool operator==(const KeyModifiers&) const = default;

  // The historical system flag words (0x20000 Shift, 0x40000 Control, 0x80000 Option,
  // 0x100000 Command, 0x10000 Caps Lock), kept because logs and tests speak them.
  static KeyModifiers FromSystemFlags(uint64_t flags);
};
inline constexpr uint32_t kShortcutModifiers =
    KeyModifiers::shift | KeyModifiers::control | KeyModifiers::option | KeyModifiers::command;

namespace WireKeyFlags {
inline constexpr uint8_t release = 0x01;
inline constexpr uint8_t extended = 0x02;
inline constexpr uint8_t character = 0x04;
inline constexpr uint8_t level3 = 0x08;
inline constexpr uint8_t autoRepeat = 0x10;
inline constexpr uint8_t typed = 0x20;
} // namespace WireKeyFlags

struct WireKey {
  uint16_t vk = 0;
  uint16_t scan = 0;
  uint16_t ch = 0;
  uint8_t flags = 0;
  bool operator==(const WireKey&) const = default;
};
std::string ToString(const WireKey& key); // "{vk=41 scan=1E ch=61 flags=04}" for test output

using WindowId = uint64_t; // 0: no window

// One key event of the app's windows or of the capture, in the channel's key codes. Modifier keys
// come as flagsChanged with the modifiers held after the change; Caps Lock as one flagsChanged
// per change of its lock.
enum class KeyEventKind : uint8_t { down, up, flagsChanged };
struct KeyEvent {
  KeyEventKind kind = KeyEventKind::down;
  uint16_t keyCode = 0;
  KeyModifiers modifiers;
  bool isRepeat = false;
  WindowId window = 0;
  std::string charactersIgnoringModifiers; // lower-case letters for letter keys
};

// Where the channel's log lines go: given to each part when it is made (the app log in the app;
// a recorder in tests).
using Base::LogSink;

inline QuorvaneInputEvent KeyRecord(const WireKey& k) {
  return {InputRecordType::key, k.flags, k.ch, k.scan, k.vk};
}

} // namespace Quorvane::Channels
