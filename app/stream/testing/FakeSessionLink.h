/*
 * Lets a test run the controller without a network or a desktop. The link keeps the messages it
 * accepts and answers queries from public fields the test sets; the services object plays five
 * neighbour roles at once and writes what it is told as lines of text in one list. A test sets the
 * answers, drives the controller, then looks at the sent commands, the recorded calls and the
 * closing flags.
 */
#pragma once
// A scripted link and recording neighbours for the session controller's tests.

#include "app/stream/link/SessionSeams.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Stream::Testing {

// closed, transportClosed and sendsAfterStop are atomic because closing happens on another thread
// than the controller's. The other fields, sent among them, have no lock, so a test must not touch
// them while another thread may be using them.
class FakeSessionLink final : public SessionLink {
public:
  explicit FakeSessionLink(LinkRequest request) : request(std::move(request)) {}
  void Prewarm() override { prewarmed = true; }
  // Records its arguments and changes nothing else: Send accepts messages from construction on,
  // whether or not Connect was called.
  void Connect(const std::string& machine, const std::string& token_,
               const std::string& trace) override {
    machineUuid = machine;
    token = token_;
    traceId = trace;
  }
  uint64_t RecvBytesTotal() const override { return recvBytes; }
  std::optional<uint32_t> PathRttMs() const override { return rtt; }
  uint64_t PeerCandidatesDropped() const override { return candidatesDropped; }
  uint16_t AdvertisedCaps2() const override { return caps2; }
  std::string RelayName() const override { return relay; }
  std::string EndpointName() const override { return endpoint; }
  // The closed check comes first, so a late send is counted in sendsAfterStop whatever sendAnswer
  // says. A refusal set through sendAnswer is neither counted nor stored, so sent holds exactly
  // the messages answered with queued.
  SendResult Send(std::span<const uint8_t> message) override {
    if (closed) {
      ++sendsAfterStop;
      return SendResult::notEstablished;
    }
    if (sendAnswer != SendResult::queued)
      return sendAnswer;
    // Copies the bytes, since the span is just a view of the caller's memory.
    sent.emplace_back(message.begin(), message.end());
    return SendResult::queued;
  }
  // Answers queued even after closing and leaves no trace in sent or sendsAfterStop, so
  // acknowledgements can't be checked through this link.
  SendResult SendFrameAck(uint32_t, uint32_t) override { return SendResult::queued; }
  void SendMonitorLayout(const std::vector<QuorvaneMonitorDesc>&) override {}
  std::string TransportDescription() const override { return "fake"; }
  // The controller stops delivery on the main thread and closes on its link closer.
  void StopDelivery() override { closed = true; }
  // The order lets a test look between the two flags: while closing runs, closed is already true
  // and transportClosed still false. A hook that blocks therefore holds the link half closed, and
  // sends made meanwhile land in sendsAfterStop.
  void Close() override {
    closed = true;
    if (closing)
      closing();
    transportClosed = true;
  }

