/*
 * Connects the platform's keyboard layout and key events to the pipeline and packs the pipeline's
 * output into input records. KeyboardLayoutSource caches the layout's name, shape and level 3
 * result in Refresh and answers the pipeline's translation queries. KeyboardModule passes each
 * event to the pipeline and is itself the pipeline's sink, so the keys come back through Send and
 * leave by enqueue. A layout change refreshes the cache before anything else reads it.
 */
#include "app/channels/KeyboardModule.h"

#include <algorithm>

namespace Quorvane::Channels {

namespace {

PhysicalKeyboard FromShape(Platform::KeyboardShape shape) {
  switch (shape) {
  case Platform::KeyboardShape::iso:
    return PhysicalKeyboard::iso;
  case Platform::KeyboardShape::jis:
    return PhysicalKeyboard::jis;
  case Platform::KeyboardShape::ansi:
    break;
  }
  return PhysicalKeyboard::ansi;
}

// Control characters below 0x20 become 0. Above 0xFFFF only the high surrogate is returned:
// 0x1F600 gives 0xD800 + (0xF600 >> 10) = 0xD83D.
uint16_t FirstUtf16Unit(uint32_t cp) {
  if (cp < 0x20)
    return 0;
  if (cp > 0xFFFF)
    return static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
  return static_cast<uint16_t>(cp);
}

} // namespace

void KeyboardLayoutSource::Refresh() {
  // Without a keymap only the flag changes; name, shape and level 3 result keep their last values,
  // and TranslateKey returns nothing.
  if (!layout_.HasKeymap()) {
    hasLayoutData_ = false;
    return;
  }
  if (auto name = layout_.LayoutName(); !name.empty())
    sourceId_ = name;
  // Must be set before Level3Test, which goes through TranslateKey and would get nothing while the
  // flag is false.
  hasLayoutData_ = true;
  physical_ = FromShape(layout_.Shape());
  hasLevel3_ = Level3Test();
  if (log_)
    log_("[Keyboard] layout source " + sourceId_ + " physical=" + PhysicalKeyboardName(physical_) +
         " level3=" + (hasLevel3_ ? "true" : "false"));
}

// Key codes pass through evdev codes on the way to the layout, and Option is presented as level 3.
// A dead key comes back with ch 0 and dead set, not as an empty result.
std::optional<KeyCharacter> KeyboardLayoutSource::TranslateKey(uint16_t keyCode,
                                                               KeyModifiers m) const {
  if (!hasLayoutData_)
    return std::nullopt;
  auto evdev = KeyCodeToEvdev(keyCode);
  if (!evdev)
    return std::nullopt;
  auto t = layout_.Translate(*evdev, {.shift = m.Any(KeyModifiers::shift),
                                      .capsLock = m.Any(KeyModifiers::capsLock),
                                      .level3 = m.Any(KeyModifiers::option)});
  if (!t)
    return std::nullopt;
  return KeyCharacter{t->dead ? uint16_t{0} : FirstUtf16Unit(t->codepoint), t->dead,
                      m.Any(KeyModifiers::shift), m.Any(KeyModifiers::option)};
}

// Samples a few keys and returns true at the first one where Option yields a character or dead key
// that differs from the plain one. Keys on which Option yields nothing don't count.
bool KeyboardLayoutSource::Level3Test() const {
  for (uint16_t k : {12, 14, 37, 31, 0, 18, 19, 20}) {
    auto withOption = TranslateKey(k, {KeyModifiers::option});
    if (!withOption || (withOption->ch == 0 && !withOption->dead))
      continue;
    auto base = TranslateKey(k, {});
    if (!base || base->ch != withOption->ch)
      return true;
  }
  return false;
}

KeyboardModule::KeyboardModule(Platform::KeyboardLayout& layout, bool positionalKeys, LogSink log)
    : layout_(layout), source_(layout, std::move(log)), pipeline_(this, source_) {
  // The first Refresh comes before lastSourceId_ is taken, so a later change is compared with the
  // layout in use at the start.
  source_.Refresh();
  pipeline_.positional = positionalKeys;
  lastSourceId_ = source_.SourceId();
  layout_.SetChangedHandler([this] { InputSourceChanged(); });
}

KeyboardModule::~KeyboardModule() {
  // The handler captures `this`, so it has to be removed before the module goes away.
  layout_.SetChangedHandler(nullptr);
}

void KeyboardModule::Handle(const KeyEvent& event) {
  // A flagsChanged event doesn't say whether the key went down or up, so that is worked out from
  // the flags it carries.
  bool down = event.kind == KeyEventKind::flagsChanged
                  ? modifierKeyIsDown(event.keyCode, event.modifiers)
                  : event.kind == KeyEventKind::down;
  bool isRepeat = event.kind == KeyEventKind::down && event.isRepeat;
  pipeline_.Handle(event.keyCode, event.modifiers, down, isRepeat);
}

// The whole batch goes out in one enqueue call, in order, which keeps a stroke and its Shift
// changes together.
void KeyboardModule::Send(const std::vector<WireKey>& keys) {
  if (keys.empty() || !enqueue)
    return;
  std::vector<QuorvaneInputEvent> records;
  records.reserve(keys.size());
  for (const auto& k : keys)
    records.push_back(KeyRecord(k));
  enqueue(records);
}

void KeyboardModule::InputSourceChanged() {
  source_.Refresh();
  // The cache is refreshed on every notification, but generation moves only when the source id
  // differs.
  if (source_.SourceId() != lastSourceId_) {
    lastSourceId_ = source_.SourceId();
    ++pipeline_.generation;
  }
}

// Layout: id length, at most 63 id bytes, keyboard kind, key count, then 9 bytes per key: the low
// scan code byte and four 16-bit characters, low byte first. A 10-byte id and 50 keys make 1 + 10
// + 1 + 1 + 450 = 463 bytes.
std::vector<uint8_t> KeyboardModule::DiagnosticsReport() const {
  std::vector<uint8_t> out;
  const std::string& id = source_.SourceId();
  size_t idLen = std::min<size_t>(id.size(), 63);
  out.push_back(static_cast<uint8_t>(idLen));
  out.insert(out.end(), id.begin(), id.begin() + static_cast<long>(idLen));
  out.push_back(static_cast<uint8_t>(source_.Physical()));
  size_t countAt = out.size();
  // Placeholder for the count, known only after the loop and written through countAt; an index
  // stays valid when the vector grows.
  out.push_back(0);
  const KeyModifiers combos[] = {{0},
                                 {KeyModifiers::shift},
                                 {KeyModifiers::option},
                                 {KeyModifiers::shift | KeyModifiers::option}};
  unsigned n = 0;
  // The limit of 255 keeps the count within its single byte.
  for (uint16_t k = 0; k <= 126 && n < 255; ++k) {
    if (isModifierKey(k))
      continue;
    auto entry = MacScanCodeMap::lookup(k, source_.Physical());
    if (!entry)
      continue;
    out.push_back(static_cast<uint8_t>(entry->scan));
    for (KeyModifiers combo : combos) {
      auto t = source_.TranslateKey(k, combo);
      uint16_t ch = t ? t->ch : 0;
      out.push_back(static_cast<uint8_t>(ch));
      out.push_back(static_cast<uint8_t>(ch >> 8));
    }
    ++n;
  }
  out[countAt] = static_cast<uint8_t>(n);
  return out;
}

std::string KeyboardModule::DiagnosticsLine() const {
  return "[Keyboard] diagnostics: source=" + source_.SourceId() +
         " physical=" + PhysicalKeyboardName(source_.Physical()) +
         " level3=" + (source_.HasLevel3() ? "true" : "false") +
         " table=" + std::to_string(DiagnosticsReport().size()) + " bytes";
}

} // namespace Quorvane::Channels
