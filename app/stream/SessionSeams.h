#pragma once
// What the session controller reaches beyond the link: the link itself behind SessionLink (the
// broker client in the app, a scripted link in tests), and the neighbours it drives (USB,
// clipboard, microphone and webcam, windows and layout, input, the HUD sampler, the terminate
// request) behind SessionServices, whose default methods do nothing.
//
// Threads: main thread only, except SessionLink::send, which may be called from any thread.

#include "app/stream/LinkDelegates.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

} // namespace Quorvane::Stream
