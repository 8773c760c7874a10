#pragma once
// What the session controller reaches beyond the link: the link itself behind SessionLink (the
// broker client in the app, a scripted link in tests), and the neighbours it drives, one
// interface a role (USB, clipboard, input, windows and layout, the application).
//
// Threads: main thread only, except SessionLink::send, which may be called from any thread.

#include "app/stream/link/LinkDelegates.h"
#include "app/stream/link/LinkInputSender.h"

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
class SessionLinkEvents : public LinkControlDelegate {
public:
  virtual void LinkEstablished(SessionLink& link, const std::string& pathName) = 0;
  virtual void LinkConnectFailed(SessionLink& link, const std::string& code,
                                 const std::string& message) = 0;
  virtual void LinkPathRestored(SessionLink& link) = 0;
  // The session moved to its standby connection, losing what was in flight on the old one.
  virtual void LinkFailedOver(SessionLink& link) = 0;
  // The session's path is now pathName (failover, renewal, direct-path upgrade or fallback).
  virtual void LinkPathMoved(SessionLink& link, const std::string& pathName) = 0;
  virtual void LinkFoundClosed(SessionLink& link) = 0;
};

class SessionLink : public StreamTransport {
public:
  virtual void Prewarm() = 0;
  virtual void Connect(const std::string& machineUuid, const std::string& token,
                       const std::string& traceId) = 0;
  // Every byte received on the session's stream so far (under the link's receive lock).
  virtual uint64_t RecvBytesTotal() const = 0;
  // The transport's path round-trip time; none when unknown.
  virtual std::optional<uint32_t> PathRttMs() const = 0;
  virtual std::string RelayName() const = 0;
  virtual std::string EndpointName() const = 0;
  // The capability word this client advertised in its hello (0 before a connect), which USB
  // sharing reads at the negotiation.
  virtual uint16_t AdvertisedCaps2() const = 0;
  // Lets what is queued leave at once (before a close); nothing for a scripted link.
  virtual void Wake() {}
  // At once, from any thread: nothing the link receives or learns of its connect reaches the
  // controller any more. close() must still follow; it may block (the transport spends up to a
  // second a session delivering what was queued), so the controller leaves it to its closer.
  virtual void StopDelivery() = 0;
};

struct LinkRequest {
  std::vector<std::string> rendezvousUrls;
  uint32_t connectTimeoutMs = 0;
  // Where the link hands its pictures and sound, held weakly: straight to the media side, never
  // through the controller. None: dropped.
  std::weak_ptr<VideoFrameSink> video;
  std::weak_ptr<AudioPacketSink> audio;
  // Where it hands the machine's USB messages (USB sharing's), held weakly as well. None: dropped.
  std::weak_ptr<UsbMessageSink> usb;
  // Where it hands the machine's clipboard messages (the clipboard sync's), held weakly. None:
  // dropped.
  std::weak_ptr<ClipboardMessageSink> clipboard;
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
  virtual void UsbNegotiate(uint16_t hostCaps2) = 0;
  virtual void UsbEndSession(bool forgetChoices) = 0;
  virtual void UsbMarkOrgBlocked() = 0;
  virtual void UsbReattachAfterPathRestore() = 0;
  // Where each new link hands the machine's USB messages (it holds the sink weakly); none while
  // USB sharing is off.
  virtual std::weak_ptr<UsbMessageSink> UsbMessages() = 0;
};

// The clipboard kept in step with the machine's while a session runs.
class SessionClipboard {
public:
  virtual ~SessionClipboard() = default;
  virtual void ClipboardStart(std::function<void(const std::string&)> statusSink) = 0;
  virtual void ClipboardStop() = 0;
  // Where each new link hands the machine's clipboard messages (it holds the sink weakly); none
  // once the clipboard sync is gone.
  virtual std::weak_ptr<ClipboardMessageSink> ClipboardMessages() = 0;
  virtual void ClipboardSetCopyToHostAllowed(bool allowed) = 0;
};

// The input handler and its keyboard (none until the stream view made them: each hook then does
// nothing and the questions answer "none").
class SessionInput {
public:
  virtual ~SessionInput() = default;
  // Releases held keys, clears modifiers and flushes pending input.
  virtual void InputReleaseAndFlush() = 0;
  // The session's link as it became (or stopped being) the session's, one turn after the change:
  // input goes to `link` while it lives, and to nothing once it has expired (the controller lets
  // go of it as the link ends) or when it is empty.
  virtual void InputAttachLink(std::weak_ptr<LinkInputSender> link) = 0;
  // Whether an input handler exists to take the link.
  virtual bool InputHandlerLive() const = 0;
  virtual void InputSetHostCursor(HostCursorShape shape) = 0;
  // A text field has the keyboard focus on the machine (HOST_TEXT_FOCUS).
  virtual void InputSetHostTextFocus(bool focus) = 0;
  virtual void InputSetPositionalKeys(bool on) = 0;
  virtual void InputSetInvertScroll(bool on) = 0;
  virtual void InputSetHudVisible(bool visible) = 0;
  // The keyboard's diagnostics line; empty: nothing to describe.
  virtual std::string KeyboardDiagnosticsLine() = 0;
  // The keyboard layout source's input-source identifier (e.g. "xkb.us.intl"); empty: unknown.
  virtual std::string KeyboardLayoutSourceId() const = 0;
};

// The stream windows, the layout they announce and the screens they are on.
class SessionWindows {
public:
  virtual ~SessionWindows() = default;
  virtual void PresentSession(bool keepWindowed) = 0;
  virtual void AnnounceSession(bool deferLayout) = 0;
  virtual void ResendLayout(const std::string& reason) = 0;
  // The session's frame rate changed: the layout is announced again at the size last requested.
  virtual void AnnounceRefresh(uint16_t rate) = 0;
  virtual void TeardownPerMonitorWindows(bool restoreInput) = 0;
  virtual bool StreamWindowShownWindowed() const = 0;
  // The stream window is on a screen and not yet full screen, so its drawable will change size.
  virtual bool StreamWindowWantsFullScreen() const = 0;
  virtual bool AnyScreenSupportsEdr() const = 0;
  // The backing scale of each monitor's screen, in the order the layout numbers them.
  virtual std::vector<double> ScreenBackingScales() const = 0;
};

// The application around the session.
class SessionApp {
public:
  virtual ~SessionApp() = default;
  // The first-run walkthrough: opens the in-stream settings panel unless the user has seen it or
  // the panel is showing. Asked at most once per run.
  virtual void ConsiderWalkthrough() = 0;
  // FORCE_DISCONNECT 0: the application's terminate handling applies.
  virtual void RequestTerminate() = 0;
};

} // namespace Quorvane::Stream
