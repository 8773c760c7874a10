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

class RecordingServices final : public SessionServices {
public:
  void usbNegotiate(uint16_t caps2) override {
    calls.push_back("usb.negotiate " + std::to_string(caps2));
  }
  void usbEndSession(bool forget) override {
    calls.push_back(std::string("usb.end ") + (forget ? "forget" : "keep"));
  }
  void usbMarkOrgBlocked() override { calls.push_back("usb.orgBlocked"); }
  void usbReattachAfterPathRestore() override { calls.push_back("usb.reattach"); }
  void clipboardStart(std::function<void(const std::string&)>) override {
    calls.push_back("clipboard.start");
  }
  void clipboardStop() override { calls.push_back("clipboard.stop"); }
  void clipboardSetCopyToHostAllowed(bool allowed) override {
    calls.push_back(std::string("clipboard.copyToHost ") + (allowed ? "1" : "0"));
  }
  void webcamStart() override { calls.push_back("webcam.start"); }
  void webcamStop() override { calls.push_back("webcam.stop"); }
  void micStart() override { calls.push_back("mic.start"); }
  void micStop() override { calls.push_back("mic.stop"); }
  void inputReleaseAndFlush() override { calls.push_back("input.release"); }
  void inputSetTransport(bool attached) override {
    calls.push_back(std::string("input.transport ") + (attached ? "1" : "0"));
  }
  bool inputHandlerLive() const override { return inputLive; }
  bool inputLive = true;
  std::string layoutSourceId;
  std::string keyboardLayoutSourceId() const override { return layoutSourceId; }
  void presentSession(bool keepWindowed) override {
    calls.push_back(std::string("present ") + (keepWindowed ? "windowed" : "normal"));
  }
  bool streamWindowShownWindowed() const override { return shownWindowed; }
  bool streamWindowWantsFullScreen() const override { return wantsFullScreen; }
  void inputSetHostCursor(HostCursorShape shape) override {
    calls.push_back("input.cursor " + std::to_string(static_cast<int>(shape)));
  }
  void inputSetHostTextFocus(bool focus) override {
    calls.push_back(std::string("input.textFocus ") + (focus ? "1" : "0"));
  }
  void announceSession(bool deferLayout) override {
    calls.push_back(std::string("announce ") + (deferLayout ? "defer" : "now"));
  }
  void resendLayout(const std::string& reason) override { calls.push_back("layout " + reason); }
  void announceRefresh(uint16_t rate) override {
    calls.push_back("refresh " + std::to_string(rate));
  }
  void setHudOff() override { calls.push_back("hud.off"); }
  void hostHdrSwitched(bool on) override {
    calls.push_back(std::string("hdr ") + (on ? "1" : "0"));
  }
  void hostAudioDefaultsChanged(uint16_t mask) override {
    calls.push_back("audioDefaults " + std::to_string(mask));
  }
  void applyHostSavedSettings(uint16_t c, uint8_t m, uint8_t q, uint16_t r) override {
    calls.push_back("saved " + std::to_string(c) + " " + std::to_string(m) + " " +
                    std::to_string(q) + " " + std::to_string(r));
  }
  void joinCommand(uint16_t command, uint16_t s, uint16_t id) override {
    calls.push_back("join " + std::to_string(command) + " " + std::to_string(s) + " " +
                    std::to_string(id));
  }
  void requestTerminate() override { calls.push_back("terminate"); }
  std::vector<double> screenBackingScales() const override { return scales; }
  void inputSetPositionalKeys(bool on) override {
    calls.push_back(std::string("input.positional ") + (on ? "1" : "0"));
  }
  void inputSetInvertScroll(bool on) override {
    calls.push_back(std::string("input.invertScroll ") + (on ? "1" : "0"));
  }
  std::vector<double> scales;
  void considerWalkthrough() override { calls.push_back("walkthrough"); }
  bool has(const std::string& call) const {
    for (const auto& c : calls)
      if (c == call)
        return true;
    return false;
  }
  std::vector<std::string> calls;
  bool shownWindowed = false;
  bool wantsFullScreen = false;
};

} // namespace Quorvane::Stream::Testing
