#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/core/SessionConnection.h"
#include "transport/ice/RelayPath.h"
#include "transport/net/DatagramSocket.h"

namespace Quorvane::Transport {

enum class StandbyState : uint8_t {
  usable = 0,
  none = 1,
  closed = 2,
  unbound = 3,
  silent = 4,
  refused = 5
};
const char* StandbyStateName(uint8_t state);
inline const char* StandbyStateName(StandbyState s) {
  return StandbyStateName(static_cast<uint8_t>(s));
}

// A second, fully set-up connection through another relay, kept warm and proven so that the
// session can switch to it at once. On coordinated sessions its main stream carries the failover
// markers until the switch. Driven by the session I/O thread under the session's stateMutex.
//
// Threads: the session I/O thread, under the session's stateMutex_; no lock of its own.
class StandbyRelay {
public:
  static constexpr uint64_t kSilentAfterMs = 6000;
  static constexpr uint64_t kKeepaliveMs = 2000;

  StandbyRelay(std::unique_ptr<Ice::RelayPath> relay, std::unique_ptr<SessionConnection> quic,
               bool coordinated, std::string traceId, uint64_t now);
  ~StandbyRelay();
  StandbyRelay(const StandbyRelay&) = delete;
  StandbyRelay& operator=(const StandbyRelay&) = delete;

  StandbyState State(uint64_t now);
  // 0 none, 1 a failover notice was read (host), 2 failover requests were read (client).
  int Tick(const Net::DatagramSocket* socket, uint64_t now, Role role);
  // How long the session's loop may wait before this needs a Tick, in microseconds: its
  // connection's next timer, or kPollMs-sized steps while its binding is being proven.
  uint64_t WaitUs(uint64_t pollUs);
  bool Matches(const Net::Address& address);
  void Receive(const uint8_t* data, size_t length, const Net::Address& from, uint64_t now);
  void SendMarker(const uint8_t marker[8], uint64_t now);
  void Release(const char* reason);
  void SetCoordinated(bool coordinated) { coordinated_ = coordinated; }

  // For the switch: the parts that become the session's active ones.
  std::unique_ptr<SessionConnection> TakeConnection() { return std::move(quic_); }
  std::unique_ptr<Ice::RelayPath> TakeRelay() { return std::move(relay_); }
  // What the main stream held after the proof and any markers.
  std::vector<uint8_t> TakeBuffered() { return std::move(buffer_); }

  SessionConnection* Connection() { return quic_.get(); }
  Ice::RelayPath* Relay() { return relay_.get(); }
  std::string DisplayName() const;

private:
  int ScanMarkers(Role role);

  std::unique_ptr<Ice::RelayPath> relay_;
  std::unique_ptr<SessionConnection> quic_;
  ProofState proof_ = ProofState::pending;
  bool coordinated_;
  const std::string traceId_;
  const uint64_t createdMs_;
  uint64_t lastKeepAliveMs_ = 0;
  uint64_t lastHeardMs_;
  uint64_t lastProgress_ = 0;
  bool refused_ = false;
  bool boundLogged_ = false;
  bool failureLogged_ = false;
  uint8_t reportedState_ = static_cast<uint8_t>(StandbyState::unbound);
  std::vector<uint8_t> buffer_; // main stream bytes after the proof
};

} // namespace Quorvane::Transport
