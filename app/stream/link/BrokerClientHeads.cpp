// Head sessions: one extra session a monitor, attached on the head-attach lane and dropped when
// the layout no longer lists its monitor.
#include "app/stream/link/BrokerClient.h"

#include "app/stream/link/BrokerClientHandles.h"
#include "platform/settings/Settings.h"
#include "transport/api/quorvane_transport.h"

#include <set>

namespace Quorvane::Stream {

std::vector<uint8_t> BrokerClient::HeadIndexes() const {
  Platform::MutexLock lock(handleLock_);
  std::vector<uint8_t> out;
  for (const auto& [index, head] : heads_)
    out.push_back(index);
  return out;
}

void BrokerClient::UpdateHeadSessions(const std::vector<uint8_t>& monitorIds) {
  if (env_.optionalSettings == nullptr ||
      env_.optionalSettings->GetBool(kHeadConnectionsKey) != true)
    return;
  std::set<uint8_t> wanted;
  for (uint8_t id : monitorIds)
    if (id < kMaxHeads)
      wanted.insert(id);
  std::vector<std::shared_ptr<HeadSession>> dropped;
  std::vector<uint8_t> missing;
  {
    Platform::MutexLock lock(handleLock_);
    for (auto it = heads_.begin(); it != heads_.end();) {
      if (wanted.count(it->first) == 0) {
        dropped.push_back(std::move(it->second));
        it = heads_.erase(it);
      } else {
        ++it;
      }
    }
    for (uint8_t index : wanted)
      if (heads_.count(index) == 0)
        missing.push_back(index);
  }
  // A head's close may spend a second delivering what was queued: not on the caller's (main)
  // thread. The lane also runs the attaches, so a monitor listed again attaches after its close.
  // A head keeps itself alive until closed, so the dropped ones wait in headsClosing_ rather
  // than in the task: should the lane drop its task (its pool stopped) or this client go first,
  // teardown closes them.
  if (!dropped.empty()) {
    {
      Platform::MutexLock lock(handleLock_);
      for (auto& head : dropped)
        headsClosing_.push_back(std::move(head));
    }
    headLane_->Post([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->CloseDroppedHeads();
    });
  }
  if (missing.empty())
    return;
  headLane_->Post([weak = weak_from_this(), missing] {
    for (uint8_t index : missing) {
      auto self = weak.lock();
      if (!self)
        return;
      self->AttachHead(index);
    }
  });
}

void BrokerClient::CloseDroppedHeads() {
  std::vector<std::shared_ptr<HeadSession>> heads;
  {
    Platform::MutexLock lock(handleLock_);
    heads.swap(headsClosing_);
  }
  for (const auto& head : heads)
    head->Close();
}

std::optional<std::array<uint8_t, 16>> BrokerClient::HeadSessionId() {
  std::shared_ptr<SessionHandle> session;
  {
    Platform::MutexLock lock(handleLock_);
    if (!established_)
      return std::nullopt;
    session = session_;
  }
  if (!session)
    return std::nullopt;
  std::array<uint8_t, 16> id{};
  if (ct_session_copy_id(session->session, id.data()) != CT_OK)
    return std::nullopt;
  return id;
}

// Frees what the transport may have made and says so, unless the link was closed meanwhile.
void BrokerClient::HeadAttachFailed(uint8_t index, int32_t rc, ct_session* raw) {
  if (raw != nullptr) {
    ct_session_close(raw);
    ct_session_free(raw);
  }
  bool closed = false;
  {
    Platform::MutexLock lock(handleLock_);
    closed = closed_;
  }
  if (!closed)
    Log("[BrokerClient] head " + std::to_string(index) + " did not attach (rc=" +
        std::to_string(rc) + ") \u2014 its video stays on the control session");
}

bool BrokerClient::AttachHead(uint8_t index) {
  if (env_.optionalSettings == nullptr ||
      env_.optionalSettings->GetBool(kHeadConnectionsKey) != true || index >= kMaxHeads)
    return false;
  const auto parent = HeadSessionId();
  if (!parent)
    return false;
  std::shared_ptr<ClientHandle> client;
  {
    Platform::MutexLock lock(handleLock_);
    if (!transport_ || heads_.count(index) != 0)
      return false;
    client = transport_;
  }
  ct_session* raw = nullptr;
  const ct_result rc = ct_client_attach_head(client->client, parent->data(), index, &raw);
  if (rc != CT_OK || raw == nullptr) {
    HeadAttachFailed(index, rc, raw);
    return false;
  }
  auto head =
      std::make_shared<HeadSession>(index, std::make_shared<SessionHandle>(raw), weak_from_this());
  head->Install(head);
  bool stored = false;
  {
    Platform::MutexLock lock(handleLock_);
    if (established_ && !closed_ && transport_ == client && heads_.count(index) == 0) {
      heads_[index] = head;
      stored = true;
    }
  }
  if (!stored) {
    // Closed or replaced while the transport attached it, or attached twice: undo at once.
    head->Close();
    return false;
  }
  const char* kind = ct_session_path_kind(head->Raw());
  Log("[BrokerClient] head " + std::to_string(index) + " has a session of its own via " +
      (kind != nullptr && *kind != '\0' ? kind : "unknown"));
  return true;
}

} // namespace Quorvane::Stream
