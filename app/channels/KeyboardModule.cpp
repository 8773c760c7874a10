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

uint16_t FirstUtf16Unit(uint32_t cp) {
  if (cp < 0x20)
    return 0;
  if (cp > 0xFFFF)
    return static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
  return static_cast<uint16_t>(cp);
}

} // namespace

void KeyboardLayoutSource::refresh() {
  if (!layout_.HasKeymap()) {
    hasLayoutData_ = false;
    return;
  }
  if (auto name = layout_.LayoutName(); !name.empty())
    sourceId_ = name;
  hasLayoutData_ = true;
  physical_ = FromShape(layout_.Shape());
  hasLevel3_ = level3Test();
  if (log_)
    log_("[Keyboard] layout source " + sourceId_ + " physical=" + PhysicalKeyboardName(physical_) +
         " level3=" + (hasLevel3_ ? "true" : "false"));
}

std::optional<KeyCharacter> KeyboardLayoutSource::translateKey(uint16_t keyCode,
                                                               KeyModifiers m) const {
  if (!hasLayoutData_)
    return std::nullopt;
  auto evdev = KeyCodeToEvdev(keyCode);
  if (!evdev)
    return std::nullopt;
  auto t = layout_.Translate(*evdev, {.shift = m.any(KeyModifiers::shift),
                                      .capsLock = m.any(KeyModifiers::capsLock),
                                      .level3 = m.any(KeyModifiers::option)});
  if (!t)
    return std::nullopt;
  return KeyCharacter{t->dead ? uint16_t{0} : FirstUtf16Unit(t->codepoint), t->dead,
                      m.any(KeyModifiers::shift), m.any(KeyModifiers::option)};
}

bool KeyboardLayoutSource::level3Test() const {
  for (uint16_t k : {12, 14, 37, 31, 0, 18, 19, 20}) {
    auto withOption = translateKey(k, {KeyModifiers::option});
    if (!withOption || (withOption->ch == 0 && !withOption->dead))
      continue;
    auto base = translateKey(k, {});
    if (!base || base->ch != withOption->ch)
      return true;
  }
  return false;
}

KeyboardModule::KeyboardModule(Platform::KeyboardLayout& layout, bool positionalKeys, LogSink log)
    : layout_(layout), source_(layout, std::move(log)), pipeline_(this, source_) {
  source_.refresh();
  pipeline_.positional = positionalKeys;
  lastSourceId_ = source_.sourceId();
  layout_.SetChangedHandler([this] { inputSourceChanged(); });
}

KeyboardModule::~KeyboardModule() {
  layout_.SetChangedHandler(nullptr);
}

void KeyboardModule::handle(const KeyEvent& event) {
  bool down = event.kind == KeyEventKind::flagsChanged
                  ? modifierKeyIsDown(event.keyCode, event.modifiers)
                  : event.kind == KeyEventKind::down;
  bool isRepeat = event.kind == KeyEventKind::down && event.isRepeat;
  pipeline_.handle(event.keyCode, event.modifiers, down, isRepeat);
}

void KeyboardModule::send(const std::vector<WireKey>& keys) {
  if (keys.empty() || !enqueue)
    return;
  std::vector<QuorvaneInputEvent> records;
  records.reserve(keys.size());
  for (const auto& k : keys)
    records.push_back(KeyRecord(k));
  enqueue(records);
}

void KeyboardModule::inputSourceChanged() {
  source_.refresh();
  if (source_.sourceId() != lastSourceId_) {
    lastSourceId_ = source_.sourceId();
    ++pipeline_.generation;
  }
}

std::vector<uint8_t> KeyboardModule::diagnosticsReport() const {
  std::vector<uint8_t> out;
  const std::string& id = source_.sourceId();
  size_t idLen = std::min<size_t>(id.size(), 63);
  out.push_back(static_cast<uint8_t>(idLen));
  out.insert(out.end(), id.begin(), id.begin() + static_cast<long>(idLen));
  out.push_back(static_cast<uint8_t>(source_.physical()));
  size_t countAt = out.size();
  out.push_back(0);
  const KeyModifiers combos[] = {{0},
                                 {KeyModifiers::shift},
                                 {KeyModifiers::option},
                                 {KeyModifiers::shift | KeyModifiers::option}};
  unsigned n = 0;
  for (uint16_t k = 0; k <= 126 && n < 255; ++k) {
    if (isModifierKey(k))
      continue;
    auto entry = MacScanCodeMap::lookup(k, source_.physical());
    if (!entry)
      continue;
    out.push_back(static_cast<uint8_t>(entry->scan));
    for (KeyModifiers combo : combos) {
      auto t = source_.translateKey(k, combo);
      uint16_t ch = t ? t->ch : 0;
      out.push_back(static_cast<uint8_t>(ch));
      out.push_back(static_cast<uint8_t>(ch >> 8));
    }
    ++n;
  }
  out[countAt] = static_cast<uint8_t>(n);
  return out;
}

std::string KeyboardModule::diagnosticsLine() const {
  return "[Keyboard] diagnostics: source=" + source_.sourceId() +
         " physical=" + PhysicalKeyboardName(source_.physical()) +
         " level3=" + (source_.hasLevel3() ? "true" : "false") +
         " table=" + std::to_string(diagnosticsReport().size()) + " bytes";
}

} // namespace Quorvane::Channels
