#pragma once
// Connects the stream view's GTK input (Platform::GdkStreamInput) to the input handler: pointer
// samples to the view's and the app-local monitor's entry points, key events of the stream window
// to the key-monitor path, focus changes to the focus handling. Also the stream view as the
// handler sees it (GdkInputView).
//
// Threads: the GTK main thread only.

#include "app/channels/InputHandler.h"
#include "platform/input/GdkStreamInput.h"

#include <functional>

namespace Quorvane::Channels {

PointerEvent PointerEventFromSample(const Platform::PointerSample& s);

class GdkInputView final : public InputView {
public:
  explicit GdkInputView(Platform::GdkStreamInput& input) : input_(input) {}
  WindowId Window() const override { return input_.WindowId(); }
  double ScaleFactor() const override { return input_.ScaleFactor(); }
  Rect Bounds() const override;
  // The renderer's picture rectangle; until one is set, the whole drawable.
  Rect VideoRect() const override;
  bool InLiveResize() const override { return false; }
  void SetHostCursor(const std::string& name) override { input_.SetCursor(name); }
  std::function<std::optional<Rect>()> videoRectSource;

private:
  Platform::GdkStreamInput& input_;
};

class LinuxInputBridge {
public:
  LinuxInputBridge(Platform::GdkStreamInput& input, InputHandler& handler);
  ~LinuxInputBridge();
  LinuxInputBridge(const LinuxInputBridge&) = delete;
  LinuxInputBridge& operator=(const LinuxInputBridge&) = delete;

private:
  void OnPointer(const Platform::PointerSample& s);

  Platform::GdkStreamInput& input_;
  InputHandler& handler_;
};

} // namespace Quorvane::Channels
