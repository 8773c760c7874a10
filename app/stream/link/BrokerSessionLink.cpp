/*
 * Ties a broker client to the session controller. Calls going out pass straight to the client;
 * reports coming in go to receivers held weakly: pictures, sound, USB and clipboard to the sinks
 * of the link request, the rest to the controller's events. The factory at the end sets this up:
 * it creates the client, then the link that owns it, and registers the link with the client in
 * both delegate roles. A report whose receiver has gone is dropped.
 */
#include "app/stream/link/BrokerSessionLink.h"

namespace Quorvane::Stream {

namespace {
class BrokerSessionLink final : public SessionLink,
                                public BrokerClientDelegate,
                                public NetworkClientDelegate,
                                public std::enable_shared_from_this<BrokerSessionLink> {
public:
  BrokerSessionLink(std::shared_ptr<BrokerClient> client, std::weak_ptr<SessionLinkEvents> events,
                    const LinkRequest& request)
      : client_(std::move(client)), events_(std::move(events)), video_(request.video),
        audio_(request.audio), usb_(request.usb), clipboard_(request.clipboard) {}

  void Prewarm() override { client_->Prewarm(); }
  void Connect(const std::string& machine, const std::string& token,
               const std::string& traceId) override {
    client_->Connect(machine, token, traceId);
  }
  uint64_t RecvBytesTotal() const override { return client_->RecvBytesTotal(); }
  std::optional<uint32_t> PathRttMs() const override { return client_->PathRttMs(); }
  std::string RelayName() const override { return client_->RelayName(); }
  std::string EndpointName() const override { return client_->EndpointName(); }
  uint16_t AdvertisedCaps2() const override { return client_->AdvertisedCaps2(); }
  SendResult Send(std::span<const uint8_t> message) override { return client_->Send(message); }
  SendResult SendFrameAck(uint32_t frameId, uint32_t decodeUs) override {
    return client_->SendFrameAck(frameId, decodeUs);
  }
  void SendMonitorLayout(const std::vector<QuorvaneMonitorDesc>& monitors) override {
    client_->SendMonitorLayout(monitors);
  }
  std::string TransportDescription() const override { return client_->TransportDescription(); }
  uint64_t ConnectionsReplaced() const override { return client_->ConnectionsReplaced(); }
  uint64_t PeerCandidatesDropped() const override { return client_->PeerCandidatesDropped(); }
  void Close() override { client_->Close(); }
  void StopDelivery() override { client_->StopDelivery(); }
  void Wake() override { client_->WakeSession(); }

  // BrokerClientDelegate.
  void OnBrokerSessionEstablished(BrokerClient&, const std::string& pathName) override {
    // The lock holds the receiver for the length of the call, so it cannot be destroyed halfway
    // through; null means it has already gone. The link passes itself in place of the client, so
    // the receiver can tell which link is reporting.
    if (auto events = events_.lock())
      events->LinkEstablished(*this, pathName);
  }
  void OnBrokerConnectFailed(BrokerClient&, const std::string& code,
                             const std::string& message) override {
    if (auto events = events_.lock())
      events->LinkConnectFailed(*this, code, message);
  }
  void OnPathRestored(BrokerClient&) override {
    if (auto events = events_.lock())
      events->LinkPathRestored(*this);
  }
  void OnFailedOver(BrokerClient&) override {
    if (auto events = events_.lock())
      events->LinkFailedOver(*this);
  }
  void OnPathMoved(BrokerClient&, const std::string& pathName) override {
    if (auto events = events_.lock())
      events->LinkPathMoved(*this, pathName);
  }
  // NetworkClientDelegate.
  void IngestVideoFrame(const QuorvaneVideoHeader& h, std::span<const uint8_t> d) override {
    // If the sink's other owners let go during the call, this temporary reference is the last one,
    // and the sink is then destroyed on the thread that delivered the frame.
    if (auto video = video_.lock())
      video->IngestVideoFrame(h, d);
  }
  void IngestAudioPacket(const QuorvaneAudioHeader& h, std::span<const uint8_t> d) override {
    if (auto audio = audio_.lock())
      audio->IngestAudioPacket(h, d);
  }
  void IngestUsbMessage(std::span<const uint8_t> body) override {
    if (auto usb = usb_.lock())
      usb->IngestUsbMessage(body);
  }
  void OnCommand(const QuorvaneCommand& c) override {
    if (auto events = events_.lock())
      events->OnCommand(c);
  }
  void OnStats(const QuorvaneStats& s) override {
    if (auto events = events_.lock())
      events->OnStats(s);
  }
  void OnHandshake(const QuorvaneHandshake& h) override {
    if (auto events = events_.lock())
      events->OnHandshake(h);
  }
  void OnTiledFrame() override {
    if (auto events = events_.lock())
      events->OnTiledFrame();
  }
  void OnPong() override {
    if (auto events = events_.lock())
      events->OnPong();
  }
  void OnMonitorLayout(const std::vector<QuorvaneMonitorDesc>& m,
                       const QuorvaneMonitorLayout& l) override {
    if (auto events = events_.lock())
      events->OnMonitorLayout(m, l);
  }
  void OnPeerName(const std::string& name) override {
    if (auto events = events_.lock())
      events->OnPeerName(name);
  }
  // Translated rather than passed through: the controller hears only that this link was found
  // closed, and the client's error text, if there is one, stops here.
  void OnDisconnect(BrokerClient&, const std::optional<std::string>&) override {
    if (auto events = events_.lock())
      events->LinkFoundClosed(*this);
  }
  void OnAudioTransport(const std::string& label) override {
    if (auto events = events_.lock())
      events->OnAudioTransport(label);
  }
  void IngestClipboard(const QuorvaneClipboardHeader& h, std::span<const uint8_t> c) override {
    if (auto clipboard = clipboard_.lock())
      clipboard->IngestClipboard(h, c);
  }
  void ClipboardMessagesLost(uint64_t count) override {
    if (auto clipboard = clipboard_.lock())
      clipboard->ClipboardMessagesLost(count);
  }

private:
  // The one strong reference between the two. If the client also held the link strongly, they
  // would keep each other alive and neither would be destroyed.
  std::shared_ptr<BrokerClient> client_;
  std::weak_ptr<SessionLinkEvents> events_;
  std::weak_ptr<VideoFrameSink> video_;
  std::weak_ptr<AudioPacketSink> audio_;
  std::weak_ptr<UsbMessageSink> usb_;
  std::weak_ptr<ClipboardMessageSink> clipboard_;
};
} // namespace

SessionLinkFactory MakeBrokerLinkFactory(BrokerEnvironment env) {
  // The closure keeps its own copy of env, so the factory can outlive the caller's variable. What
  // env merely points to, such as the executor and the settings, is not copied and must still
  // exist when a link is made.
  return [env](const LinkRequest& request, std::weak_ptr<SessionLinkEvents> events) {
    auto client =
        BrokerClient::Create(env, request.rendezvousUrls, std::nullopt, request.connectTimeoutMs);
    // The link needs a shared owner before a weak reference to it can be taken, so registration
    // happens here and not in its constructor.
    auto link = std::make_shared<BrokerSessionLink>(client, std::move(events), request);
    // The client holds its delegates weakly: the link (held by the controller) owns the client.
    client->SetDelegate(link);
    // The first role brings connect outcomes and path changes, this one received messages and loss
    // of the session. Both are set before the link is returned, so no caller can connect without
    // them.
    client->SetRecvDelegate(link);
    return std::shared_ptr<SessionLink>(link);
  };
}

} // namespace Quorvane::Stream
