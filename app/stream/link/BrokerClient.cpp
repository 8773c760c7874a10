// The link's lifecycle: the transport client, connect and the session's first steps, path names,
// sending and teardown. Receiving is in BrokerClientReceive.cpp, head sessions in
// BrokerClientHeads.cpp.
#include "app/stream/link/BrokerClient.h"

#include "app/stream/link/BrokerClientHandles.h"
#include "app/stream/link/MessageRouter.h"
#include "base/WipingAllocator.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/settings/Settings.h"
#include "transport/api/quorvane_transport.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace Quorvane::Stream {

std::shared_ptr<BrokerClient> BrokerClient::Create(BrokerEnvironment env,
                                                   std::vector<std::string> urls,
                                                   std::optional<std::string> stun,
                                                   uint32_t connectTimeoutMs) {
  return std::shared_ptr<BrokerClient>(
      new BrokerClient(std::move(env), std::move(urls), std::move(stun), connectTimeoutMs));
}

BrokerClient::BrokerClient(BrokerEnvironment env, std::vector<std::string> urls,
                           std::optional<std::string> stun, uint32_t connectTimeoutMs)
    : env_(std::move(env)), rendezvousUrls_(std::move(urls)), stunUrl_(std::move(stun)),
      connectTimeoutMs_(connectTimeoutMs), cutter_([this](std::string_view line) { Log(line); }),
      reassembler_(
          [this] {
            return std::chrono::duration<double>(env_.clock->MonotonicNow().time_since_epoch())
                .count();
          },
          [this](std::string_view line) { Log(line); }) {
  videoLane_ = env_.pool->MakeLane("com.quorvane.stream.video-ingest");
  headLane_ = env_.pool->MakeLane("com.quorvane.stream.head-attach");
  if (!stunUrl_ && env_.optionalSettings != nullptr)
    stunUrl_ = env_.optionalSettings->GetString("broker.stunEndpoint");
}

BrokerClient::~BrokerClient() {
  Teardown(true);
}

void BrokerClient::Log(std::string_view line) const {
  env_.log(line);
}

void BrokerClient::SetDelegate(std::weak_ptr<BrokerClientDelegate> delegate) {
  Platform::MutexLock lock(handleLock_);
  delegate_ = std::move(delegate);
}

void BrokerClient::SetRecvDelegate(std::weak_ptr<NetworkClientDelegate> delegate) {
  Platform::MutexLock lock(handleLock_);
  recvDelegate_ = std::move(delegate);
}

int32_t BrokerClient::PathPreference() const {
  if (env_.optionalSettings == nullptr)
    return CT_PATH_AUTO;
  const auto text = env_.optionalSettings->GetString("quorvane.ui.pathPreference");
  if (text == "direct")
    return CT_PATH_DIRECT;
  if (text == "relay")
    return CT_PATH_RELAY;
  if (text == "relay-tcp")
    return CT_PATH_RELAY_TCP;
  return CT_PATH_AUTO;
}

std::shared_ptr<BrokerClient::ClientHandle> BrokerClient::EnsureClient() {
  {
    Platform::MutexLock lock(handleLock_);
    if (closed_)
      return nullptr;
    if (transport_)
      return transport_;
  }
  if (rendezvousUrls_.empty())
    return nullptr;
  std::vector<const char*> urls;
  for (const auto& url : rendezvousUrls_)
    urls.push_back(url.c_str());
  ct_client_config config{};
  config.rendezvous_urls = urls.data();
  config.rendezvous_url_count = urls.size();
  config.stun_endpoint = stunUrl_ ? stunUrl_->c_str() : nullptr;
  config.request_timeout_ms = connectTimeoutMs_;
  config.path_preference = PathPreference();
  ct_client* raw = nullptr;
  if (ct_client_create(&config, &raw) != CT_OK || raw == nullptr)
    return nullptr;
  auto made = std::make_shared<ClientHandle>(raw);
  Platform::MutexLock lock(handleLock_);
  if (closed_)
    return nullptr; // `made` is destroyed after the guard, so the free runs unlocked
  if (transport_)
    return transport_;
  transport_ = made;
  return made;
}

void BrokerClient::Prewarm() {
  env_.pool->Run([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self)
      return;
    if (auto client = self->EnsureClient())
      (void)ct_client_prewarm(client->client);
  });
}

