/*
 * Maps Mac key codes through the scan code tables to wire keys and passes them in batches to the
 * sink. Handle takes real key events: a press is looked up, stored in pressed_ and sent, and its
 * release is built from that stored entry. ReleaseAll and Reconcile drain the same list when keys
 * have to be let go without an event of their own. TypeCharacter works the other way round, from a
 * character to a key found by FindKey, and leaves pressed_ and modifiers_ alone.
 */
#include "app/channels/KeyEventPipeline.h"

#include <algorithm>

namespace Quorvane::Channels {

namespace {

// Both keys of a pair share one bit, so 56 and 60 each give shift. Caps Lock (57) gives 0 although
// isModifierKey accepts it, which keeps it out of the held-modifier tracking.
uint32_t ModifierBitOf(uint16_t keyCode) {
  switch (keyCode) {
  case 54:
  case 55:
    return KeyModifiers::command;
  case 56:
  case 60:
    return KeyModifiers::shift;
  case 58:
  case 61:
    return KeyModifiers::option;
  case 59:
  case 62:
    return KeyModifiers::control;
  default:
    return 0;
  }
}

WireKey ReleaseOf(const KeyEventPipeline::PressedKey& p) {
  return {p.vk, p.scan, 0,
          static_cast<uint8_t>(WireKeyFlags::release | (p.ext ? WireKeyFlags::extended : 0))};
}

} // namespace

// For Caps Lock the result is the lock state, not the key's position: it turns true when the lock
// goes on and false when it goes off. Codes that are not modifiers give false whatever the flags
// say.
bool modifierKeyIsDown(uint16_t keyCode, KeyModifiers flags) {
  if (keyCode == 57)
    return flags.Any(KeyModifiers::capsLock);
  uint32_t bit = ModifierBitOf(keyCode);
  return bit != 0 && flags.Any(bit);
}

bool KeyEventPipeline::IsPressed(uint16_t keyCode) const {
  return std::any_of(pressed_.begin(), pressed_.end(),
                     [&](const auto& kv) { return kv.first == keyCode; });
}

// Removes the entry as it returns it, so a second release of the same key finds nothing and Handle
// sends nothing. The copy is made first because erase invalidates the iterator.
std::optional<KeyEventPipeline::PressedKey> KeyEventPipeline::Take(uint16_t keyCode) {
  auto it = std::find_if(pressed_.begin(), pressed_.end(),
                         [&](const auto& kv) { return kv.first == keyCode; });
  if (it == pressed_.end())
    return std::nullopt;
  PressedKey p = it->second;
  pressed_.erase(it);
  return p;
}

// Without a sink the keys are dropped, but callers have already updated pressed_ and modifiers_ by
// then.
void KeyEventPipeline::Emit(std::vector<WireKey> keys) {
  if (sink_ && !keys.empty())
    sink_->Send(keys);
}

void KeyEventPipeline::Handle(uint16_t keyCode, KeyModifiers modifiers, bool down, bool isRepeat) {
  // Caps Lock must skip this branch: its "up" means the lock went off, and it is never stored in
  // pressed_, so Take would swallow the change.
  if (!down && keyCode != 57) {
    // Releases come from what was pressed, whatever the tables say now.
    auto pressed = Take(keyCode);
    if (!pressed)
      return;
    if (isModifierKey(keyCode))
      modifiers_ = modifiers_.Without(ModifierBitOf(keyCode));
    WireKey key = ReleaseOf(*pressed);
    // Same condition as for the press in HandleModifierKey, so Option carries the level3 flag on
    // both strokes while the mode and layout stay the same.
    if (!positional && (keyCode == 58 || keyCode == 61) && source_.HasLevel3())
      key.flags |= WireKeyFlags::level3;
    Emit({key});
    return;
  }
  auto entry = MacScanCodeMap::lookup(keyCode, source_.Physical());
  if (!entry)
    return;
  if (isModifierKey(keyCode)) {
    HandleModifierKey(keyCode, *entry, down);
    return;
  }
  PressedKey p{entry->scan, entry->ext, virtualKeyOf(*entry)};
  // A repeated press overwrites its entry in place, so a key code is held once, keeps its place in
  // the press order and needs one release.
  if (auto it = std::find_if(pressed_.begin(), pressed_.end(),
                             [&](const auto& kv) { return kv.first == keyCode; });
      it != pressed_.end())
    it->second = p;
  else
    pressed_.emplace_back(keyCode, p);
  WireKey key{p.vk, p.scan, 0,
              static_cast<uint8_t>((isRepeat ? WireKeyFlags::autoRepeat : 0) |
                                   (p.ext ? WireKeyFlags::extended : 0))};
  // Control and Command are masked out so that a shortcut still carries the plain character of its
  // key. Shift, Option and Caps Lock still take part.
  if (!positional && source_.HasLayoutData()) {
    auto t = source_.TranslateKey(keyCode,
                                  modifiers.Without(KeyModifiers::control | KeyModifiers::command));
    if (t) {
      key.ch = t->ch;
      key.flags |= WireKeyFlags::character;
      if (t->usedOption)
        key.flags |= WireKeyFlags::level3;
    }
  }
  Emit({key});
}

void KeyEventPipeline::HandleModifierKey(uint16_t keyCode, const MacScanCodeMap::Entry& entry,
                                         bool down) {
  uint16_t vk = virtualKeyOf(entry);
  uint8_t flags = entry.ext ? WireKeyFlags::extended : 0;
  if (keyCode == 57) {
    // The machine keeps its own lock state: one full stroke per change of ours.
    Emit({{vk, entry.scan, 0, flags},
          {vk, entry.scan, 0, static_cast<uint8_t>(flags | WireKeyFlags::release)}});
    return;
  }
  // Releases are handled by Handle() from the stored key; only presses come here.
  (void)down;
  // A modifier already held sends no second press; its entry stays until Take, Reconcile or
  // ReleaseAll removes it.
  if (IsPressed(keyCode))
    return;
  pressed_.emplace_back(keyCode, PressedKey{entry.scan, entry.ext, vk});
  if (!positional && (keyCode == 58 || keyCode == 61) && source_.HasLevel3())
    flags |= WireKeyFlags::level3;
  modifiers_ = modifiers_.With(ModifierBitOf(keyCode));
  Emit({{vk, entry.scan, 0, flags}});
}

// With Shift pressed before A, this sends A up and then Shift up. The state is cleared before
// Emit, so the sink already sees an empty pipeline.
void KeyEventPipeline::ReleaseAll() {
  if (pressed_.empty())
    return;
  std::vector<WireKey> out;
  out.reserve(pressed_.size());
  for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it)
    out.push_back(ReleaseOf(it->second));
  pressed_.clear();
  modifiers_ = {};
  Emit(std::move(out));
}

