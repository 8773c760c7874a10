#pragma once
// The session controller's input, HUD and application roles, answered by the program's windows:
// the input handler and keyboard the main view made, the HUD the windows draw, the first-run
// walkthrough and the application's terminate. Until the main view made the input (or without an
// X keyboard layout) the input hooks have no handler to act on and do nothing.
//
// Threads: main thread only.

#include "app/entry/ProgramWindows.h"
#include "app/stream/link/SessionSeams.h"

#include <string>

namespace Quorvane::Entry {

class ProgramWindows::Services final : public Stream::SessionInput,
                                       public Stream::SessionHud,
                                       public Stream::SessionApp {
public:
  explicit Services(ProgramWindows& owner) : owner_(owner) {}

  // Input.
  std::string keyboardDiagnosticsLine() override;
  std::string keyboardLayoutSourceId() const override;
  bool inputHandlerLive() const override;
  void inputSetHostTextFocus(bool focus) override;
  void inputReleaseAndFlush() override;
  void inputSetTransport(bool attached) override;
  void inputSetHostCursor(Stream::HostCursorShape shape) override;
  void inputSetPositionalKeys(bool on) override;
  void inputSetInvertScroll(bool on) override;
  void inputSetHudVisible(bool visible) override;

  // The HUD: the controller has pushed the second's input into the sampler.
  void hudReset() override;
  void hudPush() override;
  void setHudOff() override;

  void considerWalkthrough() override;
  void requestTerminate() override;

private:
  ProgramWindows& owner_;
};

} // namespace Quorvane::Entry
