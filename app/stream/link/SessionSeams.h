#pragma once
// What the session controller reaches beyond the link: the link itself behind SessionLink (the
// broker client in the app, a scripted link in tests), and the neighbours it drives, one
// interface a role (USB, clipboard, input, windows and layout, the HUD's views, the application).
//
// Threads: main thread only, except SessionLink::send, which may be called from any thread.

#include "app/stream/link/LinkDelegates.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// The neighbours the controller drives, one role each. Every method is pure: the program's part
// that owns a role answers all of it, so a hook left out, or an override deleted, fails to
// compile instead of doing nothing; the controller is handed each role as a required
// collaborator (checked at creation).

// USB redirection's session hooks (USB sharing, which answers "off" itself when its helper is
// not installed).
class SessionUsb {
public:
  virtual ~SessionUsb() = default;
  virtual void usbNegotiate(uint16_t hostCaps2) = 0;
  virtual void usbEndSession(bool forgetChoices) = 0;
  virtual void usbMarkOrgBlocked() = 0;
  virtual void usbReattachAfterPathRestore() = 0;
};

// The clipboard kept in step with the machine's while a session runs.
class SessionClipboard {
public:
  virtual ~SessionClipboard() = default;
  virtual void clipboardStart(std::function<void(const std::string&)> statusSink) = 0;
  virtual void clipboardStop() = 0;
  // One clipboard message of the machine's, as it arrived.
  virtual void clipboardReceive(const QuorvaneClipboardHeader& header,
                                std::span<const uint8_t> chunk) = 0;
  virtual void clipboardSetCopyToHostAllowed(bool allowed) = 0;
};

// The input handler and its keyboard (none until the stream view made them: each hook then does
// nothing and the questions answer "none").
class SessionInput {
public:
  virtual ~SessionInput() = default;
  // Releases held keys, clears modifiers and flushes pending input.
  virtual void inputReleaseAndFlush() = 0;
  virtual void inputSetTransport(bool attached) = 0;
  // Whether an input handler exists to take the link.
  virtual bool inputHandlerLive() const = 0;
  virtual void inputSetHostCursor(HostCursorShape shape) = 0;
  // A text field has the keyboard focus on the machine (HOST_TEXT_FOCUS).
  virtual void inputSetHostTextFocus(bool focus) = 0;
  virtual void inputSetPositionalKeys(bool on) = 0;
  virtual void inputSetInvertScroll(bool on) = 0;
  virtual void inputSetHudVisible(bool visible) = 0;
  // The keyboard's diagnostics line; empty: nothing to describe.
  virtual std::string keyboardDiagnosticsLine() = 0;
  // The keyboard layout source's input-source identifier (e.g. "xkb.us.intl"); empty: unknown.
  virtual std::string keyboardLayoutSourceId() const = 0;
};

// The stream windows, the layout they announce and the screens they are on.
class SessionWindows {
public:
  virtual ~SessionWindows() = default;
  virtual void presentSession(bool keepWindowed) = 0;
  virtual void announceSession(bool deferLayout) = 0;
  virtual void resendLayout(const std::string& reason) = 0;
  // The session's frame rate changed: the layout is announced again at the size last requested.
  virtual void announceRefresh(uint16_t rate) = 0;
  virtual void teardownPerMonitorWindows(bool restoreInput) = 0;
  virtual bool streamWindowShownWindowed() const = 0;
  // The stream window is on a screen and not yet full screen, so its drawable will change size.
  virtual bool streamWindowWantsFullScreen() const = 0;
  virtual bool anyScreenSupportsEdr() const = 0;
  // The backing scale of each monitor's screen, in the order the layout numbers them.
  virtual std::vector<double> screenBackingScales() const = 0;
};

// The heads-up display's views, told when the sampler changed.
class SessionHud {
public:
  virtual ~SessionHud() = default;
  virtual void hudReset() = 0;
  virtual void hudPush() = 0;
  virtual void setHudOff() = 0;
};

// The application around the session.
class SessionApp {
public:
  virtual ~SessionApp() = default;
  // The first-run walkthrough: opens the in-stream settings panel unless the user has seen it or
  // the panel is showing. Asked at most once per run.
  virtual void considerWalkthrough() = 0;
  // FORCE_DISCONNECT 0: the application's terminate handling applies.
  virtual void requestTerminate() = 0;
};

} // namespace Quorvane::Stream