void BrokerClient::Connect(const std::string& machineUuid, const std::string& token,
                           const std::string& traceId) {
  // The session token waits for the worker in one block that is zeroed when the task goes, run
  // or not; a copy of the task shares it.
  auto secret = std::make_shared<const WipedString>(token);
  env_.pool->Run([weak = weak_from_this(), machineUuid, secret, traceId] {
    auto self = weak.lock();
    if (!self)
      return;
    TransportConnectResult outcome = self->ConnectNow(machineUuid, secret->c_str(), traceId);
    if (outcome.kind == TransportConnectResult::Kind::abandoned)
      return;
    const std::string path = self->PathName();
    self->env_.main->Post([weak, outcome, path] {
      auto client = weak.lock();
      if (!client)
        return;
      std::shared_ptr<BrokerClientDelegate> delegate;
      {
        Platform::MutexLock lock(client->handleLock_);
        if (client->closed_)
          return; // closed after the outcome: nobody waits for it any more
        delegate = client->delegate_.lock();
      }
      if (!delegate)
        return;
      if (outcome.kind == TransportConnectResult::Kind::ok)
        delegate->OnBrokerSessionEstablished(*client, path);
      else
        delegate->OnBrokerConnectFailed(*client, outcome.code, outcome.message);
    });
  });
}

BrokerClient::TransportConnectResult BrokerClient::ConnectNow(const std::string& machineUuid,
                                                              const char* token,
                                                              const std::string& traceId) {
  TransportConnectResult outcome;
  auto client = EnsureClient();
  if (!client) {
    Platform::MutexLock lock(handleLock_);
    if (closed_)
      outcome.kind = TransportConnectResult::Kind::abandoned;
    outcome.message = "ct_client_create failed";
    return outcome;
  }
  ct_client_set_path_preference(client->client, PathPreference());
  if (!traceId.empty() && ct_client_set_trace_id(client->client, traceId.c_str()) != CT_OK)
    Log("[BrokerClient] the app traceId is not a valid traceId; the transport keeps its own");
  ct_session* raw = nullptr;
  const ct_result rc = ct_client_connect(client->client, token, machineUuid.c_str(), &raw);
  if (rc == CT_OK && raw != nullptr) {
    auto session = std::make_shared<SessionHandle>(raw);
    {
      Platform::MutexLock lock(handleLock_);
      if (!closed_ && transport_ == client) {
        session_ = session;
        selfRetain_ = shared_from_this();
        controlHandshakes_ = 0;
        violated_ = false;
        handoffs_.control.Resume();
      } else {
        outcome.kind = TransportConnectResult::Kind::abandoned;
      }
    }
    if (outcome.kind == TransportConnectResult::Kind::abandoned) {
      // Closed while the transport held the connect: undo quietly; `session` and `client` are
      // freed here, on this thread, as they go.
      ct_session_close(raw);
      return outcome;
    }
    outcome.kind = SessionUp(client) ? TransportConnectResult::Kind::ok
                                     : TransportConnectResult::Kind::abandoned;
    return outcome;
  }
  return ConnectFailed(std::move(client), rc, raw);
}

// The transport's reason, and the handles dropped so that the next connect starts afresh.
BrokerClient::TransportConnectResult
BrokerClient::ConnectFailed(std::shared_ptr<ClientHandle> client, int32_t rc, ct_session* raw) {
  TransportConnectResult outcome;
  const char* code = ct_client_last_error(client->client);
  const char* detail = ct_client_last_error_detail(client->client);
  outcome.code = code != nullptr ? code : "unknown";
  const std::string detailText = detail != nullptr ? detail : "";
  if (raw != nullptr) {
    ct_session_close(raw);
    ct_session_free(raw);
  }
  bool closedByUser = false;
  {
    Platform::MutexLock lock(handleLock_);
    closedByUser = closed_;
  }
  client.reset();
  Teardown(false);
  outcome.kind =
      closedByUser ? TransportConnectResult::Kind::abandoned : TransportConnectResult::Kind::failed;
  outcome.message =
      "ct_client_connect rc=" + std::to_string(rc) + " code=" + outcome.code + " " + detailText;
  return outcome;
}

// Remembers the STUN server the transport found (for the next pre-warm) and the rendezvous
// address that answered.
void BrokerClient::RememberRendezvous(const std::shared_ptr<ClientHandle>& client) {
  if (env_.optionalSettings != nullptr) {
    const char* stun = ct_client_stun_endpoint(client->client);
    if (stun != nullptr && *stun != '\0' &&
        env_.optionalSettings->GetString("broker.stunEndpoint") != std::string(stun)) {
      env_.optionalSettings->Set("broker.stunEndpoint", std::string(stun));
      Log(std::string("[BrokerClient] remembered stun endpoint ") + stun +
          " for the next pre-warm");
    }
    const char* url = ct_client_last_rendezvous_url(client->client);
    if (url != nullptr && *url != '\0') {
      std::string text(url);
      env_.optionalSettings->Set("quorvane.lastRendezvousUrl", text.substr(0, text.find('|')));
    }
  }
}

