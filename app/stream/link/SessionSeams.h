#pragma once
// What the session controller reaches beyond the link: the link itself behind SessionLink (the
// broker client in the app, a scripted link in tests), and the neighbours it drives (USB,
// clipboard, microphone and webcam, windows and layout, input, the HUD sampler, the terminate
// request) behind SessionServices, whose default methods do nothing.
//
// Threads: main thread only, except SessionLink::send, which may be called from any thread.

#include "app/stream/link/LinkDelegates.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Stream {

class SessionLink;

// Reports of one link to the controller, each naming the reporting link; main thread.
class SessionLinkEvents : public NetworkClientDelegate {
public:
  virtual void linkEstablished(SessionLink& link, const std::string& pathName) = 0;
  virtual void linkConnectFailed(SessionLink& link, const std::string& code,
                                 const std::string& message) = 0;
  virtual void linkPathRestored(SessionLink& link) = 0;
  virtual void linkFoundClosed(SessionLink& link) = 0;
};

class SessionLink : public StreamTransport {
public:
  virtual void prewarm() = 0;
  virtual void connect(const std::string& machineUuid, const std::string& token,
                       const std::string& traceId) = 0;
  // Every byte received on the session's stream so far (under the link's receive lock).
  virtual uint64_t recvBytesTotal() const = 0;
  // The transport's path round-trip time; none when unknown.
  virtual std::optional<uint32_t> pathRttMs() const = 0;
  virtual std::string relayName() const = 0;
  virtual std::string endpointName() const = 0;
  // The broker client's own object, for the USB negotiation; none for a scripted link.
  virtual std::shared_ptr<void> brokerObject() const { return nullptr; }
  // Lets what is queued leave at once (before a close); nothing for a scripted link.
  virtual void wake() {}
  // At once, from any thread: nothing the link receives or learns of its connect reaches the
  // controller any more. close() must still follow; it may block (the transport spends up to a
  // second a session delivering what was queued), so the controller leaves it to its closer.
  virtual void stopDelivery() = 0;
};

struct LinkRequest {
  std::vector<std::string> rendezvousUrls;
  uint32_t connectTimeoutMs = 0;
};
using SessionLinkFactory = std::function<std::shared_ptr<SessionLink>(
    const LinkRequest& request, std::weak_ptr<SessionLinkEvents> events)>;

class SessionServices {
public:
  virtual ~SessionServices() = default;
  // USB redirection.
  virtual void usbNegotiate(uint16_t hostCaps2) { (void)hostCaps2; }
  virtual void usbEndSession(bool forgetChoices) { (void)forgetChoices; }
  virtual void usbMarkOrgBlocked() {}
  virtual void usbReattachAfterPathRestore() {}
  // Clipboard.
  virtual void clipboardStart(std::function<void(const std::string&)> statusSink) {
    (void)statusSink;
  }
  virtual void clipboardStop() {}
  // One clipboard message of the machine's, as it arrived.
  virtual void clipboardReceive(const QuorvaneClipboardHeader& header,
                                std::span<const uint8_t> chunk) {
    (void)header, (void)chunk;
  }
  virtual void clipboardSetCopyToHostAllowed(bool allowed) { (void)allowed; }
  // Microphone and webcam.
  virtual void webcamStart() {}
  virtual void webcamStop() {}
  virtual void micStart() {}
  virtual void micStop() {}
  // Input: releases held keys, clears modifiers and flushes pending input.
  virtual void inputReleaseAndFlush() {}
  virtual void inputSetTransport(bool attached) { (void)attached; }
  // Whether an input handler exists to take the link.
  virtual bool inputHandlerLive() const { return false; }
  virtual void inputSetHostCursor(HostCursorShape shape) { (void)shape; }
  virtual void inputSetHostTextFocus(bool focus) { (void)focus; }
  // Windows, layout and announcements.
  virtual void presentSession(bool keepWindowed) { (void)keepWindowed; }
  virtual void announceSession(bool deferLayout) { (void)deferLayout; }
  virtual void resendLayout(const std::string& reason) { (void)reason; }
  // The session's frame rate changed: the layout is announced again at the size last requested.
  virtual void announceRefresh(uint16_t rate) { (void)rate; }
  virtual void teardownPerMonitorWindows(bool restoreInput) { (void)restoreInput; }
  virtual bool streamWindowShownWindowed() const { return false; }
  // The stream window is on a screen and not yet full screen, so its drawable will change size.
  virtual bool streamWindowWantsFullScreen() const { return false; }
  virtual bool anyScreenSupportsEdr() const { return false; }
  // The HUD sampler.
  virtual void hudReset() {}
  virtual void hudPush() {}
  virtual void setHudOff() {}
  // Host notices handed on.
  virtual void applyHostSavedSettings(uint16_t colourFlags, uint8_t mode, uint8_t quality,
                                      uint16_t refresh) {
    (void)colourFlags, (void)mode, (void)quality, (void)refresh;
  }
  virtual void hostHdrSwitched(bool on) { (void)on; }
  virtual void hostAudioDefaultsChanged(uint16_t mask) { (void)mask; }
  virtual void joinCommand(uint16_t command, uint16_t seconds, uint16_t requestId) {
    (void)command, (void)seconds, (void)requestId;
  }
  virtual std::string keyboardDiagnosticsLine() { return {}; }
  // The keyboard layout source's input-source identifier (e.g. "xkb.us.intl"); empty: unknown.
  virtual std::string keyboardLayoutSourceId() const { return {}; }
  // The first-run walkthrough: opens the in-stream settings panel unless the user has seen it or
  // the panel is showing. Asked at most once per run.
  virtual void considerWalkthrough() {}
  // FORCE_DISCONNECT 0: the application's terminate handling applies.
  virtual void requestTerminate() {}
  // Screens and input options.
  // The backing scale of each monitor's screen, in the order the layout numbers them.
  virtual std::vector<double> screenBackingScales() const { return {}; }
  virtual void inputSetPositionalKeys(bool on) { (void)on; }
  virtual void inputSetInvertScroll(bool on) { (void)on; }
  virtual void inputSetHudVisible(bool visible) { (void)visible; }
};

