#pragma once
// The keyboard side's front object: follows the user's layout, feeds key events to the pipeline
// and hands its keys on as input records.
// Threads: main thread only.

#include "app/channels/KeyEventPipeline.h"
#include "platform/keyboard/KeyboardLayout.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Channels {

// The layout as the pipeline sees it, read from the platform keyboard layout.
class KeyboardLayoutSource final : public KeyCharacterSource {
public:
  KeyboardLayoutSource(Platform::KeyboardLayout& layout, LogSink log)
      : layout_(layout), log_(std::move(log)) {}
  void Refresh();

  PhysicalKeyboard Physical() const override { return physical_; }
  bool HasLayoutData() const override { return hasLayoutData_; }
  bool HasLevel3() const override { return hasLevel3_; }
  std::optional<KeyCharacter> TranslateKey(uint16_t keyCode, KeyModifiers modifiers) const override;
  const std::string& SourceId() const { return sourceId_; }

private:
  bool Level3Test() const;

  Platform::KeyboardLayout& layout_;
  LogSink log_;
  std::string sourceId_;
  PhysicalKeyboard physical_ = PhysicalKeyboard::ansi;
  bool hasLayoutData_ = false;
  bool hasLevel3_ = false;
};

class KeyboardModule final : public KeyEventSink {
public:
  // `layout` outlives the module; its changed handler is taken over by the module.
  KeyboardModule(Platform::KeyboardLayout& layout, bool positionalKeys, LogSink log);
  ~KeyboardModule() override;

  KeyEventPipeline& Pipeline() { return pipeline_; }
  KeyboardLayoutSource& LayoutSource() { return source_; }
  void Handle(const KeyEvent& event);
  void Send(const std::vector<WireKey>& keys) override;
  void InputSourceChanged();
  std::vector<uint8_t> DiagnosticsReport() const;
  // The line the session controller logs on the machine's keyboard resync (the bytes themselves
  // are not sent).
  std::string DiagnosticsLine() const;

  std::function<void(const std::vector<QuorvaneInputEvent>&)> enqueue;

private:
  Platform::KeyboardLayout& layout_;
  KeyboardLayoutSource source_;
  KeyEventPipeline pipeline_;
  std::string lastSourceId_;
};

} // namespace Quorvane::Channels
