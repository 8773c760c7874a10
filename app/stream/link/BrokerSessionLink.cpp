#include "app/stream/link/BrokerSessionLink.h"

namespace Quorvane::Stream {

namespace {
class BrokerSessionLink final : public SessionLink,
                                public BrokerClientDelegate,
                                public NetworkClientDelegate,
                                public std::enable_shared_from_this<BrokerSessionLink> {
public:
  BrokerSessionLink(std::shared_ptr<BrokerClient> client, std::weak_ptr<SessionLinkEvents> events,
                    Platform::MainExecutor& main)
      : client_(std::move(client)), events_(std::move(events)), main_(main) {}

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
    Deliver([&](SessionLinkEvents& events) { events.linkEstablished(*this, pathName); });
  }
  void onBrokerConnectFailed(BrokerClient&, const std::string& code,
                             const std::string& message) override {
    Deliver([&](SessionLinkEvents& events) { events.linkConnectFailed(*this, code, message); });
  }
  void onPathRestored(BrokerClient&) override {
    Deliver([&](SessionLinkEvents& events) { events.linkPathRestored(*this); });
  }
  // NetworkClientDelegate.
  void ingestVideoFrame(const QuorvaneVideoHeader& h, std::span<const uint8_t> d) override {
    Deliver([&](SessionLinkEvents& events) { events.ingestVideoFrame(h, d); });
  }
  void ingestAudioPacket(const QuorvaneAudioHeader& h, std::span<const uint8_t> d) override {
    Deliver([&](SessionLinkEvents& events) { events.ingestAudioPacket(h, d); });
  }
  void onCommand(const QuorvaneCommand& c) override {
    Deliver([&](SessionLinkEvents& events) { events.onCommand(c); });
  }
  void onStats(const QuorvaneStats& s) override {
    Deliver([&](SessionLinkEvents& events) { events.onStats(s); });
  }
  void onHandshake(const QuorvaneHandshake& h) override {
    Deliver([&](SessionLinkEvents& events) { events.onHandshake(h); });
  }
  void onTiledFrame() override {
    Deliver([&](SessionLinkEvents& events) { events.onTiledFrame(); });
  }
  void onPong() override {
    Deliver([&](SessionLinkEvents& events) { events.onPong(); });
  }
  void onMonitorLayout(const std::vector<QuorvaneMonitorDesc>& m,
                       const QuorvaneMonitorLayout& l) override {
    Deliver([&](SessionLinkEvents& events) { events.onMonitorLayout(m, l); });
  }
  void onPeerName(const std::string& name) override {
    Deliver([&](SessionLinkEvents& events) { events.onPeerName(name); });
  }
  void onDisconnect(BrokerClient&, const std::optional<std::string>&) override {
    Deliver([&](SessionLinkEvents& events) { events.linkFoundClosed(*this); });
  }
  void onAudioTransport(const std::string& label) override {
    Deliver([&](SessionLinkEvents& events) { events.onAudioTransport(label); });
  }
  void onClipboard(const QuorvaneClipboardHeader& h, std::span<const uint8_t> c) override {
    Deliver([&](SessionLinkEvents& events) { events.onClipboard(h, c); });
  }

private:
  // Calls the controller with a reference of its own. The video and audio lanes call from
  // threads of their own, where that reference is the last one when the controller was let go
  // of meanwhile: it then goes back to the main thread, where the controller is released (its
  // destructor waits for the links it is closing; on a lane nothing would wait for that, not
  // even the process's exit).
  template <class Call> void Deliver(Call&& call) {
    auto events = events_.lock();
    if (!events)
      return;
    call(*events);
    if (!main_.IsMainThread())
      main_.Post([events = std::move(events)] {});
  }

  std::shared_ptr<BrokerClient> client_;
  std::weak_ptr<SessionLinkEvents> events_;
  Platform::MainExecutor& main_;
};
} // namespace

SessionLinkFactory MakeBrokerLinkFactory(BrokerEnvironment env) {
  return [env](const LinkRequest& request, std::weak_ptr<SessionLinkEvents> events) {
    auto client =
        BrokerClient::Create(env, request.rendezvousUrls, std::nullopt, request.connectTimeoutMs);
    auto link = std::make_shared<BrokerSessionLink>(client, std::move(events), *env.main);
    // The client holds its delegates weakly: the link (held by the controller) owns the client.
    client->setDelegate(link);
    client->setRecvDelegate(link);
    return std::shared_ptr<SessionLink>(link);
  };
}

} // namespace Quorvane::Stream
