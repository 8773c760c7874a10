// The QUIC driver's paths: which packets and sources belong to the connection, connection ids,
// probing and migration.
#include "transport/quic/QuicConnection.h"

#include <algorithm>
#include <cstring>

#include "transport/base/Log.h"
#include "transport/crypto/Crypto.h"
#include "transport/quic/QuicDetail.h"

namespace Quorvane::Transport {
using namespace QuicDetail;

// ---------------------------------------------------------------------------------------------
// Paths, connection ids, migration

bool QuicConnection::AcceptsSource(const Net::Address& from) {
  if (relay_ != nullptr && !relayAddress_.Empty() && from == relayAddress_)
    return true;
  MutexLock lock(mutex_);
  Net::Address current = migratedPeer_.Empty() ? peer_ : migratedPeer_;
  if (from == current)
    return true;
  if (conn_ == nullptr)
    return false;
  return std::find(knownPeers_.begin(), knownPeers_.end(), from) != knownPeers_.end();
}

bool QuicConnection::OwnsPacket(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0)
    return false;
  MutexLock lock(mutex_);
  if (conn_ == nullptr || scid_.empty())
    return false;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, length, scid_.size()) != 0)
    return false;
  for (const auto& id : knownScids_) {
    if (id.size() == vc.dcidlen && Crypto::ConstantTimeEqual(id.data(), vc.dcid, id.size())) {
      return true;
    }
  }
  return false;
}

void QuicConnection::IssueConnectionIds() {
  // ngtcp2 asks for new ids itself (the get_new_connection_id callback) whenever the peer has
  // room, so there is nothing to push here; the callback keeps knownScids in step.
}

std::vector<std::vector<uint8_t>> QuicConnection::KnownScids() {
  MutexLock lock(mutex_);
  return knownScids_;
}

std::vector<QuicPathEvent> QuicConnection::TakePathEvents() {
  MutexLock lock(mutex_);
  std::vector<QuicPathEvent> out;
  out.swap(pathEvents_);
  return out;
}

Net::Address QuicConnection::CurrentPeer() {
  MutexLock lock(mutex_);
  return migratedPeer_.Empty() ? peer_ : migratedPeer_;
}

bool QuicConnection::IsOnRelayPath() {
  if (relay_ == nullptr || relayAddress_.Empty())
    return false;
  return CurrentPeer() == relayAddress_;
}

bool QuicConnection::CanMigrate() {
  if (isServer_)
    return false;
  MutexLock lock(mutex_);
  // ngtcp2 0.12 does not count the peer's spare ids; the host hands them out together with
  // HANDSHAKE_DONE, and a probe or migration without one fails with CONN_ID_BLOCKED anyway.
  return conn_ != nullptr && handshakeConfirmed_;
}

bool QuicConnection::ProbePath(const Net::Address& to, uint64_t* sequence) {
  if (isServer_)
    return false;
  MutexLock lock(mutex_);
  if (conn_ == nullptr)
    return false;
  if (!handshakeConfirmed_)
    return false;
  Net::Address local;
  if (!LocalFor(to, local))
    return false;
  // The library checks the path with PATH_CHALLENGE and answers through the path-validation
  // callback (validated or failed). ngtcp2 0.12 has no check that leaves the connection where it
  // is: once the answer comes back it moves the connection onto the path, which the next read
  // notes as a migration; the caller's probation then runs on the new path and a failed one
  // moves back to the relay.
  PathHolder path(local, to);
  if (ngtcp2_conn_initiate_migration(conn_, &path.path, NowNs()) != 0)
    return false;
  AddOnce(knownPeers_, to);
  validatedPeers_.erase(std::remove(validatedPeers_.begin(), validatedPeers_.end(), to),
                        validatedPeers_.end());
  if (sequence != nullptr)
    *sequence = 0; // 0.12 does not say which spare id it took
  return true;
}

bool QuicConnection::IsPathValidated(const Net::Address& to) {
  MutexLock lock(mutex_);
  return std::find(validatedPeers_.begin(), validatedPeers_.end(), to) != validatedPeers_.end();
}

bool QuicConnection::MigrateTo(const Net::Address& to) {
  if (isServer_)
    return false;
  MutexLock lock(mutex_);
  if (conn_ == nullptr)
    return false;
  Net::Address current = migratedPeer_.Empty() ? peer_ : migratedPeer_;
  if (to == current)
    return true;
  Net::Address local;
  if (!LocalFor(to, local))
    return false;
  PathHolder path(local, to);
  if (ngtcp2_conn_initiate_immediate_migration(conn_, &path.path, NowNs()) != 0)
    return false;
  AddOnce(knownPeers_, to);
  migratedPeer_ = to;
  return true;
}

} // namespace Quorvane::Transport
