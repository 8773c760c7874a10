/*
 * Keeps a second connection ready beside the one in use: it steps the binding proof, sends
 * keep-alives and judges from received bytes whether the peer is still there. The owner passes
 * arriving datagrams to Receive and calls Tick regularly, with WaitUs bounding the pause between
 * ticks. Proof state, refusal and the time last heard are the shared state from which State
 * derives its answer. When coordinated, Tick also looks for 8-byte failover markers on stream 0,
 * once the proof is verified, and returns what it found.
 */
#include "transport/core/StandbyRelay.h"

#include <cstring>

#include "transport/base/Log.h"
#include "transport/core/FailoverMarker.h"

namespace Quorvane::Transport {

// Tick passes State() cast to a number, so these cases must keep step with the values of
// StandbyState.
const char* StandbyStateName(uint8_t state) {
  switch (state) {
  case 0:
    return "usable";
  case 2:
    return "closed";
  case 3:
    return "unbound";
  case 4:
    return "silent";
  case 5:
    return "refused";
  default:
    return "none";
  }
}

StandbyRelay::StandbyRelay(std::unique_ptr<Ice::RelayPath> relay,
                           std::unique_ptr<SessionConnection> quic, bool coordinated,
                           std::string traceId, uint64_t now)
    : relay_(std::move(relay)), quic_(std::move(quic)), coordinated_(coordinated),
      traceId_(std::move(traceId)), createdMs_(now), lastHeardMs_(now) {
  if (relay_)
    relay_->SetStandby(true);
  // Bytes received before this point are the baseline; only growth beyond it counts as hearing the
  // peer.
  if (quic_)
    lastProgress_ = quic_->PathStats().recvBytes;
}

StandbyRelay::~StandbyRelay() {
  Release("standby released");
}

void StandbyRelay::Release(const char* reason) {
  if (quic_)
    quic_->Abort(reason);
}

std::string StandbyRelay::DisplayName() const {
  return relay_ ? relay_->DisplayName() : "-";
}

// The order decides when several conditions hold: a refused standby reads as refused even after
// its connection closes. Silence is judged only once the proof is verified; a pending or failed
// proof reads as unbound.
StandbyState StandbyRelay::State(uint64_t now) {
  if (!quic_ || !relay_)
    return StandbyState::none;
  if (refused_)
    return StandbyState::refused;
  if (quic_->IsClosed())
    return StandbyState::closed;
  if (proof_ == ProofState::verified) {
    return now - lastHeardMs_ < kSilentAfterMs ? StandbyState::usable : StandbyState::silent;
  }
  return StandbyState::unbound;
}

bool StandbyRelay::Matches(const Net::Address& address) {
  return quic_ && quic_->CurrentPeer() == address;
}

void StandbyRelay::Receive(const uint8_t* data, size_t length, const Net::Address& from,
                           uint64_t now) {
  if (quic_)
    quic_->Receive(data, length, from, now);
}

void StandbyRelay::SendMarker(const uint8_t marker[8], uint64_t now) {
  if (!quic_)
    return;
  quic_->WriteStream(0, marker, 8);
  (void)quic_->Flush(now,
                     nullptr); // a connection that cannot send shows as closed on the next tick
}

// UINT64_MAX means the standby sets no deadline. A pending proof is stepped by Tick, so it needs
// the caller's poll interval rather than the connection's own timer.
uint64_t StandbyRelay::WaitUs(uint64_t pollUs) {
  if (!quic_ || quic_->IsClosed())
    return UINT64_MAX;
  if (proof_ == ProofState::pending)
    return pollUs;
  return quic_->TimeoutUs();
}

// Returns 0 for no signal, 1 when a host has the client's notice, 2 when a client has the host's
// request.
int StandbyRelay::Tick(const Net::DatagramSocket* socket, uint64_t now, Role role) {
  if (!quic_)
    return 0;
  if (quic_->TimeoutMs() == 0)
    quic_->OnTimeout();
  if (proof_ == ProofState::pending) {
    proof_ = quic_->StepProof(now);
    if (proof_ == ProofState::failed && !failureLogged_) {
      failureLogged_ = true;
      const char* why = quic_->ProofWhy();
      Log::Write("TransportRecovery", "standby binding failed relay=%s code=%s why=%s tr=%s",
                 DisplayName().c_str(), ErrorCodeName(quic_->ProofError()), why && *why ? why : "-",
                 traceId_.c_str());
    }
    // Bytes read past the proof already belong to the marker stream, so they enter the buffer
    // before ScanMarkers reads more.
    if (proof_ == ProofState::verified) {
      std::vector<uint8_t> rest = quic_->TakeProofLeftover();
      buffer_.insert(buffer_.end(), rest.begin(), rest.end());
    }
  }
  if (proof_ == ProofState::verified && !boundLogged_) {
    boundLogged_ = true;
    Log::Write("TransportRecovery", "standby bound relay=%s after=%llums coordinated=%d tr=%s",
               DisplayName().c_str(), static_cast<unsigned long long>(now - createdMs_),
               coordinated_ ? 1 : 0, traceId_.c_str());
  }
  if (quic_->IsEstablished() && now - lastKeepAliveMs_ > kKeepaliveMs - 1) {
    lastKeepAliveMs_ = now;
    quic_->SendKeepalive(now);
  }
  (void)quic_->Flush(now,
                     nullptr); // a connection that cannot send shows as closed on the next tick
  const uint64_t recv = quic_->PathStats().recvBytes;
  // The peer counts as heard at the time of this tick, not at the datagram's arrival.
  if (recv > lastProgress_) {
    lastHeardMs_ = now;
    lastProgress_ = recv;
  }
  if (relay_ && socket && relay_->KeepaliveDue(now)) {
    std::vector<uint8_t> hello;
    if (relay_->SealHello(hello, now))
      socket->SendTo(hello.data(), hello.size(), quic_->CurrentPeer());
  }
  int signal = 0;
  if (coordinated_ && proof_ == ProofState::verified && !refused_)
    signal = ScanMarkers(role);
  const auto state = static_cast<uint8_t>(State(now));
  if (state != reportedState_) {
    Log::Write("TransportRecovery", "standby %s relay=%s tr=%s", StandbyStateName(state),
               DisplayName().c_str(), traceId_.c_str());
    reportedState_ = state;
  }
  return signal;
}

// Consumes whole markers and keeps a partial one for the next tick: a client holding 20 bytes, two
// requests and 4 bytes more, drops 16, keeps 4 and returns 2.
int StandbyRelay::ScanMarkers(Role role) {
  quic_->ReadStream(0, buffer_);
  if (buffer_.size() < 8)
    return 0;
  const uint8_t* expected = role == Role::host ? kFailoverNotice : kFailoverRequest;
  size_t pos = 0;
  int signal = 0;
  while (buffer_.size() - pos >= 8) {
    // One mismatch refuses the standby for good and discards a signal found earlier in this pass.
    // The unexpected bytes stay at the front of the buffer.
    if (std::memcmp(buffer_.data() + pos, expected, 8) != 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
      refused_ = true;
      Log::Write("TransportRecovery", "standby refused reason=unexpected_bytes len=%zu tr=%s",
                 buffer_.size(), traceId_.c_str());
      return 0;
    }
    pos += 8;
    // A host stops at the first notice and leaves what follows it in the buffer; a client goes on,
    // so repeated requests merge into one signal.
    if (role == Role::host) {
      signal = 1;
      break;
    }
    signal = 2;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  return signal;
}

} // namespace Quorvane::Transport
