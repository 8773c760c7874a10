#pragma once
// The controller, the shell and the renderers as the stream windows see them: ProgramWindows'
// answer to the stream windows' host role, over its parts (the views, the head sinks, the input).
//
// Threads: main thread only.

#include "app/entry/ProgramWindows.h"

#include <optional>
#include <vector>

namespace Quorvane::Entry {

class ProgramWindows::Host final : public Windows::StreamWindowsHost {
public:
  explicit Host(ProgramWindows& owner) : owner_(owner) {}
  bool VideoVisible() const override;
  void RequestKeyframeAll() override;
  void TerminateApplication() override;
  void RestoreProductUi() override;
  void StoreUseAllScreens(bool on) override;
  std::optional<Windows::PixelSize> MainViewSize() override;
  bool MakeHeadRenderer(uint8_t monitorId, Windows::WindowRef) override;
  void DropHeadRenderer(uint8_t monitorId) override;
  void RestoreMainRenderer() override;
  bool HasInputHandler() const override;
  void SetMultiMonitor(const std::vector<Windows::HeadFacts>& heads,
                       const std::vector<Stream::QuorvaneMonitorDesc>& monitors) override;
  void ClearMultiMonitor() override;
  void InputToHeadView(uint8_t monitorId, Windows::WindowRef) override;

private:
  ProgramWindows& owner_;
};

} // namespace Quorvane::Entry
