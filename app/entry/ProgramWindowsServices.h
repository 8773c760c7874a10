#pragma once
// The session controller's input and application roles, answered by the program's windows: the
// input handler and keyboard the main view made, the first-run walkthrough and the application's
// terminate. Until the main view made the input (or without an
// X keyboard layout) the input hooks have no handler to act on and do nothing.
//
// Threads: main thread only.

#include "app/entry/ProgramWindows.h"
#include "app/stream/link/SessionSeams.h"

#include <memory>
#include <string>

namespace Quorvane::Entry {

class ProgramWindows::Services final : public Stream::SessionInput, public Stream::SessionApp {
public:
  explicit Services(ProgramWindows& owner) : owner_(owner) {}

  // Input.
  std::string KeyboardDiagnosticsLine() override;
  std::string KeyboardLayoutSourceId() const override;
  bool InputHandlerLive() const override;
  void InputSetHostTextFocus(bool focus) override;
  void InputReleaseAndFlush() override;
  void InputAttachLink(std::weak_ptr<Stream::LinkInputSender> link) override;
  void InputSetHostCursor(Stream::HostCursorShape shape) override;
  void InputSetPositionalKeys(bool on) override;
  void InputSetInvertScroll(bool on) override;
  void InputSetHudVisible(bool visible) override;

  void ConsiderWalkthrough() override;
  void RequestTerminate() override;

  // The session link's input sender last handed over, for an input handler made after it.
  const std::weak_ptr<Stream::LinkInputSender>& AttachedLink() const { return link_; }

private:
  ProgramWindows& owner_;
  std::weak_ptr<Stream::LinkInputSender> link_;
};

} // namespace Quorvane::Entry
