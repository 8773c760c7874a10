#pragma once
// Turns key events into the keys the machine replays as a PC keyboard, and remembers what it has
// pressed there so that every release it sends matches a press it sent.
//
// A release is sent from the key as it was pressed (its stored scan code and virtual key), never
// looked up again: a key held while the keyboard kind or layout changes is still let go.
// Threads: main thread only.

#include "app/channels/InputTypes.h"
#include "app/channels/ScanCodeTables.h"

#include <optional>
#include <utility>
#include <vector>

namespace Quorvane::Channels {

struct KeyCharacter {
  uint16_t ch = 0; // first UTF-16 unit; 0 for a dead key or a control character
  bool dead = false;
  bool usedShift = false;
  bool usedOption = false;
};

// What the pipeline asks of the keyboard layout.
class KeyCharacterSource {
public:
  virtual ~KeyCharacterSource() = default;
  virtual PhysicalKeyboard Physical() const = 0;
  virtual bool HasLayoutData() const = 0;
  virtual bool HasLevel3() const = 0;
  // Shift, Option and Caps Lock of `modifiers` take part; none when the layout has no such key.
  virtual std::optional<KeyCharacter> TranslateKey(uint16_t keyCode,
                                                   KeyModifiers modifiers) const = 0;
};

class KeyEventSink {
public:
  virtual ~KeyEventSink() = default;
  virtual void Send(const std::vector<WireKey>& keys) = 0;
};

// For a modifier key's event: is that key down now, by the flags after the event.
bool modifierKeyIsDown(uint16_t keyCode, KeyModifiers flags);
inline bool isModifierKey(uint16_t keyCode) {
  return keyCode >= 54 && keyCode <= 62;
}

class KeyEventPipeline {
public:
  struct PressedKey {
    uint16_t scan = 0;
    bool ext = false;
    uint16_t vk = 0;
  };

  KeyEventPipeline(KeyEventSink* sink, const KeyCharacterSource& source)
      : sink_(sink), source_(source) {}

  void Handle(uint16_t keyCode, KeyModifiers modifiers, bool down, bool isRepeat);
  void ReleaseAll();
  // Releases the pressed modifier keys whose modifier `heldNow` no longer has; nothing else.
  void Reconcile(KeyModifiers heldNow);
  bool TypeCharacter(uint32_t c, bool shiftHeld);

  void SetSink(KeyEventSink* sink) { sink_ = sink; }
  bool positional = false;
  uint32_t generation = 0;
  KeyModifiers Modifiers() const { return modifiers_; }
  bool IsPressed(uint16_t keyCode) const;
  size_t PressedCount() const { return pressed_.size(); }

private:
  struct Found {
    uint16_t keyCode;
    KeyModifiers combo;
  };
  std::optional<Found> FindKey(uint32_t c) const;
  void HandleModifierKey(uint16_t keyCode, const MacScanCodeMap::Entry& entry, bool down);
  std::optional<PressedKey> Take(uint16_t keyCode);
  void Emit(std::vector<WireKey> keys);

  KeyEventSink* sink_;
  const KeyCharacterSource& source_;
  // In press order; released newest first.
  std::vector<std::pair<uint16_t, PressedKey>> pressed_;
  KeyModifiers modifiers_;
};

} // namespace Quorvane::Channels
