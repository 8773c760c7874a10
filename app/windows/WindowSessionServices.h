#pragma once
// The session controller's neighbours with the window and layout hooks answered by the stream
// windows and every other hook handed on to the app's own services. The app entry wraps its
// services in one of these and gives it to the controller.
//
// Threads: main thread only.

#include "app/stream/SessionSeams.h"
#include "app/windows/StreamWindows.h"

namespace Quorvane::Windows {

class WindowSessionServices final : public Stream::SessionServices {
public:
  // `inner` may be none (no other neighbours). Neither is owned. The windows are bound with
  // setWindows once made (they need the controller, which needs these services); until then the
  // window hooks do nothing.
  explicit WindowSessionServices(Stream::SessionServices* inner, StreamWindows* windows = nullptr)
      : inner_(inner ? inner : &none_), windows_(windows) {}
  void setWindows(StreamWindows* windows) { windows_ = windows; }

  void presentSession(bool keepWindowed) override {
    if (windows_)
      windows_->presentSession(keepWindowed);
  }
  void announceSession(bool deferLayout) override {
    if (windows_)
      windows_->announceSession(deferLayout);
  }
  void resendLayout(const std::string& reason) override {
    if (windows_)
      windows_->resendLayout(reason);
  }
  void teardownPerMonitorWindows(bool restoreInput) override {
    if (windows_)
      windows_->teardownPerMonitorWindows(restoreInput);
  }
  bool streamWindowShownWindowed() const override {
    return windows_ && windows_->streamWindowShownWindowed();
  }
  bool streamWindowWantsFullScreen() const override {
    return windows_ && windows_->streamWindowWantsFullScreen();
  }

  void usbNegotiate(uint16_t caps2) override { inner_->usbNegotiate(caps2); }
  void usbEndSession(bool forget) override { inner_->usbEndSession(forget); }
  void usbMarkOrgBlocked() override { inner_->usbMarkOrgBlocked(); }
  void usbReattachAfterPathRestore() override { inner_->usbReattachAfterPathRestore(); }
  void clipboardStart(std::function<void(const std::string&)> sink) override {
    inner_->clipboardStart(std::move(sink));
  }
  void clipboardStop() override { inner_->clipboardStop(); }
  void clipboardSetCopyToHostAllowed(bool allowed) override {
    inner_->clipboardSetCopyToHostAllowed(allowed);
  }
  void webcamStart() override { inner_->webcamStart(); }
  void webcamStop() override { inner_->webcamStop(); }
  void micStart() override { inner_->micStart(); }
  void micStop() override { inner_->micStop(); }
  void inputReleaseAndFlush() override { inner_->inputReleaseAndFlush(); }
  void inputSetTransport(bool attached) override { inner_->inputSetTransport(attached); }
  void inputSetHostCursor(Stream::HostCursorShape shape) override {
    inner_->inputSetHostCursor(shape);
  }
  void inputSetHostTextFocus(bool focus) override { inner_->inputSetHostTextFocus(focus); }
  bool anyScreenSupportsEdr() const override { return inner_->anyScreenSupportsEdr(); }
  void hudReset() override { inner_->hudReset(); }
  void hudPush() override { inner_->hudPush(); }
  void setHudOff() override { inner_->setHudOff(); }
  void applyHostSavedSettings(uint16_t colourFlags, uint8_t mode, uint8_t quality,
                              uint16_t refresh) override {
    inner_->applyHostSavedSettings(colourFlags, mode, quality, refresh);
  }
  void hostHdrSwitched(bool on) override { inner_->hostHdrSwitched(on); }
  void hostAudioDefaultsChanged(uint16_t mask) override { inner_->hostAudioDefaultsChanged(mask); }
  void joinCommand(uint16_t command, uint16_t seconds, uint16_t requestId) override {
    inner_->joinCommand(command, seconds, requestId);
  }
  std::string keyboardDiagnosticsLine() override { return inner_->keyboardDiagnosticsLine(); }
  void considerWalkthrough() override { inner_->considerWalkthrough(); }
  void requestTerminate() override { inner_->requestTerminate(); }
  std::vector<double> screenBackingScales() const override { return inner_->screenBackingScales(); }
  void inputSetPositionalKeys(bool on) override { inner_->inputSetPositionalKeys(on); }
  void inputSetInvertScroll(bool on) override { inner_->inputSetInvertScroll(on); }
  void inputSetHudVisible(bool visible) override { inner_->inputSetHudVisible(visible); }

private:
  Stream::SessionServices none_;
  Stream::SessionServices* inner_;
  StreamWindows* windows_;
};

} // namespace Quorvane::Windows