// Hands every hook on to `inner` (none: the do-nothing answers). The neighbours that answer some
// hooks themselves derive from it and override only those, so a hook added to the services
// reaches the inner ones through every layer instead of stopping at a forgotten forwarder.
class ForwardingSessionServices : public SessionServices {
public:
  explicit ForwardingSessionServices(SessionServices* inner = nullptr) { setInner(inner); }
  ForwardingSessionServices(const ForwardingSessionServices&) = delete;
  ForwardingSessionServices& operator=(const ForwardingSessionServices&) = delete;

  void usbNegotiate(uint16_t hostCaps2) override { inner_->usbNegotiate(hostCaps2); }
  void usbEndSession(bool forgetChoices) override { inner_->usbEndSession(forgetChoices); }
  void usbMarkOrgBlocked() override { inner_->usbMarkOrgBlocked(); }
  void usbReattachAfterPathRestore() override { inner_->usbReattachAfterPathRestore(); }
  void clipboardStart(std::function<void(const std::string&)> statusSink) override {
    inner_->clipboardStart(std::move(statusSink));
  }
  void clipboardStop() override { inner_->clipboardStop(); }
  void clipboardReceive(const QuorvaneClipboardHeader& header,
                        std::span<const uint8_t> chunk) override {
    inner_->clipboardReceive(header, chunk);
  }
  void clipboardSetCopyToHostAllowed(bool allowed) override {
    inner_->clipboardSetCopyToHostAllowed(allowed);
  }
  void webcamStart() override { inner_->webcamStart(); }
  void webcamStop() override { inner_->webcamStop(); }
  void micStart() override { inner_->micStart(); }
  void micStop() override { inner_->micStop(); }
  void inputReleaseAndFlush() override { inner_->inputReleaseAndFlush(); }
  void inputSetTransport(bool attached) override { inner_->inputSetTransport(attached); }
  bool inputHandlerLive() const override { return inner_->inputHandlerLive(); }
  void inputSetHostCursor(HostCursorShape shape) override { inner_->inputSetHostCursor(shape); }
  void inputSetHostTextFocus(bool focus) override { inner_->inputSetHostTextFocus(focus); }
  void presentSession(bool keepWindowed) override { inner_->presentSession(keepWindowed); }
  void announceSession(bool deferLayout) override { inner_->announceSession(deferLayout); }
  void resendLayout(const std::string& reason) override { inner_->resendLayout(reason); }
  void announceRefresh(uint16_t rate) override { inner_->announceRefresh(rate); }
  void teardownPerMonitorWindows(bool restoreInput) override {
    inner_->teardownPerMonitorWindows(restoreInput);
  }
  bool streamWindowShownWindowed() const override { return inner_->streamWindowShownWindowed(); }
  bool streamWindowWantsFullScreen() const override {
    return inner_->streamWindowWantsFullScreen();
  }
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
  std::string keyboardLayoutSourceId() const override { return inner_->keyboardLayoutSourceId(); }
  void considerWalkthrough() override { inner_->considerWalkthrough(); }
  void requestTerminate() override { inner_->requestTerminate(); }
  std::vector<double> screenBackingScales() const override { return inner_->screenBackingScales(); }
  void inputSetPositionalKeys(bool on) override { inner_->inputSetPositionalKeys(on); }
  void inputSetInvertScroll(bool on) override { inner_->inputSetInvertScroll(on); }
  void inputSetHudVisible(bool visible) override { inner_->inputSetHudVisible(visible); }

protected:
  SessionServices& inner() const { return *inner_; }
  void setInner(SessionServices* inner) { inner_ = inner ? inner : &none_; }

private:
  SessionServices none_;
  SessionServices* inner_ = &none_;
};

} // namespace Quorvane::Stream
