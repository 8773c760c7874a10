#include "app/stream/link/BrokerSessionLink.h"

namespace Quorvane::Stream {

namespace {
class BrokerSessionLink final : public SessionLink,
                                public BrokerClientDelegate,
                                public NetworkClientDelegate,
                                public std::enable_shared_from_this<BrokerSessionLink> {
public:
  BrokerSessionLink(std::shared_ptr<BrokerClient> client, std::weak_ptr<SessionLinkEvents> events)
      : client_(std::move(client)), events_(std::move(events)) {}

  void prewarm() override { client_->prewarm(); }
  void connect(const std::string& machine, const std::string& token,
               const std::string& traceId) override {
    client_->connect(machine, token, traceId);
  }
  uint64_t recvBytesTotal() const override { return client_->recvBytesTotal(); }
  std::optional<uint32_t> pathRttMs() const override { return client_->pathRttMs(); }
  std::string relayName() const override { return client_->relayName(); }
  std::string endpointName() const override { return client_->endpointName(); }
  std::shared_ptr<void> brokerObject() const override { return client_; }
  SendResult send(std::span<const uint8_t> message) override { return client_->send(message); }
  SendResult sendFrameAck(uint32_t frameId, uint32_t decodeUs) override {
    return client_->sendFrameAck(frameId, decodeUs);
  }
  void sendMonitorLayout(const std::vector<QuorvaneMonitorDesc>& monitors) override {
    client_->sendMonitorLayout(monitors);
  }
  std::string transportDescription() const override { return client_->transportDescription(); }
  uint64_t connectionsReplaced() const override { return client_->connectionsReplaced(); }
  void close() override { client_->close(); }
  void stopDelivery() override { client_->stopDelivery(); }
  void wake() override { client_->wakeSession(); }

  // BrokerClientDelegate.
  void onBrokerSessionEstablished(BrokerClient&, const std::string& pathName) override {
    if (auto events = events_.lock())
      events->linkEstablished(*this, pathName);
  }
  void onBrokerConnectFailed(BrokerClient&, const std::string& code,
                             const std::string& message) override {
    if (auto events = events_.lock())
      events->linkConnectFailed(*this, code, message);
  }
  void onPathRestored(BrokerClient&) override {
    if (auto events = events_.lock())
      events->linkPathRestored(*this);
  }
  // NetworkClientDelegate.
  void ingestVideoFrame(const QuorvaneVideoHeader& h, std::span<const uint8_t> d) override {
    if (auto events = events_.lock())
      events->ingestVideoFrame(h, d);
  }
  void ingestAudioPacket(const QuorvaneAudioHeader& h, std::span<const uint8_t> d) override {
    if (auto events = events_.lock())
      events->ingestAudioPacket(h, d);
  }
  void onCommand(const QuorvaneCommand& c) override {
    if (auto events = events_.lock())
      events->onCommand(c);
  }
  void onStats(const QuorvaneStats& s) override {
    if (auto events = events_.lock())
      events->onStats(s);
  }
  void onHandshake(const QuorvaneHandshake& h) override {
    if (auto events = events_.lock())
      events->onHandshake(h);
  }
  void onTiledFrame() override {
    if (auto events = events_.lock())
      events->onTiledFrame();
  }
  void onPong() override {
    if (auto events = events_.lock())
      events->onPong();
  }
  void onMonitorLayout(const std::vector<QuorvaneMonitorDesc>& m,
                       const QuorvaneMonitorLayout& l) override {
    if (auto events = events_.lock())
      events->onMonitorLayout(m, l);
  }
  void onPeerName(const std::string& name) override {
    if (auto events = events_.lock())
      events->onPeerName(name);
  }
  void onDisconnect(BrokerClient&, const std::optional<std::string>&) override {
    if (auto events = events_.lock())
      events->linkFoundClosed(*this);
  }
  void onAudioTransport(const std::string& label) override {
    if (auto events = events_.lock())
      events->onAudioTransport(label);
  }
  void onClipboard(const QuorvaneClipboardHeader& h, std::span<const uint8_t> c) override {
    if (auto events = events_.lock())
      events->onClipboard(h, c);
  }

private:
  std::shared_ptr<BrokerClient> client_;
  std::weak_ptr<SessionLinkEvents> events_;
};
} // namespace

SessionLinkFactory MakeBrokerLinkFactory(BrokerEnvironment env) {
  return [env](const LinkRequest& request, std::weak_ptr<SessionLinkEvents> events) {
    auto client =
        BrokerClient::Create(env, request.rendezvousUrls, std::nullopt, request.connectTimeoutMs);
    auto link = std::make_shared<BrokerSessionLink>(client, std::move(events));
    // The client holds its delegates weakly: the link (held by the controller) owns the client.
    client->setDelegate(link);
    client->setRecvDelegate(link);
    return std::shared_ptr<SessionLink>(link);
  };
}

} // namespace Quorvane::Stream
