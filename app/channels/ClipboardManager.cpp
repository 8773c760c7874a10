/*
 * Moves clipboard contents between the desktop and a remote machine, with two threads handing work
 * to each other. Going out, a poll on the clipboard queue notices a new change count, the main
 * thread reads the contents, and the queue sends them. Coming in, messages are sorted by format
 * and flags: copied data and file offers may be held until the session policy is known, then data
 * is written on the main thread while file work goes to the queue. Change counts recorded after
 * the manager's own writes stop a copy from bouncing back. Start must run before polling begins,
 * and Stop ends it by moving the poll generation on.
 */
#include "app/channels/ClipboardManager.h"

#include "app/channels/ClipboardReceive.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace Quorvane::Channels {

using Stream::QuorvaneClipboardHeader;

// Filled in order of preference by ReadSnapshot: a non-empty file list leaves the other two unset,
// and text is read only when there is no PNG. The file list can be present but empty, so readers
// test both.
struct ClipboardManager::Snapshot {
  std::optional<std::vector<std::string>> files;
  std::optional<std::vector<uint8_t>> png;
  std::optional<std::string> text;
};

// The envelope's length counts the clipboard header and the payload but not the envelope itself:
// with the 16-byte header, a 100-byte payload gives 116. The payload must follow directly and have
// exactly `payloadSize` bytes, since the length is written before it.
void AppendClipboardHead(const QuorvaneClipboardHeader& header, size_t payloadSize,
                         std::vector<uint8_t>& out) {
  Stream::StreamMessageHeader envelope;
  envelope.type = static_cast<uint32_t>(Stream::StreamMessageType::clipboard);
  envelope.length = static_cast<uint32_t>(QuorvaneClipboardHeader::kSize + payloadSize);
  envelope.timestamp = Stream::HostClockTicks();
  envelope.AppendTo(out);
  header.AppendTo(out);
}

