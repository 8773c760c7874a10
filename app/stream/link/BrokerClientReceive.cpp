// Receiving on the session I/O threads: cutting the byte stream, sorting what arrives between
// the video lane and the main thread, datagram video, and the transport's path events.
#include "app/stream/link/BrokerClient.h"

#include "app/stream/link/BrokerClientHandles.h"
#include "app/stream/link/MessageRouter.h"
#include "platform/core/MainExecutor.h"
#include "transport/api/quorvane_transport.h"

namespace Quorvane::Stream {

void BrokerClient::OnStreamBytes(void* context, const uint8_t* bytes, size_t length) {
  if (context == nullptr || bytes == nullptr || length == 0)
    return;
  static_cast<BrokerClient*>(context)->handleStreamBytes({bytes, length});
}

void BrokerClient::OnDatagram(void* context, const uint8_t* bytes, size_t length) {
  if (context == nullptr || bytes == nullptr || length == 0)
    return;
  static_cast<BrokerClient*>(context)->handleDatagram({bytes, length});
}

void BrokerClient::OnEvent(void* context, const char* name, const char* detail) {
  if (context == nullptr)
    return;
  static_cast<BrokerClient*>(context)->handleEvent(name, detail);
}

void BrokerClient::handleStreamBytes(std::span<const uint8_t> bytes) {
  std::vector<CutMessage> messages;
  {
    Platform::MutexLock lock(recvLock_);
    recvBytesTotal_ += bytes.size();
    videoBytesTotal_ += cutter_.Feed(bytes, messages);
  }
  if (!messages.empty())
    route(std::move(messages));
}

void BrokerClient::addHeadBytes(uint64_t bytes, uint64_t videoBytes) {
  Platform::MutexLock lock(recvLock_);
  recvBytesTotal_ += bytes;
  videoBytesTotal_ += videoBytes;
}

void BrokerClient::route(std::vector<CutMessage>&& messages) {
  std::function<void(std::span<const uint8_t>)> usbSink;
  uint16_t ownCaps = 0;
  {
    Platform::MutexLock lock(handleLock_);
    usbSink = usbSink_;
    ownCaps = advertisedCaps_;
  }
  std::optional<uint16_t> machineCaps;
  RoutedMessages routed = SortMessages(std::move(messages), usbSink, machineCaps);
  if (machineCaps)
    dgramVideoOk_ = (*machineCaps & Capabilities::datagramVideo) != 0 &&
                    (ownCaps & Capabilities::datagramVideo) != 0;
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
        log("[BrokerClient] video ingest behind: dropped the oldest video (" +
            std::to_string(total) + " batches so far)");
    }
    if (pushed.postDrain)
      videoLane_->Post([weak] {
        if (auto self = weak.lock())
          self->drainVideo();
      });
  }
  if (!routed.main.empty()) {
    const size_t bytes = ReceiveHandoffs::BodyBytes(routed.main);
    (void)handoffs_.control.WaitForRoom(ReceiveHandoffs::kControlWait); // kept even when late
    if (handoffs_.control.Push(std::move(routed.main), bytes, Platform::OverBudget::keep).postDrain)
      env_.main->Post([weak] {
        if (auto self = weak.lock())
          self->drainControl();
      });
  }
}

// Video-ingest lane: everything queued, oldest first.
void BrokerClient::drainVideo() {
  while (auto batch = handoffs_.video.Pop())
    deliverVideo(*batch);
}

// Main thread: one batch a task, so that a flood leaves the main loop room for everything else.
void BrokerClient::drainControl() {
  auto batch = handoffs_.control.Pop();
  if (!batch)
    return;
  deliverMain(*batch);
  env_.main->Post([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->drainControl();
  });
}

// Main thread.
void BrokerClient::drainDatagrams() {
  while (auto frame = handoffs_.datagram.Pop())
    if (auto delegate = openRecvDelegate())
      delegate->ingestVideoFrame(frame->header, frame->data);
}

// Video-ingest lane.
void BrokerClient::deliverVideo(const std::vector<CutMessage>& video) {
  auto delegate = openRecvDelegate();
  if (!delegate)
    return;
  bool unused = true; // the video lane never reports the audio transport
  for (const auto& m : video) {
    if (m.type != static_cast<uint8_t>(StreamMessageType::tiledVideo)) {
      DispatchMessage(m.type, m.body, *delegate, false, unused);
    } else if (ReadTiledVideoBody(m.body).ok()) {
      // Checked here; the controller hears of it on the main thread.
      env_.main->Post([weakDelegate = std::weak_ptr<NetworkClientDelegate>(delegate)] {
        if (auto d = weakDelegate.lock())
          d->onTiledFrame();
      });
    }
  }
}

// Main thread.
void BrokerClient::deliverMain(const std::vector<CutMessage>& main) {
  auto delegate = openRecvDelegate();
  if (!delegate)
    return;
  for (const auto& m : main)
    DispatchMessage(m.type, m.body, *delegate, true, audioTransportReported_);
}

std::shared_ptr<NetworkClientDelegate> BrokerClient::openRecvDelegate() const {
  Platform::MutexLock lock(handleLock_);
  if (closed_) // nothing reaches the controller after close()
    return nullptr;
  return recvDelegate_.lock();
}

void BrokerClient::handleDatagram(std::span<const uint8_t> datagram) {
  if (!dgramVideoOk_ || datagram.size() < QuorvaneDgramVideoHeader::kSize)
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
    env_.main->Post([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->drainDatagrams();
    });
}

void BrokerClient::handleEvent(const char* name, const char* detail) {
  const std::string event = name != nullptr ? name : "?";
  log("[BrokerClient] event " + event + " reason=" + (detail != nullptr ? detail : ""));
  if (event != "failover" && event != "restored")
    return;
  // Here, on the session's I/O thread, before the new connection's first bytes are handed on: a
  // reader that meets a gap can tell that the connection changed under it.
  connectionsReplaced_.fetch_add(1);
  env_.main->Post([weak = weak_from_this(), restored = event == "restored"] {
    auto self = weak.lock();
    if (!self)
      return;
    self->refreshPath();
    if (!restored)
      return;
    std::shared_ptr<BrokerClientDelegate> delegate;
    {
      Platform::MutexLock lock(self->handleLock_);
      delegate = self->delegate_.lock();
    }
    if (delegate)
      delegate->onPathRestored(*self);
  });
}

void BrokerClient::refreshPath() {
  std::shared_ptr<SessionHandle> session;
  {
    Platform::MutexLock lock(handleLock_);
    session = session_;
  }
  if (!session)
    return;
  readPathNames(session->session);
  const std::string relay = relayName();
  log("[BrokerClient] path now " + pathName() + (relay.empty() ? "" : " relay=" + relay));
}

} // namespace Quorvane::Stream
