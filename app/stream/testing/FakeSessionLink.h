#pragma once
// A scripted link and recording neighbours for the session controller's tests.

#include "app/stream/link/SessionSeams.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace Quorvane::Stream::Testing {

class FakeSessionLink final : public SessionLink {
public:
  explicit FakeSessionLink(LinkRequest request) : request(std::move(request)) {}
  void prewarm() override { prewarmed = true; }
  void connect(const std::string& machine, const std::string& token_,
               const std::string& trace) override {
    machineUuid = machine;
    token = token_;
    traceId = trace;
  }
  uint64_t recvBytesTotal() const override { return recvBytes; }
  std::optional<uint32_t> pathRttMs() const override { return rtt; }
  std::string relayName() const override { return relay; }
  std::string endpointName() const override { return endpoint; }
  SendResult send(std::span<const uint8_t> message) override {
    if (closed)
      return SendResult::notEstablished;
    sent.emplace_back(message.begin(), message.end());
    return SendResult::queued;
  }
  SendResult sendFrameAck(uint32_t, uint32_t) override { return SendResult::queued; }
  void sendMonitorLayout(const std::vector<QuorvaneMonitorDesc>&) override {}
  std::string transportDescription() const override { return "fake"; }
  // The controller stops delivery on the main thread and closes on its link closer.
  void stopDelivery() override { closed = true; }
  void close() override {
    closed = true;
    if (closing)
      closing();
    transportClosed = true;
  }

  // The commands sent so far, decoded from the framed messages.
  std::vector<QuorvaneCommand> commands() const {
    std::vector<QuorvaneCommand> out;
    for (const auto& message : sent) {
      auto view = ReadStreamMessage(message);
      if (view.ok() && view->header.TypeByte() == static_cast<uint8_t>(StreamMessageType::command))
        if (auto c = QuorvaneCommand::Read(view->body); c.ok())
          out.push_back(c.value());
    }
    return out;
  }

  LinkRequest request;
  std::string relay, endpoint;
  bool prewarmed = false;
  std::atomic<bool> closed{false};          // nothing is delivered any more
  std::atomic<bool> transportClosed{false}; // close() has returned
  std::function<void()> closing;            // runs inside close(), on the closer's thread
  std::string machineUuid, token, traceId;
  uint64_t recvBytes = 0;
  std::optional<uint32_t> rtt;
  std::vector<std::vector<uint8_t>> sent;
};

// Every role of the controller's neighbours, recording what it is told and answering what a
// test sets.
class RecordingServices final : public SessionUsb,
                                public SessionClipboard,
                                public SessionInput,
                                public SessionWindows,
                                public SessionHud,
                                public SessionApp {
public:
  // Answers every role of an environment (the controller's, or one of its kind).
  template <class Environment> void AnswerEvery(Environment& env) {
    env.usb = this;
    env.clipboard = this;
    env.input = this;
    env.windows = this;
    env.hudViews = this;
    env.app = this;
  }

  // SessionUsb.
  void usbNegotiate(uint16_t caps2) override {
    calls.push_back("usb.negotiate " + std::to_string(caps2));
  }
  void usbEndSession(bool forget) override {
    calls.push_back(std::string("usb.end ") + (forget ? "forget" : "keep"));
  }
  void usbMarkOrgBlocked() override { calls.push_back("usb.orgBlocked"); }
  void usbReattachAfterPathRestore() override { calls.push_back("usb.reattach"); }
  // SessionClipboard.
  void clipboardStart(std::function<void(const std::string&)>) override {
    calls.push_back("clipboard.start");
  }
  void clipboardStop() override { calls.push_back("clipboard.stop"); }
  void clipboardReceive(const QuorvaneClipboardHeader&, std::span<const uint8_t>) override {
    calls.push_back("clipboard.receive");
  }
  void clipboardSetCopyToHostAllowed(bool allowed) override {
    calls.push_back(std::string("clipboard.copyToHost ") + (allowed ? "1" : "0"));
  }
  // SessionInput.
  void inputReleaseAndFlush() override { calls.push_back("input.release"); }
  void inputSetTransport(bool attached) override {
    calls.push_back(std::string("input.transport ") + (attached ? "1" : "0"));
  }
  bool inputHandlerLive() const override { return inputLive; }
  void inputSetHostCursor(HostCursorShape shape) override {
    calls.push_back("input.cursor " + std::to_string(static_cast<int>(shape)));
  }
  void inputSetHostTextFocus(bool focus) override {
    calls.push_back(std::string("input.textFocus ") + (focus ? "1" : "0"));
  }
  void inputSetPositionalKeys(bool on) override {
    calls.push_back(std::string("input.positional ") + (on ? "1" : "0"));
  }
  void inputSetInvertScroll(bool on) override {
    calls.push_back(std::string("input.invertScroll ") + (on ? "1" : "0"));
  }
  void inputSetHudVisible(bool visible) override {
    calls.push_back(std::string("input.hud ") + (visible ? "1" : "0"));
  }
  std::string keyboardDiagnosticsLine() override { return diagnosticsLine; }
  std::string keyboardLayoutSourceId() const override { return layoutSourceId; }
  // SessionWindows.
  void presentSession(bool keepWindowed) override {
    calls.push_back(std::string("present ") + (keepWindowed ? "windowed" : "normal"));
  }
  void announceSession(bool deferLayout) override {
    calls.push_back(std::string("announce ") + (deferLayout ? "defer" : "now"));
  }
  void resendLayout(const std::string& reason) override { calls.push_back("layout " + reason); }
  void announceRefresh(uint16_t rate) override {
    calls.push_back("refresh " + std::to_string(rate));
  }
  void teardownPerMonitorWindows(bool restoreInput) override {
    calls.push_back(std::string("windows.teardown ") + (restoreInput ? "restore" : "keep"));
  }
  bool streamWindowShownWindowed() const override { return shownWindowed; }
  bool streamWindowWantsFullScreen() const override { return wantsFullScreen; }
  bool anyScreenSupportsEdr() const override { return edr; }
  std::vector<double> screenBackingScales() const override { return scales; }
  // SessionHud.
  void hudReset() override { calls.push_back("hud.reset"); }
  void hudPush() override { ++hudPushes; }
  void setHudOff() override { calls.push_back("hud.off"); }
  // SessionApp.
  void considerWalkthrough() override { calls.push_back("walkthrough"); }
  void requestTerminate() override { calls.push_back("terminate"); }

  bool has(const std::string& call) const {
    for (const auto& c : calls)
      if (c == call)
        return true;
    return false;
  }
  std::vector<std::string> calls;
  int hudPushes = 0; // once a second: counted apart, so that the calls stay readable
  bool inputLive = true;
  std::string layoutSourceId, diagnosticsLine;
  std::vector<double> scales;
  bool shownWindowed = false;
  bool wantsFullScreen = false;
  bool edr = false;
};

} // namespace Quorvane::Stream::Testing