// Steps after a connect succeeded, in order; the hello is the session's first message and leaves
// before the success report. False when close() ran meanwhile: the link stays closed.
bool BrokerClient::SessionUp(const std::shared_ptr<ClientHandle>& client) {
  RememberRendezvous(client);
  std::shared_ptr<SessionHandle> session;
  {
    Platform::MutexLock lock(handleLock_);
    session = session_;
  }
  if (!session)
    return false;
  ReadPathNames(session->session);
  RecordPreferenceOutcome(PathPreference(), PathName());
  ct_session_on_recv(session->session, &BrokerClient::OnStreamBytes, this);
  ct_session_on_datagram(session->session, &BrokerClient::OnDatagram, this);
  ct_session_on_event(session->session, &BrokerClient::OnEvent, this);
  {
    // close() may have run since the session was stored; it clears `established` under this
    // lock too, so a closed link is never marked established again.
    Platform::MutexLock lock(handleLock_);
    if (closed_ || session_ != session)
      return false;
    established_ = true;
  }
  PublishSessionId(session->session);
  const char* trace = ct_client_trace_id(client->client);
  const std::string relay = RelayName();
  Log("[BrokerClient] session up via " + PathName() + " endpoint=" + EndpointName() +
      (relay.empty() ? "" : " relay=" + relay) + " trace=" + (trace != nullptr ? trace : ""));
  SendHello();
  return true;
}

void BrokerClient::SendHello() {
  Send(Hello());
}

// What the client can take, remembered for the routing, in the hello that tells the machine.
std::vector<uint8_t> BrokerClient::Hello() {
  uint16_t caps =
      Capabilities::ClientWord(env_.optionalHardware444 && env_.optionalHardware444(),
                               env_.optionalHardware10Bit && env_.optionalHardware10Bit());
  if (env_.advertiseDatagramVideo)
    caps |= Capabilities::datagramVideo;
  const uint16_t caps2 =
      Capabilities::ClientWord2(env_.optionalUsbSharingEnabled && env_.optionalUsbSharingEnabled());
  {
    Platform::MutexLock lock(handleLock_);
    advertisedCaps_ = caps;
    advertisedCaps2_ = caps2;
  }
  dgramVideoOk_ = false;
  return MakeHelloMessage(caps, caps2, 0);
}

// close() may run at any point of this: it marks the link closed and then withdraws the id under
// sessionIdLock_, so either this sees the link closed and publishes nothing, or its id goes out
// first and close()'s withdrawal follows.
void BrokerClient::PublishSessionId(ct_session* session) {
  if (!env_.optionalPublishSessionId)
    return;
  char id[27] = {};
  if (ct_session_id_string(session, id) != CT_OK)
    return;
  Platform::MutexLock idLock(sessionIdLock_);
  {
    Platform::MutexLock lock(handleLock_);
    if (closed_ || !established_)
      return;
  }
  withdrawSessionId_ = env_.optionalPublishSessionId(std::string(id, strnlen(id, sizeof id)));
}

void BrokerClient::ReadPathNames(ct_session* session) {
  const char* kind = ct_session_path_kind(session);
  const char* endpoint = ct_session_endpoint(session);
  const char* relay = ct_session_relay_name(session);
  Platform::MutexLock lock(namesLock_);
  pathName_ = kind != nullptr && *kind != '\0' ? kind : "unknown";
  endpointName_ = endpoint != nullptr ? endpoint : "";
  relayName_ = relay != nullptr ? relay : "";
}

void BrokerClient::RecordPreferenceOutcome(int32_t preference, const std::string& path) {
  if (env_.optionalSettings == nullptr)
    return;
  constexpr const char* kKey = "quorvane.ui.lastPreferenceOutcome";
  const bool known = path == "direct" || path == "relay-udp" || path == "relay-tcp";
  const bool met = preference == CT_PATH_AUTO ||
                   (preference == CT_PATH_DIRECT && path == "direct") ||
                   (preference == CT_PATH_RELAY && (path == "relay-udp" || path == "relay-tcp")) ||
                   (preference == CT_PATH_RELAY_TCP && path == "relay-tcp");
  if (met || !known) {
    env_.optionalSettings->Remove(kKey);
    return;
  }
  const char* wish = preference == CT_PATH_DIRECT  ? "a direct connection"
                     : preference == CT_PATH_RELAY ? "relay"
                                                   : "relay over TCP";
  const char* got = path == "direct"      ? "a direct connection"
                    : path == "relay-tcp" ? "relay over TCP"
                                          : "relay over UDP";
  env_.optionalSettings->Set(kKey, std::string("you asked for ") + wish + ", you got " + got);
}