void KeyEventPipeline::Reconcile(KeyModifiers heldNow) {
  // Bits we hold that the system no longer reports: with shift and command in modifiers_ and only
  // shift in heldNow, command is stale. The mask leaves Caps Lock out.
  uint32_t stale =
      modifiers_.rawValue & ~heldNow.rawValue &
      (KeyModifiers::shift | KeyModifiers::control | KeyModifiers::option | KeyModifiers::command);
  if (stale == 0)
    return;
  std::vector<WireKey> out;
  for (auto it = pressed_.rbegin(); it != pressed_.rend();) {
    uint32_t bit = ModifierBitOf(it->first);
    // Ordinary keys have bit 0 and so are never released here.
    if (bit & stale) {
      out.push_back(ReleaseOf(it->second));
      // next(it).base() is the forward iterator to the element `it` refers to. Rebuilding a
      // reverse iterator from erase's result continues with the next older entry.
      it = decltype(it)(pressed_.erase(std::next(it).base()));
    } else {
      ++it;
    }
  }
  modifiers_ = modifiers_.Without(stale);
  Emit(std::move(out));
}

// Tries all keys unmodified before going on to Shift, Option and both, so a character reachable
// plainly and with Shift is found as the plain key. Dead keys and a ch of 0 never match, so c = 0
// finds nothing.
std::optional<KeyEventPipeline::Found> KeyEventPipeline::FindKey(uint32_t c) const {
  if (!source_.HasLayoutData())
    return std::nullopt;
  const KeyModifiers combos[] = {{0},
                                 {KeyModifiers::shift},
                                 {KeyModifiers::option},
                                 {KeyModifiers::shift | KeyModifiers::option}};
  for (KeyModifiers combo : combos) {
    for (uint16_t k = 0; k <= 126; ++k) {
      if (isModifierKey(k) || !MacScanCodeMap::lookup(k, source_.Physical()))
        continue;
      auto t = source_.TranslateKey(k, combo);
      if (t && !t->dead && t->ch != 0 && t->ch == c)
        return Found{k, combo};
    }
  }
  return std::nullopt;
}

// Returns false with nothing sent when no single key gives the character; characters above 0xFFFF
// are refused because ch holds one 16-bit unit.
bool KeyEventPipeline::TypeCharacter(uint32_t c, bool shiftHeld) {
  if (c > 0xFFFF)
    return false;
  auto found = FindKey(c);
  if (!found)
    return false;
  auto entry = MacScanCodeMap::lookup(found->keyCode, source_.Physical());
  if (!entry)
    return false;
  uint16_t vk = virtualKeyOf(*entry);
  uint8_t flags = WireKeyFlags::typed | WireKeyFlags::character |
                  (found->combo.Any(KeyModifiers::option) ? WireKeyFlags::level3 : 0) |
                  (entry->ext ? WireKeyFlags::extended : 0);
  const WireKey shiftDown{0x10, 0x2A, 0, WireKeyFlags::typed};
  const WireKey shiftUp{0x10, 0x2A, 0, WireKeyFlags::typed | WireKeyFlags::release};
  bool needsShift = found->combo.Any(KeyModifiers::shift);
  std::vector<WireKey> out;
  // Shift is flipped only when its state differs from what the key needs, and is put back
  // afterwards. For an unshifted character with Shift held the batch is Shift up, key down, key
  // up, Shift down.
  if (needsShift && !shiftHeld)
    out.push_back(shiftDown);
  else if (!needsShift && shiftHeld)
    out.push_back(shiftUp);
  out.push_back({vk, entry->scan, static_cast<uint16_t>(c), flags});
  out.push_back({vk, entry->scan, static_cast<uint16_t>(c),
                 static_cast<uint8_t>(flags | WireKeyFlags::release)});
  if (needsShift && !shiftHeld)
    out.push_back(shiftUp);
  else if (!needsShift && shiftHeld)
    out.push_back(shiftDown);
  Emit(std::move(out));
  return true;
}

} // namespace Quorvane::Channels