  // The commands sent so far, decoded from the framed messages.
  std::vector<QuorvaneCommand> Commands() const {
    std::vector<QuorvaneCommand> out;
    // Keeps the order of sending. Messages that can't be read, are of another type or hold an
    // unreadable command are passed over, so the result can be shorter than sent.
    for (const auto& message : sent) {
      auto view = ReadStreamMessage(message);
      if (view.Ok() && view->header.TypeByte() == static_cast<uint8_t>(StreamMessageType::command))
        if (auto c = QuorvaneCommand::Read(view->body); c.Ok())
          out.push_back(c.Value());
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
  uint64_t candidatesDropped = 0;
  uint16_t caps2 = 0;
  SendResult sendAnswer = SendResult::queued; // what an open link answers a send
  std::vector<std::vector<uint8_t>> sent;
  std::atomic<size_t> sendsAfterStop{0}; // sends that reached the link after its delivery stopped
};

// Every role of the controller's neighbours, recording what it is told and answering what a
// test sets.
class RecordingServices final : public SessionUsb,
                                public SessionClipboard,
                                public SessionInput,
                                public SessionWindows,
                                public SessionApp {
public:
  // Answers every role of an environment (the controller's, or one of its kind).
  template <class Environment> void AnswerEvery(Environment& env) {
    // Stores plain pointers to this object, which must therefore outlive the use of the
    // environment. It is a template so that any type whose neighbours has these five fields will
    // do.
    env.neighbours.usb = this;
    env.neighbours.clipboard = this;
    env.neighbours.input = this;
    env.neighbours.windows = this;
    env.neighbours.app = this;
  }

  // SessionUsb.
  void UsbNegotiate(uint16_t caps2) override {
    // Numbers are written in decimal: caps2 of 0x0010 is recorded as "usb.negotiate 16".
    calls.push_back("usb.negotiate " + std::to_string(caps2));
  }
  void UsbEndSession(bool forget) override {
    calls.push_back(std::string("usb.end ") + (forget ? "forget" : "keep"));
  }
  void UsbMarkOrgBlocked() override { calls.push_back("usb.orgBlocked"); }
  void UsbReattachAfterPathRestore() override { calls.push_back("usb.reattach"); }
  // An unset usbMessages gives an empty weak pointer, whose lock() is null. The test's shared
  // pointer decides how long the sink lives.
  std::weak_ptr<UsbMessageSink> UsbMessages() override { return usbMessages; }
  // SessionClipboard.
  void ClipboardStart(std::function<void(const std::string&)>) override {
    // The callback is dropped, so a test can see that the clipboard was started but can't send
    // text back through it.
    calls.push_back("clipboard.start");
  }
  void ClipboardStop() override { calls.push_back("clipboard.stop"); }
  std::weak_ptr<ClipboardMessageSink> ClipboardMessages() override { return clipboardMessages; }
  void ClipboardSetCopyToHostAllowed(bool allowed) override {
    calls.push_back(std::string("clipboard.copyToHost ") + (allowed ? "1" : "0"));
  }
  // SessionInput.
  void InputReleaseAndFlush() override { calls.push_back("input.release"); }
  void InputAttachLink(std::weak_ptr<LinkInputSender> link) override {
    // Has to come before the move below, which empties link and would make this record "0" for a
    // live sender.
    calls.push_back(std::string("input.transport ") + (link.expired() ? "0" : "1"));
    inputLink = std::move(link);
  }
  // Queries such as this one add nothing to calls, so how often the controller asks doesn't
  // disturb the recorded order.
  bool InputHandlerLive() const override { return inputLive; }
  void InputSetHostCursor(HostCursorShape shape) override {
    calls.push_back("input.cursor " + std::to_string(static_cast<int>(shape)));
  }
  void InputSetHostTextFocus(bool focus) override {
    calls.push_back(std::string("input.textFocus ") + (focus ? "1" : "0"));
  }
  void InputSetPositionalKeys(bool on) override {
    calls.push_back(std::string("input.positional ") + (on ? "1" : "0"));
  }
  void InputSetInvertScroll(bool on) override {
    calls.push_back(std::string("input.invertScroll ") + (on ? "1" : "0"));
  }
  void InputSetHudVisible(bool visible) override {
    calls.push_back(std::string("input.hud ") + (visible ? "1" : "0"));
  }
  std::string KeyboardDiagnosticsLine() override { return diagnosticsLine; }
  std::string KeyboardLayoutSourceId() const override { return layoutSourceId; }
  // SessionWindows.
  void PresentSession(bool keepWindowed) override {
    calls.push_back(std::string("present ") + (keepWindowed ? "windowed" : "normal"));
  }
  void AnnounceSession(bool deferLayout) override {
    calls.push_back(std::string("announce ") + (deferLayout ? "defer" : "now"));
  }
  // The reason is part of the recorded line, so a test has to match its exact wording.
  void ResendLayout(const std::string& reason) override { calls.push_back("layout " + reason); }
  void AnnounceRefresh(uint16_t rate) override {
    calls.push_back("refresh " + std::to_string(rate));
  }
  void TeardownPerMonitorWindows(bool restoreInput) override {
    calls.push_back(std::string("windows.teardown ") + (restoreInput ? "restore" : "keep"));
  }
  bool StreamWindowShownWindowed() const override { return shownWindowed; }
  bool StreamWindowWantsFullScreen() const override { return wantsFullScreen; }
  bool AnyScreenSupportsEdr() const override { return edr; }
  std::vector<double> ScreenBackingScales() const override { return scales; }
  // SessionApp.
  void ConsiderWalkthrough() override { calls.push_back("walkthrough"); }
  void RequestTerminate() override { calls.push_back("terminate"); }

  // Compares whole lines: after AnnounceRefresh(60), Has("refresh 60") is true and Has("refresh")
  // is false. It tells neither how often a call came nor when.
  bool Has(const std::string& call) const {
    for (const auto& c : calls)
      if (c == call)
        return true;
    return false;
  }
  // One list for all five roles, in order of arrival with repeats kept, so positions show the
  // order of calls between different neighbours. Nothing here clears it; a test that wants a fresh
  // start does so itself.
  std::vector<std::string> calls;
  bool inputLive = true;
  // The input sender the controller last handed over.
  std::weak_ptr<LinkInputSender> inputLink;
  std::string layoutSourceId, diagnosticsLine;
  // Empty unless a test fills it, which the controller sees as no screen scales at all.
  std::vector<double> scales;
  bool shownWindowed = false;
  bool wantsFullScreen = false;
  bool edr = false;
  std::shared_ptr<UsbMessageSink> usbMessages; // what UsbMessages() answers; none: USB is off
  std::shared_ptr<ClipboardMessageSink> clipboardMessages; // what ClipboardMessages() answers
};

} // namespace Quorvane::Stream::Testing