std::string BrokerClient::PathName() const {
  Platform::MutexLock lock(namesLock_);
  return pathName_;
}
std::string BrokerClient::EndpointName() const {
  Platform::MutexLock lock(namesLock_);
  return endpointName_;
}
std::string BrokerClient::RelayName() const {
  Platform::MutexLock lock(namesLock_);
  return relayName_;
}
std::shared_ptr<BrokerClient::SessionHandle> BrokerClient::OpenSession() const {
  std::shared_ptr<SessionHandle> session;
  {
    Platform::MutexLock lock(handleLock_);
    session = session_;
  }
  if (!session || !session->session)
    return nullptr;
  return session;
}
std::optional<ct_session_stats> BrokerClient::SessionStats() const {
  auto session = OpenSession();
  ct_session_stats stats{};
  if (!session || ct_session_get_stats(session->session, &stats) != 0)
    return std::nullopt;
  return stats;
}
std::optional<uint32_t> BrokerClient::PathRttMs() const {
  auto stats = SessionStats();
  if (!stats || stats->rtt_ms == 0)
    return std::nullopt;
  return stats->rtt_ms;
}
uint64_t BrokerClient::PeerCandidatesDropped() const {
  auto session = OpenSession();
  ct_session_extra_stats extra{};
  extra.size = sizeof extra;
  if (!session || ct_session_get_extra_stats(session->session, &extra) != 0)
    return 0;
  // A library older than this figure fills less and says so in the size.
  constexpr uint64_t end = offsetof(ct_session_extra_stats, peer_candidates_dropped) +
                           sizeof extra.peer_candidates_dropped;
  return extra.size >= end ? extra.peer_candidates_dropped : 0;
}
uint64_t BrokerClient::RecvBytesTotal() const {
  Platform::MutexLock lock(recvLock_);
  return recvBytesTotal_;
}
uint64_t BrokerClient::VideoBytesTotal() const {
  Platform::MutexLock lock(recvLock_);
  return videoBytesTotal_;
}
uint64_t BrokerClient::BadEnvelopes() const {
  Platform::MutexLock lock(recvLock_);
  return cutter_.BadEnvelopes();
}
uint16_t BrokerClient::AdvertisedCaps() const {
  Platform::MutexLock lock(handleLock_);
  return advertisedCaps_;
}
uint16_t BrokerClient::AdvertisedCaps2() const {
  Platform::MutexLock lock(handleLock_);
  return advertisedCaps2_;
}
DgramReassembler::Stats BrokerClient::DatagramStats() const {
  Platform::MutexLock lock(dgLock_);
  return reassembler_.GetStats();
}
std::array<uint64_t, 6> BrokerClient::SendCounts() const {
  std::array<uint64_t, 6> out{};
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = sendCounts_[i].load();
  return out;
}

SendResult BrokerClient::Send(std::span<const uint8_t> message) {
  std::shared_ptr<SessionHandle> session;
  {
    Platform::MutexLock lock(handleLock_);
    session = session_;
  }
  SendResult result = SendResult::queued;
  if (!session || !established_) {
    result = SendResult::notEstablished;
  } else if (message.empty()) {
    result = SendResult::badMessage;
  } else {
    const ct_result rc = ct_session_send(session->session, message.data(), message.size());
    if (rc == CT_OK) {
      result = SendResult::queued;
    } else if (rc == CT_CLOSED) {
      result = SendResult::closed;
      if (established_.exchange(false))
        ReportDisconnect();
    } else if (rc == CT_SEND_BACKLOG_FULL) {
      result = SendResult::queueFull;
    } else if (rc == CT_INVALID_ARG) {
      result = SendResult::badMessage;
    } else {
      result = SendResult::failed;
    }
  }
  sendCounts_[static_cast<size_t>(result)].fetch_add(1, std::memory_order_relaxed);
  if (result != SendResult::queued)
    NoteSendFailure(result);
  return result;
}

