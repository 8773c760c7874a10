// Receiving on the session I/O threads: cutting the byte stream, sorting what arrives between
// the video lane, the audio and USB sinks and the main thread, datagram video, and the
// transport's path events.
#include "app/stream/link/BrokerClient.h"

#include "app/stream/link/BrokerClientHandles.h"
#include "app/stream/link/MessageRouter.h"
#include "platform/core/MainExecutor.h"
#include "transport/api/quorvane_transport.h"

namespace Quorvane::Stream {

void BrokerClient::OnStreamBytes(void* context, const uint8_t* bytes, size_t length) {
  if (context == nullptr || bytes == nullptr || length == 0)
    return;
  static_cast<BrokerClient*>(context)->HandleStreamBytes({bytes, length});
}

void BrokerClient::OnDatagram(void* context, const uint8_t* bytes, size_t length) {
  if (context == nullptr || bytes == nullptr || length == 0)
    return;
  static_cast<BrokerClient*>(context)->HandleDatagram({bytes, length});
}

void BrokerClient::OnEvent(void* context, const char* name, const char* detail) {
  if (context == nullptr)
    return;
  static_cast<BrokerClient*>(context)->HandleEvent(name, detail);
}

void BrokerClient::HandleStreamBytes(std::span<const uint8_t> bytes) {
  std::vector<CutMessage> messages;
  {
    Platform::MutexLock lock(recvLock_);
    recvBytesTotal_ += bytes.size();
    videoBytesTotal_ += cutter_.Feed(bytes, messages);
  }
  if (!messages.empty())
    Route(std::move(messages), controlHandshakes_);
}

void BrokerClient::AddHeadBytes(uint64_t bytes, uint64_t videoBytes) {
  Platform::MutexLock lock(recvLock_);
  recvBytesTotal_ += bytes;
  videoBytesTotal_ += videoBytes;
}

void BrokerClient::Route(std::vector<CutMessage>&& messages, std::atomic<uint32_t>& handshakes) {
  if (violated_.load())
    return;
  // Each session's bytes arrive on that session's I/O thread only, so its count is not raced.
  uint32_t seen = handshakes.load();
  const size_t accepted = MessagesBeforeRepeatedHandshake(messages, seen);
  handshakes.store(seen);
  const bool repeated = accepted < messages.size();
  messages.resize(accepted);
  if (repeated)
    ProtocolViolation("a second handshake on the same session");
  if (messages.empty())
    return;
  uint16_t ownCaps = 0;
  {
    Platform::MutexLock lock(handleLock_);
    ownCaps = advertisedCaps_;
  }
  // USB bodies go to their sink from here, like sound; none once the link stopped delivering.
  auto delegate = OpenRecvDelegate();
  std::optional<uint16_t> machineCaps;
  RoutedMessages routed = SortMessages(std::move(messages), delegate.get(), machineCaps);
  delegate.reset();
  if (machineCaps)
    dgramVideoOk_ = (*machineCaps & Capabilities::datagramVideo) != 0 &&
                    (ownCaps & Capabilities::datagramVideo) != 0;
  // Sound goes to its sink from here, which hands it to the audio lane at once: through the
  // main thread, every packet waited for whatever ran there and woke it 50 times a second.
  if (!routed.audio.empty())
    DeliverAudio(routed.audio);
  auto weak = weak_from_this();
  if (!routed.video.empty()) {
    const size_t bytes = ReceiveHandoffs::BodyBytes(routed.video);
    auto pushed =
        handoffs_.video.Push(std::move(routed.video), bytes, Platform::OverBudget::dropOldest);
    if (!pushed.dropped.empty()) {
      // One line at the first drop and one per thousand after, not one per batch.
      const uint64_t total = handoffs_.video.DroppedTotal();
      const uint64_t before = videoDroppedLogged_.exchange(total);
      if (before == 0 || before / 1000 != total / 1000)
        Log("[BrokerClient] video ingest behind: dropped the oldest video (" +
            std::to_string(total) + " batches so far)");
    }
    if (pushed.postDrain)
      videoLane_->Post([weak] {
        if (auto self = weak.lock())
          self->DrainVideo();
      });
  }
  if (!routed.clipboard.empty())
    QueueClipboard(std::move(routed.clipboard));
  if (!routed.main.empty()) {
    const size_t bytes = ReceiveHandoffs::BodyBytes(routed.main);
    (void)handoffs_.control.WaitForRoom(ReceiveHandoffs::kControlWait); // kept even when late
    if (handoffs_.control.Push(std::move(routed.main), bytes, Platform::OverBudget::keep).postDrain)
      env_.main->Post([weak] {
        if (auto self = weak.lock())
          self->DrainControl();
      });
  }
}

// A session I/O thread: never waits (ReceiveHandoffs.h); what finds the lane full is counted and
// told to the sink in order.
void BrokerClient::QueueClipboard(std::vector<CutMessage>&& clipboard) {
  const size_t count = clipboard.size();
  const size_t bytes = ReceiveHandoffs::BodyBytes(clipboard);
  auto pushed =
      handoffs_.clipboard.Push(std::move(clipboard), bytes, Platform::OverBudget::refuseNewest);
  if (pushed.refused) {
    const uint64_t total = clipboardLostLogged_.fetch_add(count) + count;
    if (total == count || (total - count) / 1000 != total / 1000)
      Log("[BrokerClient] clipboard lane full: " + std::to_string(total) +
          " clipboard messages refused so far; the clipboard is told");
    clipboardLost_.fetch_add(count);
    if (!clipboardLossQueued_.exchange(true))
      pushed = handoffs_.clipboard.Push({}, 0, Platform::OverBudget::keep);
  }
  if (pushed.postDrain)
    env_.main->Post([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->DrainClipboard();
    });
}

// Main thread, one batch a task like the control lane.
void BrokerClient::DrainClipboard() {
  auto batch = handoffs_.clipboard.Pop();
  if (!batch)
    return;
  if (!batch->empty()) {
    DeliverMain(*batch);
  } else {
    clipboardLossQueued_.store(false);
    if (const uint64_t lost = clipboardLost_.exchange(0))
      if (auto delegate = OpenRecvDelegate())
        delegate->ClipboardMessagesLost(lost);
  }
  env_.main->Post([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->DrainClipboard();
  });
}

// Video-ingest lane: everything queued, oldest first.
void BrokerClient::DrainVideo() {
  while (auto batch = handoffs_.video.Pop())
    DeliverVideo(*batch);
}

// Main thread: one batch a task, so that a flood leaves the main loop room for everything else.
void BrokerClient::DrainControl() {
  auto batch = handoffs_.control.Pop();
  if (!batch)
    return;
  DeliverMain(*batch);
  env_.main->Post([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->DrainControl();
  });
}

// Video-ingest lane, like the stream's frames: the ingest runs on one sequence whichever way a
// frame came.
void BrokerClient::DrainDatagrams() {
  while (auto frame = handoffs_.datagram.Pop())
    if (auto delegate = OpenRecvDelegate())
      delegate->IngestVideoFrame(frame->header, frame->data);
}

// Video-ingest lane.
void BrokerClient::DeliverVideo(const std::vector<CutMessage>& video) {
  auto delegate = OpenRecvDelegate();
  if (!delegate)
    return;
  for (const auto& m : video) {
    if (m.type != static_cast<uint8_t>(StreamMessageType::tiledVideo)) {
      DispatchMessage(m.type, m.body, *delegate);
    } else if (ReadTiledVideoBody(m.body).Ok()) {
      // Checked here; the controller hears of it on the main thread.
      env_.main->Post([weakDelegate = std::weak_ptr<NetworkClientDelegate>(delegate)] {
        if (auto d = weakDelegate.lock())
          d->OnTiledFrame();
      });
    }
  }
}

// Main thread.
void BrokerClient::DeliverMain(const std::vector<CutMessage>& main) {
  auto delegate = OpenRecvDelegate();
  if (!delegate)
    return;
  for (const auto& m : main)
    DispatchMessage(m.type, m.body, *delegate);
}

// A session I/O thread. Each packet is checked against close() under audioLock_, which
// StopDelivery() waits for. The controller hears once, on the main thread, which way sound came.
void BrokerClient::DeliverAudio(const std::vector<CutMessage>& audio) {
  bool passed = false;
  {
    Platform::MutexLock lock(audioLock_);
    for (const auto& m : audio) {
      auto delegate = OpenRecvDelegate();
      if (!delegate)
        return;
      passed |= DispatchMessage(m.type, m.body, *delegate);
    }
  }
  if (!passed || audioTransportReported_.exchange(true))
    return;
  env_.main->Post([weak = weak_from_this()] {
    if (auto self = weak.lock())
      if (auto delegate = self->OpenRecvDelegate()) // not once the link is closed
        delegate->OnAudioTransport("Broker");
  });
}

void BrokerClient::ProtocolViolation(const char* what) {
  if (violated_.exchange(true))
    return;
  Log(std::string("[BrokerClient] the machine broke the stream protocol (") + what +
      "); closing the session");
  // The controller closes the link and decides whether to connect again, as for any lost link.
  if (established_.exchange(false))
    ReportDisconnect();
}

std::shared_ptr<NetworkClientDelegate> BrokerClient::OpenRecvDelegate() const {
  Platform::MutexLock lock(handleLock_);
  if (closed_) // nothing reaches the controller after close()
    return nullptr;
  return recvDelegate_.lock();
}

void BrokerClient::HandleDatagram(std::span<const uint8_t> datagram) {
  if (!dgramVideoOk_ || violated_.load() || datagram.size() < QuorvaneDgramVideoHeader::kSize)
    return;
  std::optional<DgramReassembler::Frame> frame;
  {
    Platform::MutexLock lock(dgLock_);
    frame = reassembler_.Handle(datagram);
  }
  if (!frame)
    return;
  const size_t bytes = frame->data.size();
  if (handoffs_.datagram.Push(std::move(*frame), bytes, Platform::OverBudget::dropOldest).postDrain)
    videoLane_->Post([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->DrainDatagrams();
    });
}

void BrokerClient::HandleEvent(const char* name, const char* detail) {
  const std::string event = name != nullptr ? name : "?";
  Log("[BrokerClient] event " + event + " reason=" + (detail != nullptr ? detail : ""));
  const bool replaced = event == "failover" || event == "restored";
  // An upgrade to the direct path and the move back keep the connection (QUIC migrates it): only
  // the path changes.
  const bool migrated = event == "path_upgraded" || event == "path_fallback";
  if (!replaced && !migrated)
    return;
  if (migrated) {
    env_.main->Post([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->TellPathMoved();
    });
    return;
  }
  // Here, on the session's I/O thread, before the new connection's first bytes are handed on: a
  // reader that meets a gap can tell that the connection changed under it.
  connectionsReplaced_.fetch_add(1);
  if (event == "restored")
    ReopenAfterRenewal();
  env_.main->Post([weak = weak_from_this(), restored = event == "restored"] {
    auto self = weak.lock();
    if (!self)
      return;
    self->TellPathMoved();
    std::shared_ptr<BrokerClientDelegate> delegate;
    {
      Platform::MutexLock lock(self->handleLock_);
      if (self->closed_)
        return;
      delegate = self->delegate_.lock();
    }
    if (!delegate)
      return;
    if (restored)
      delegate->OnPathRestored(*self);
    else
      delegate->OnFailedOver(*self);
  });
}

// I/O thread, from the "restored" event, before anything is written to the new connection. A
// renewal makes the session anew through the rendezvous, and the machine's side of it may have
// started afresh (the machine's session restarted): there the first message must be the hello,
// as on any session, and the machine answers it with its handshake, the renewed session's first.
// The hello goes ahead of what the controller and the channels queued while the path was down.
void BrokerClient::ReopenAfterRenewal() {
  controlHandshakes_ = 0;
  std::shared_ptr<SessionHandle> session;
  {
    Platform::MutexLock lock(handleLock_);
    if (closed_ || !established_)
      return;
    session = session_;
  }
  if (!session)
    return;
  const std::vector<uint8_t> hello = Hello();
  const ct_result rc = ct_session_send_first(session->session, hello.data(), hello.size());
  sendCounts_[static_cast<size_t>(rc == CT_OK ? SendResult::queued : SendResult::failed)].fetch_add(
      1, std::memory_order_relaxed);
  if (rc != CT_OK)
    Log("[BrokerClient] the renewed session could not open with the hello (rc=" +
        std::to_string(rc) + ")");
}

// Main thread: the path names read afresh, and the delegate told the path now in use.
void BrokerClient::TellPathMoved() {
  RefreshPath();
  std::shared_ptr<BrokerClientDelegate> delegate;
  {
    Platform::MutexLock lock(handleLock_);
    if (closed_)
      return;
    delegate = delegate_.lock();
  }
  if (delegate)
    delegate->OnPathMoved(*this, PathName());
}

void BrokerClient::RefreshPath() {
  std::shared_ptr<SessionHandle> session;
  {
    Platform::MutexLock lock(handleLock_);
    session = session_;
  }
  if (!session)
    return;
  ReadPathNames(session->session);
  const std::string relay = RelayName();
  Log("[BrokerClient] path now " + PathName() + (relay.empty() ? "" : " relay=" + relay));
}

} // namespace Quorvane::Stream
