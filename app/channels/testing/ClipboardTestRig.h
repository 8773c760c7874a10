/*
 * Runs a real clipboard manager without threads, real time or a network. The rig hands the manager
 * pointers to its own fakes, and a test then moves everything by hand: Settle drains work that is
 * ready, and Advance also moves the clock. What the manager sends ends up in the link's `sent`,
 * and FromMachine plays the other side.
 */
#pragma once
// A clipboard manager on fakes: the in-memory pasteboard, a manual main executor and clipboard
// queue on one fake clock, and a link that records what would go to the machine.

#include "app/channels/ClipboardManager.h"
#include "platform/clipboard/testing/FakePasteboard.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"

#include <glib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Quorvane::Channels::Testing {

struct SentClip {
  Stream::QuorvaneClipboardHeader header;
  std::vector<uint8_t> payload;
  std::string Text() const { return std::string(payload.begin(), payload.end()); }
};

class RecordingLink final : public Stream::StreamTransport {
public:
  Stream::SendResult Send(std::span<const uint8_t> message) override {
    // The closed check comes first, so a closed session does not use up `fullFor`. With
    // `acceptAtMost` at 2, two clips are recorded and each later message is refused.
    if (sent.size() >= acceptAtMost)
      return Stream::SendResult::closed;
    if (fullFor > 0) {
      --fullFor;
      return Stream::SendResult::queueFull;
    }
    auto view = Stream::ReadStreamMessage(message);
    if (view.Ok() && view->header.TypeByte() == 15) {
      auto body = Stream::ReadClipboardBody(view->body);
      if (body.Ok())
        sent.push_back({body->header, {body->chunk.begin(), body->chunk.end()}});
    }
    // Runs for a message that was not recorded as a clip too, but not for one refused above.
    if (afterSend)
      afterSend();
    return Stream::SendResult::queued;
  }
  Stream::SendResult SendFrameAck(uint32_t, uint32_t) override {
    return Stream::SendResult::queued;
  }
  void SendMonitorLayout(const std::vector<Stream::QuorvaneMonitorDesc>&) override {}
  std::string TransportDescription() const override { return "recording"; }
  void Close() override {}
  uint64_t ConnectionsReplaced() const override { return replaced; }
  std::vector<SentClip> sent;
  uint64_t replaced = 0;           // failovers and renewals so far
  size_t acceptAtMost = SIZE_MAX;  // later messages find the session closed
  size_t fullFor = 0;              // the next sends find the send queue full
  std::function<void()> afterSend; // after each message the link took
};

// The member order matters: `main` is built on `clock`, and `manager` comes last because it uses
// the others. The environment holds pointers to these members and lambdas that capture `this`, so
// a rig must stay where it was built.
struct ClipboardRig {
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  Platform::ManualSerialQueue queue;
  Platform::FakePasteboard board;
  std::vector<std::string> logs;
  std::vector<std::string> statuses;
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  std::string root;
  std::function<void()> duringPaste; // the machine's side while a paste waits
  std::shared_ptr<ClipboardManager> manager;

  ClipboardRig() {
    char pattern[] = "/tmp/qvclipXXXXXX";
    // mkdtemp replaces the X's in `pattern` itself, which is why it is a writable array; each rig
    // gets a directory of its own.
    root = mkdtemp(pattern);
    ClipboardEnvironment env{.pasteboard = &board,
                             .main = &main,
                             .queue = &queue,
                             .clock = &clock,
                             .log = [this](std::string_view line) { logs.emplace_back(line); },
                             .receiveRoot = root + "/cache/quorvane/clipboard",
                             .pumpMainLoop =
                                 [this] {
                                   // The hook runs before time moves, so a test can deliver the
                                   // machine's answer in the middle of a paste. Each pump then
                                   // adds 50 ms, so that a wait measured on the fake clock can run
                                   // out.
                                   if (duringPaste)
                                     duringPaste();
                                   Advance(50);
                                 },
                             .formatBytes = [](uint64_t n) { return std::to_string(n) + " B"; },
                             .backOff = [this](std::chrono::milliseconds d) { clock.Advance(d); }};
    manager = ClipboardManager::Create(env);
    manager->SetStatusSink([this](const std::string& s) { statuses.push_back(s); });
  }
  ~ClipboardRig() {
    // The manager goes first, while its fakes and its receive directory still exist.
    manager.reset();
    std::error_code ec;
    // The error_code form reports failure without throwing, which matters in a destructor.
    std::filesystem::remove_all(root, ec);
  }
  // Runs both sides until nothing is left to do.
  void Settle() {
    // The sum makes both sides run on each turn; with || the queue would be skipped while main had
    // work. Either side may post to the other, so the loop ends only after a turn in which neither
    // ran anything.
    while (main.RunPending() + queue.RunPending() > 0) {
    }
  }
  void Advance(int ms) {
    // Time moves in steps of at most 10 ms, so 25 becomes 10, 10 and 5. Work falling due on the
    // way runs close to its time, and what it posts is settled before the next step.
    for (int step = 0; step < ms; step += 10) {
      clock.Advance(std::chrono::milliseconds(std::min(10, ms - step)));
      queue.RunDue(clock.MonotonicNow());
      main.RunDue();
      Settle();
    }
  }
  void StartWithPolicy(bool toHost = true, bool fromHost = true) {
    manager->Start(link);
    manager->SetSessionPolicy(toHost, fromHost);
    Settle();
  }
  void FromMachine(uint8_t format, uint8_t flags, uint16_t seq, std::vector<uint8_t> data,
                   uint32_t offset = 0, uint32_t total = 0) {
    Stream::QuorvaneClipboardHeader h;
    h.format = format;
    h.flags = flags;
    h.sequence = seq;
    h.totalSize = total;
    h.chunkOffset = offset;
    h.chunkSize = static_cast<uint32_t>(data.size());
    manager->Receive(h, data);
  }
  bool Logged(const std::string& part) const {
    // A part of a line is enough to match.
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos)
        return true;
    return false;
  }
  std::string WriteFile(const std::string& name, size_t size) {
    std::string path = root + "/" + name;
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>(i * 7 + name.size());
    g_file_set_contents(path.c_str(), content.data(), static_cast<gssize>(size), nullptr);
    return path;
  }
};

} // namespace Quorvane::Channels::Testing