// The transport found the session closed: the controller hears of it once, on the main thread.
void BrokerClient::ReportDisconnect() {
  env_.main->Post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self)
      return;
    std::shared_ptr<NetworkClientDelegate> delegate;
    {
      Platform::MutexLock lock(self->handleLock_);
      delegate = self->recvDelegate_.lock();
    }
    if (delegate)
      delegate->OnDisconnect(*self, std::nullopt);
  });
}

// One line at most once a second, with how many sends failed since the last one.
void BrokerClient::NoteSendFailure(SendResult result) {
  const double now =
      std::chrono::duration<double>(env_.clock->MonotonicNow().time_since_epoch()).count();
  uint64_t count = 0;
  {
    Platform::MutexLock lock(sendLogLock_);
    ++failuresSinceLog_;
    if (now - lastSendLogAt_ < 1.0)
      return;
    lastSendLogAt_ = now;
    count = failuresSinceLog_;
    failuresSinceLog_ = 0;
  }
  Log(std::string("[BrokerClient] send failed: ") + SendResultName(result) + " (" +
      std::to_string(count) + " failed sends since the last report)");
}

SendResult BrokerClient::SendFrameAck(uint32_t frameId, uint32_t decodeUs) {
  return Send(MakeFrameAckMessage(frameId, decodeUs));
}

void BrokerClient::SendMonitorLayout(const std::vector<QuorvaneMonitorDesc>& monitors) {
  Send(MakeMonitorLayoutMessage(monitors));
  std::vector<uint8_t> ids;
  for (const auto& m : monitors)
    ids.push_back(m.monitorId);
  UpdateHeadSessions(ids);
}

std::string BrokerClient::TransportDescription() const {
  if (!established_)
    return "\u2014";
  Platform::MutexLock lock(namesLock_);
  const std::string& label = relayName_.empty() ? endpointName_ : relayName_;
  return "TLS1.3 (broker " + pathName_ + (label.empty() ? "" : " " + label) + ")";
}

void BrokerClient::Close() {
  Teardown(true);
}

void BrokerClient::StopDelivery() {
  {
    Platform::MutexLock lock(handleLock_);
    closed_ = true;
    established_ = false;
  }
  // A sound packet already past its check on an I/O thread lands before this returns: the
  // controller stops the player next, and a packet after that would start it again.
  Platform::MutexLock wait(audioLock_);
}

void BrokerClient::WakeSession() {
  std::shared_ptr<SessionHandle> session;
  {
    Platform::MutexLock lock(handleLock_);
    session = session_;
  }
  // Outside the lock: the transport may take its own locks, and the receive thread takes
  // handleLock_ from inside the transport's callbacks.
  if (session)
    ct_session_wake(session->session);
}

void BrokerClient::Teardown(bool markClosed) {
  established_ = false;
  std::map<uint8_t, std::shared_ptr<HeadSession>> heads;
  std::vector<std::shared_ptr<HeadSession>> dropped;
  std::shared_ptr<SessionHandle> session;
  std::shared_ptr<ClientHandle> client;
  std::shared_ptr<BrokerClient> keep;
  {
    Platform::MutexLock lock(handleLock_);
    if (markClosed)
      closed_ = true;
    established_ = false; // again under the lock: see sessionUp
    heads.swap(heads_);
    dropped.swap(headsClosing_);
    session = std::move(session_);
    client = std::move(transport_);
    keep = std::move(selfRetain_);
  }
  {
    // After the link is marked closed: see PublishSessionId. Only this link's own id goes: a
    // newer link may have published its own by the time an older one's close runs.
    Platform::MutexLock idLock(sessionIdLock_);
    if (withdrawSessionId_)
      std::exchange(withdrawSessionId_, nullptr)();
  }
  // A receive thread waiting for the main loop to catch up must not hold the close below.
  handoffs_.control.Release();
  // Each session may spend up to a second delivering what was queued: close them together, so
  // that the link's close takes about that second however many heads it has.
  std::vector<std::thread> headClosers;
  for (auto& [index, head] : heads)
    dropped.push_back(std::move(head));
  heads.clear();
  for (auto& head : dropped)
    headClosers.emplace_back([head = std::move(head)] { head->Close(); });
  dropped.clear();
  if (session)
    ct_session_close(session->session); // no callback of ours runs after this returns
  for (auto& closer : headClosers)
    closer.join();
  session.reset(); // freed here unless a send still holds it
  client.reset();  // freed here unless a connect or attach still runs
  // `keep` goes last, possibly with this object.
}

} // namespace Quorvane::Stream