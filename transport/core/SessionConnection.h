#pragma once
// What a session needs from the QUIC connection of one path. The session, its send queue, receive
// pump and standby talk to this interface only, so their logic runs against a scripted fake in
// tests; the production implementation wraps the QUIC driver.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/base/ErrorCode.h"
#include "transport/base/Status.h"
#include "transport/net/Address.h"
#include "transport/quic/ConnectionRecords.h"

namespace Quorvane::Transport {
namespace Net {
class CoalescedReceiver;
}

// The driver's records, handed on as they are.
using ConnectionStats = QuicPathStats;
using ConnectionSendFigures = QuicSendFigures;
using ConnectionPeerError = QuicPeerError;
using ConnectionPathEvent = QuicPathEvent;

// The binding proof of a connection, as far as the standby needs it.
enum class ProofState : uint8_t { pending = 0, verified = 1, failed = 2 };

// Threads: the race thread drives it until the session takes it over; from then on the session's
// I/O thread, and readers of its figures, call it only under the session's stateMutex_.
class SessionConnection {
public:
  virtual ~SessionConnection() = default;

  // Receive side of the socket.
  virtual bool AcceptsSource(const Net::Address& from) = 0;
  virtual bool Receive(const uint8_t* data, size_t length, const Net::Address& from,
                       uint64_t nowMs) = 0;
  virtual bool OwnsPacket(const uint8_t* data, size_t length) = 0;
  // The relay tags of one read's datagrams, checked together: checked[i] for the read's i-th
  // datagram. By default none is checked ahead.
  virtual void CheckRelayTags(const Net::CoalescedReceiver& /*reader*/,
                              std::vector<uint8_t>& checked) {
    checked.clear();
  }
  // Receive of a datagram whose relay tag CheckRelayTags passed, during the same read.
  virtual bool ReceiveTagChecked(const uint8_t* data, size_t length, const Net::Address& from,
                                 uint64_t nowMs) {
    return Receive(data, length, from, nowMs);
  }

  // Timers and sending.
  virtual uint64_t TimeoutMs() = 0;
  virtual uint64_t TimeoutUs() = 0; // the same to the microsecond
  // How long the loop's next wait stays awake first (QuicConnection::AwakeUs); 0: it just waits.
  virtual uint64_t AwakeUs() { return 0; }
  virtual void OnTimeout() = 0;
  virtual Status Flush(uint64_t nowMs, uint64_t* packetsSent) = 0;
  virtual void SendKeepalive(uint64_t nowMs) = 0;

  // Channel streams: a write keeps every byte until the peer acknowledged it.
  virtual int64_t WriteStream(uint8_t channel, const uint8_t* data, size_t length) = 0;
  // The same with bytes the caller gives up, which a connection may keep without a copy.
  virtual int64_t WriteStreamOwned(uint8_t channel, std::vector<uint8_t>&& bytes) {
    return WriteStream(channel, bytes.data(), bytes.size());
  }
  // Bytes written on the channel's stream that the peer has not acknowledged yet.
  virtual uint64_t UnackedBytes(uint8_t channel) = 0;
  virtual int64_t ReadStream(uint8_t channel, std::vector<uint8_t>& out) = 0;
  virtual std::vector<uint8_t> ReadableChannels() = 0;
  // DATAGRAM frames; a negative result means the frame was not queued.
  virtual int64_t SendDatagram(const uint8_t* data, size_t length) = 0;
  virtual size_t ReceiveDatagrams(const std::function<void(const uint8_t*, size_t)>& handler) = 0;

  // State and figures.
  virtual bool IsEstablished() = 0;
  virtual bool IsClosed() = 0;
  virtual bool PeerError(ConnectionPeerError* out) = 0;
  virtual ConnectionStats PathStats() = 0;
  virtual ConnectionSendFigures SendFigures() = 0;
  virtual Net::Address CurrentPeer() = 0;
  virtual bool IsOnRelayPath() = 0;
  virtual Net::Address RelayAddress() = 0;
  virtual std::vector<ConnectionPathEvent> TakePathEvents() = 0;
  // Spare connection ids let the peer move to a new address.
  virtual void IssueConnectionIds() = 0;
  // Moving this end to another path; a connection that cannot move refuses.
  virtual bool CanMigrate() { return false; }
  virtual bool ProbePath(const Net::Address&) { return false; }
  virtual bool IsPathValidated(const Net::Address&) { return false; }
  virtual bool MigrateTo(const Net::Address&) { return false; }

  // Ending.
  virtual bool CloseWithCode(uint64_t code, const std::string& reason, uint64_t nowMs) = 0;
  virtual void RepeatClose(uint64_t nowMs) = 0;
  virtual void Abort(const char* reason) = 0;

  // The binding proof on this connection's main stream (a standby's; an active connection has
  // passed it before the session took it). Once verified, TakeProofLeftover hands out what
  // followed the peer's proof on the main stream.
  virtual ProofState StepProof(uint64_t nowMs) = 0;
  virtual ErrorCode ProofError() = 0;
  virtual const char* ProofWhy() = 0;
  virtual std::vector<uint8_t> TakeProofLeftover() = 0;
};

} // namespace Quorvane::Transport