std::vector<uint8_t> MakeClipboardMessage(const QuorvaneClipboardHeader& header,
                                          std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  // Room for the head and payload together, so the appends below do not reallocate.
  out.reserve(kClipboardHeadBytes + payload.size());
  AppendClipboardHead(header, payload.size(), out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string DesktopByteCount(uint64_t bytes) {
  gchar* text = g_format_size(bytes);
  std::string out = text;
  // g_format_size returns a string the caller owns; it is freed only after the copy into `out`.
  g_free(text);
  return out;
}

void SleepingBackOff(std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
}

// The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr is
// required: weak_from_this in the methods below yields an empty pointer without it, and posted
// work would then do nothing.
std::shared_ptr<ClipboardManager> ClipboardManager::Create(ClipboardEnvironment env) {
  return std::shared_ptr<ClipboardManager>(new ClipboardManager(std::move(env)));
}

ClipboardManager::ClipboardManager(ClipboardEnvironment env) : env_(std::move(env)) {
  // What is already on the clipboard counts as seen, so it is not taken for a new copy.
  lastChangeCount_ = env_.pasteboard->ChangeCount();
}

// Defined here rather than in the header because destroying the unique_ptr to IncomingOffer needs
// the complete type.
ClipboardManager::~ClipboardManager() = default;

void ClipboardManager::Log(const std::string& line) const {
  env_.log(line);
}

std::string ClipboardManager::BytesText(uint64_t bytes) const {
  return env_.formatBytes(bytes);
}

void ClipboardManager::SetStatusSink(std::function<void(const std::string&)> sink) {
  Platform::MutexLock lock(stateMutex_);
  statusSink_ = std::move(sink);
}

void ClipboardManager::Start(std::weak_ptr<Stream::StreamTransport> transport) {
  auto link = transport.lock();
  Log(std::string("[Clipboard] sync started, transport=") + (link ? "BrokerClient" : "none"));
  mainTransport_ = transport;
  // Both directions start as allowed but with the policy unknown. The permission therefore takes
  // effect only if no policy arrives within kPolicyWait.
  copyFromHostAllowed_ = true;
  toldCopyFromBlocked_ = false;
  fromPolicyKnown_ = false;
  mainStartedAt_ = env_.clock->MonotonicNow();
  // A copy still held from an earlier session must not be released into this one, nor may its
  // timer end the new session's wait.
  DropHeldFromHost();
  {
    Platform::MutexLock lock(stateMutex_);
    transport_ = transport;
    copyToHostAllowed_ = true;
    policyKnown_ = false;
    startedAt_ = env_.clock->MonotonicNow();
  }
  // Anything copied before the session started is marked as seen and stays local; only a later
  // change is sent.
  int64_t count = env_.pasteboard->ChangeCount();
  lastChangeCount_ = count;
  lastAppliedChangeCount_ = count;
  // A new generation ends a poll an earlier start left running. An offer made to an earlier
  // session's machine is withdrawn: no later machine may fetch those files.
  uint64_t generation = ++pollGeneration_;
  std::weak_ptr<ClipboardManager> weak = weak_from_this();
  // These fields belong to the clipboard queue, so they are reset there. The reset is queued
  // before the first poll is scheduled.
  env_.queue->Post([weak] {
    if (auto self = weak.lock()) {
      self->offeredPaths_.clear();
      self->toldCopyBlocked_ = false;
      Platform::MutexLock lock(self->recvMutex_);
      self->WithdrawPendingOffer("a new session started");
    }
  });
  SchedulePoll(generation);
}

void ClipboardManager::Stop() {
  // A poll already scheduled carries the old number, so it returns without scheduling another.
  ++pollGeneration_;
  mainTransport_.reset();
  DropHeldFromHost();
  {
    Platform::MutexLock lock(stateMutex_);
    transport_.reset();
  }
  std::weak_ptr<ClipboardManager> weak = weak_from_this();
  env_.queue->Post([weak] {
    auto self = weak.lock();
    if (!self)
      return;
    self->offeredPaths_.clear();
    Platform::MutexLock lock(self->recvMutex_);
    // Only a fetch that has begun and is neither complete nor failed is abandoned; a finished one
    // is left alone here.
    if (self->recv_ && self->recv_->fetchStarted && !self->recv_->complete && !self->recv_->failed)
      self->AbandonReceive("session ended");
    // Only the machine that offered the files can send them: a later paste gets nothing at
    // once, rather than a long wait or another machine's files.
    self->WithdrawPendingOffer("session ended");
  });
}

void ClipboardManager::SetSessionPolicy(bool copyToHost, bool copyFromHost) {
  // Set before the held copy is released below, because dispatching that copy consults it.
  copyFromHostAllowed_ = copyFromHost;
  {
    Platform::MutexLock lock(stateMutex_);
    copyToHostAllowed_ = copyToHost;
    policyKnown_ = true;
  }
  ReleaseHeldFromHost();
}

void ClipboardManager::DropHeldFromHost() {
  heldFromHost_.reset();
  heldTimer_.Cancel();
}

void ClipboardManager::ReleaseHeldFromHost() {
  fromPolicyKnown_ = true;
  heldTimer_.Cancel();
  if (!heldFromHost_)
    return;
  // Moved out and cleared before dispatch, so the held copy is delivered once.
  HeldFromHost held = std::move(*heldFromHost_);
  heldFromHost_.reset();
  DispatchFromHost(held.header, std::move(held.bytes));
}

// Settles the policy for outgoing copies only. An incoming copy that is being held keeps waiting
// for SetSessionPolicy or the timer.
void ClipboardManager::SetCopyToHostAllowed(bool allowed) {
  Platform::MutexLock lock(stateMutex_);
  copyToHostAllowed_ = allowed;
  policyKnown_ = true;
}

void ClipboardManager::SchedulePoll(uint64_t generation) {
  std::weak_ptr<ClipboardManager> weak = weak_from_this();
  env_.queue->PostAfter(kPollInterval, [weak, generation] {
    if (auto self = weak.lock())
      self->Poll(generation);
  });
}

void ClipboardManager::Poll(uint64_t generation) {
  if (generation != pollGeneration_.load())
    return; // stopped, or replaced by a later start
  // The next poll is scheduled before any of the early returns below, so an unchanged clipboard, a
  // missing link or a pending policy does not end the polling.
  SchedulePoll(generation);
  // Runs ahead of the change check, since a fetch may need restarting while the local clipboard
  // stays the same.
  RefetchAfterReplacement();
  int64_t count = env_.pasteboard->ChangeCount();
  // The second comparison recognises the manager's own write, which would otherwise be sent back
  // to the machine it came from.
  if (count == lastChangeCount_.load() || count == lastAppliedChangeCount_.load())
    return;
  bool allowed;
  {
    Platform::MutexLock lock(stateMutex_);
    if (transport_.expired()) {
      // Without a link the change is marked as seen, so it is not sent later when a link exists.
      lastChangeCount_ = count;
      return;
    }
    // Until the machine's policy lands the change waits; it is looked at again next poll.
    if (!policyKnown_ && env_.clock->MonotonicNow() - startedAt_ < kPolicyWait)
      return;
    allowed = copyToHostAllowed_;
  }
  // Recorded before the permission check: a change refused now is not sent if copying is allowed
  // later, and the notice is not weighed again for it.
  lastChangeCount_ = count;
  if (!allowed) {
    if (!toldCopyBlocked_) {
      toldCopyBlocked_ = true;
      FlashStatus("Copying to your Quorvane machine is turned off by your organisation");
    }
    return;
  }
  std::weak_ptr<ClipboardManager> weak = weak_from_this();
  env_.main->Post([weak] {
    if (auto self = weak.lock())
      self->ReadAndHandOver();
  });
}

void ClipboardManager::ReadAndHandOver() {
  if (reading_)
    return; // the read under way turns the main loop; it sees the change when it ends
  reading_ = true;
  // The poll looks at the count from its own thread and may have seen a change that one of our
  // own writes has since replaced; what is on the clipboard then is the machine's own copy, and
  // sending it would echo it back. Our writes and this check both run here, so the count is
  // exact. A change while the read turned the main loop may have mixed two owners' contents: it
  // is read again, and the look the poll asked for meanwhile finds it read.
  std::shared_ptr<Snapshot> snapshot;
  for (int64_t count = env_.pasteboard->ChangeCount();
       count != lastAppliedChangeCount_.load() && count != lastReadChangeCount_;
       count = env_.pasteboard->ChangeCount()) {
    snapshot = ReadSnapshot();
    // Equal counts before and after mean the contents belong to one owner. If the count goes from
    // 7 to 8 during the read, the snapshot is dropped and 8 is read; if 8 was our own write, the
    // loop ends with no snapshot and nothing is sent.
    if (env_.pasteboard->ChangeCount() == count) {
      lastReadChangeCount_ = count;
      break;
    }
    snapshot.reset();
  }
  reading_ = false;
  if (!snapshot)
    return;
  std::weak_ptr<ClipboardManager> weak = weak_from_this();
  env_.queue->Post([weak, snapshot] {
    if (auto self = weak.lock())
      self->SendSnapshot(*snapshot);
  });
}

std::shared_ptr<ClipboardManager::Snapshot> ClipboardManager::ReadSnapshot() {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->files = env_.pasteboard->ReadFilePaths();
  if (!snapshot->files || snapshot->files->empty()) {
    snapshot->png = env_.pasteboard->ReadPng();
    if (!snapshot->png)
      snapshot->text = env_.pasteboard->ReadText();
  }
  return snapshot;
}

void ClipboardManager::SendSnapshot(const Snapshot& snapshot) {
  {
    Platform::MutexLock lock(stateMutex_);
    // Checked again because the link or the policy may have changed since the poll looked.
    if (transport_.expired() || !copyToHostAllowed_)
      return;
  }
  if (snapshot.files && !snapshot.files->empty()) {
    SendFileOffer(*snapshot.files);
    return;
  }
  offeredPaths_.clear(); // a later request for an earlier offer is refused
  QuorvaneClipboardHeader header;
  // The whole content travels in one message, so it is both first and last chunk: 0x04 | 0x08 |
  // 0x10 = 0x1c. For the same reason totalSize equals chunkSize below.
  header.flags = ClipboardFlags::data | ClipboardFlags::firstChunk | ClipboardFlags::lastChunk;
  if (snapshot.png) {
    Log("[Clipboard] sending PNG (" + std::to_string(snapshot.png->size()) + " bytes)");
    header.format = static_cast<uint8_t>(ClipboardFormat::png);
    header.totalSize = header.chunkSize = static_cast<uint32_t>(snapshot.png->size());
    Send(header, *snapshot.png);
    return;
  }
  // Text that is not valid UTF-8 is skipped without a message. With an explicit length,
  // g_utf8_validate also rejects an embedded NUL byte.
  if (snapshot.text &&
      g_utf8_validate(snapshot.text->data(), static_cast<gssize>(snapshot.text->size()), nullptr)) {
    Log("[Clipboard] sending text (" + std::to_string(snapshot.text->size()) + " bytes)");
    header.format = static_cast<uint8_t>(ClipboardFormat::text);
    header.totalSize = header.chunkSize = static_cast<uint32_t>(snapshot.text->size());
    Send(header,
         std::span(reinterpret_cast<const uint8_t*>(snapshot.text->data()), snapshot.text->size()));
  }
}

Stream::SendResult ClipboardManager::Send(const QuorvaneClipboardHeader& header,
                                          std::span<const uint8_t> payload) {
  return SendMessage(MakeClipboardMessage(header, payload));
}

Stream::SendResult ClipboardManager::SendMessage(std::span<const uint8_t> message) {
  std::shared_ptr<Stream::StreamTransport> link;
  {
    Platform::MutexLock lock(stateMutex_);
    // The strong reference keeps the link alive through the send, which happens after the mutex is
    // released so that a slow send does not block the main thread on it.
    link = transport_.lock();
  }
  if (!link)
    return Stream::SendResult::notEstablished;
  return link->Send(message);
}

namespace {

std::string HexLower(unsigned value) {
  char buffer[8];
  snprintf(buffer, sizeof buffer, "%x", value);
  return buffer;
}

} // namespace

void ClipboardManager::Receive(const QuorvaneClipboardHeader& header,
                               std::span<const uint8_t> data) {
  Log("[Clipboard] recv fmt=" + std::to_string(header.format) + " flags=0x" +
      HexLower(header.flags) + " seq=" + std::to_string(header.sequence) +
      " bytes=" + std::to_string(data.size()));
  std::weak_ptr<ClipboardManager> weak = weak_from_this();
  // The span does not own its bytes and the posted or held work runs after this call returns, so
  // it needs a copy.
  std::vector<uint8_t> bytes(data.begin(), data.end());
  switch (header.format) {
  case static_cast<uint8_t>(ClipboardFormat::fileChunk):
    // File chunks bypass the policy hold below: holding keeps only the latest message, which would
    // lose all but one chunk.
    if (header.flags & ClipboardFlags::data)
      env_.queue->Post([weak, header, bytes = std::move(bytes)]() mutable {
        if (auto self = weak.lock())
          self->OnFileChunk(header, std::move(bytes));
      });
    return;
  case static_cast<uint8_t>(ClipboardFormat::fileList):
    // A request asks for files this side offered, so the hold on incoming copies does not apply to
    // it.
    if (header.flags & ClipboardFlags::request) {
      uint16_t seq = header.sequence;
      env_.queue->Post([weak, seq] {
        if (auto self = weak.lock())
          self->OnHostRequest(seq);
      });
      return;
    }
    if (!(header.flags & ClipboardFlags::offer))
      return;
    break;
  default:
    if (!(header.flags & ClipboardFlags::data))
      return;
  }
  // What the machine copied waits for the session's policy (at most kPolicyWait after Start):
  // a machine may not write the local clipboard in the moments before it says it may not. Only
  // the latest copy is kept, as the clipboard itself would.
  if (!fromPolicyKnown_) {
    auto waited = env_.clock->MonotonicNow() - mainStartedAt_;
    if (waited < kPolicyWait) {
      heldFromHost_ = HeldFromHost{header, std::move(bytes)};
      // A newer copy replaces the held one but does not restart the timer. With copies at 1.2 s
      // and 2 s after Start, the timer set for 1.8 s fires at about 3 s and releases the second.
      // Rounding up to whole milliseconds keeps it from firing before the wait is over.
      if (!heldTimer_.Active())
        heldTimer_ = env_.main->PostAfter(
            std::chrono::ceil<std::chrono::milliseconds>(kPolicyWait - waited), [weak] {
              if (auto self = weak.lock())
                self->ReleaseHeldFromHost(); // no policy came: the clipboard is open
            });
      return;
    }
    fromPolicyKnown_ = true;
  }
  DispatchFromHost(header, std::move(bytes));
}

void ClipboardManager::DispatchFromHost(const QuorvaneClipboardHeader& header,
                                        std::vector<uint8_t> bytes) {
  std::weak_ptr<ClipboardManager> weak = weak_from_this();
  if (header.format == static_cast<uint8_t>(ClipboardFormat::fileList)) {
    // A refused offer stops here and never reaches the queue, so no files are fetched for it.
    if (!copyFromHostAllowed_) {
      ApplyHostData(header.format, {}); // says why, once
      return;
    }
    uint16_t seq = header.sequence;
    env_.queue->Post([weak, seq, bytes = std::move(bytes)]() mutable {
      if (auto self = weak.lock())
        self->OnHostOffer(seq, std::move(bytes));
    });
    return;
  }
  uint8_t format = header.format;
  env_.main->Post([weak, format, bytes = std::move(bytes)]() mutable {
    if (auto self = weak.lock())
      self->ApplyHostData(format, std::move(bytes));
  });
}

void ClipboardManager::ApplyHostData(uint8_t format, std::vector<uint8_t> data) {
  // Tested when the data is applied, not only when it arrives, since a policy may land between the
  // post and this call.
  if (!copyFromHostAllowed_) {
    if (!toldCopyFromBlocked_) {
      toldCopyFromBlocked_ = true;
      Log("[Clipboard] copying from the machine is turned off by the organisation");
      std::weak_ptr<ClipboardManager> weak = weak_from_this();
      // FlashStatus uses status fields that belong to the clipboard queue, so the notice is posted
      // there.
      env_.queue->Post([weak] {
        if (auto self = weak.lock())
          self->FlashStatus(
              "Copying from your Quorvane machine is turned off by your organisation");
      });
    }
    return;
  }
  if (format == static_cast<uint8_t>(ClipboardFormat::png)) {
    env_.pasteboard->WritePng(data);
  } else if (format == static_cast<uint8_t>(ClipboardFormat::text)) {
    if (!g_utf8_validate(reinterpret_cast<const char*>(data.data()),
                         static_cast<gssize>(data.size()), nullptr)) {
      Log("[Clipboard] text from the machine is not valid UTF-8 — the local clipboard is kept");
      return;
    }
    env_.pasteboard->WriteText(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  } else {
    Log("[Clipboard] format " + std::to_string(format) +
        " from the machine is not one this client reads — the local clipboard is kept");
    return;
  }
  // Reached only after a write; the refusals above return first, so a local change still waiting
  // for the poll is not marked as ours.
  RecordOwnWrite();
}

// Must follow each write on the main thread before the main loop turns again. If a write moves the
// count from 41 to 42, both fields become 42 and the poll passes over it; the next local copy
// makes 43 and is sent.
void ClipboardManager::RecordOwnWrite() {
  int64_t count = env_.pasteboard->ChangeCount();
  lastAppliedChangeCount_ = count;
  lastChangeCount_ = count;
}

void ClipboardManager::SetStatus(const std::string& text) {
  std::function<void(const std::string&)> sink;
  {
    Platform::MutexLock lock(stateMutex_);
    // The sink is copied under the lock and called outside it, so it may itself call SetStatusSink
    // without meeting a held mutex.
    sink = statusSink_;
  }
  if (sink)
    sink(text);
}

void ClipboardManager::FlashStatus(const std::string& text) {
  uint64_t gen = ++statusGen_;
  SetStatus(text);
  std::weak_ptr<ClipboardManager> weak = weak_from_this();
  env_.queue->PostAfter(kFlashDuration, [weak, gen] {
    auto self = weak.lock();
    // Clears the line only if nothing newer was shown. A flash numbered 5 followed by progress
    // numbered 6 finds 6 here and leaves the progress text in place.
    if (self && self->statusGen_ == gen)
      self->SetStatus("");
  });
}

// Shows at most one progress text per 200 ms; one that comes sooner is dropped, not shown later.
// Flashes do not set lastStatusAt_, so they neither delay progress nor are delayed by it.
void ClipboardManager::ShowProgress(const std::string& text) {
  auto now = env_.clock->MonotonicNow();
  if (anyStatusShown_ && now - lastStatusAt_ < std::chrono::milliseconds(200))
    return;
  anyStatusShown_ = true;
  lastStatusAt_ = now;
  // Outdates the timer of an earlier flash, which would otherwise clear this text.
  ++statusGen_;
  SetStatus(text);
}

} // namespace Quorvane::Channels
