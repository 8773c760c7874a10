#pragma once

#include <memory>
#include <set>

#include "transport/core/SessionConnection.h"
#include "transport/quic/QuicConnection.h"
#include "transport/quic/SessionBinding.h"

namespace Quorvane::Transport {

// The session's view of one QUIC connection, with the path wrapper it seals through (owned here
// so that it outlives the connection) and, for a standby, its binding proof still to run.
//
// Threads: as SessionConnection: one thread at a time, under the session's stateMutex_.
class QuicSessionConnection : public SessionConnection {
public:
  // An active connection whose proof the race already ran.
  QuicSessionConnection(std::unique_ptr<QuicPathWrapper> wrapper,
                        std::unique_ptr<QuicConnection> quic);
  // A connection whose proof is still to be stepped (a standby).
  QuicSessionConnection(std::unique_ptr<QuicPathWrapper> wrapper,
                        std::unique_ptr<QuicConnection> quic, Bind::BindingProof proof);
  ~QuicSessionConnection() override;

  QuicConnection& Quic() { return *quic_; }

  bool AcceptsSource(const Net::Address& from) override { return quic_->AcceptsSource(from); }
  bool Receive(const uint8_t* data, size_t length, const Net::Address& from,
               uint64_t nowMs) override {
    return quic_->Receive(data, length, from, nowMs);
  }
  bool OwnsPacket(const uint8_t* data, size_t length) override {
    return quic_->OwnsPacket(data, length);
  }
  void CheckRelayTags(const Net::CoalescedReceiver& reader,
                      std::vector<uint8_t>& checked) override {
    quic_->CheckRelayTags(reader, checked);
  }
  bool ReceiveTagChecked(const uint8_t* data, size_t length, const Net::Address& from,
                         uint64_t nowMs) override {
    return quic_->Receive(data, length, from, nowMs, true);
  }
  uint64_t TimeoutMs() override { return quic_->TimeoutMs(); }
  uint64_t TimeoutUs() override { return quic_->TimeoutUs(); }
  uint64_t AwakeUs() override { return quic_->AwakeUs(); }
  void OnTimeout() override { quic_->OnTimeout(); }
  Status Flush(uint64_t nowMs, uint64_t* packetsSent) override;
  void SendKeepalive(uint64_t nowMs) override { quic_->SendKeepalive(nowMs); }
  int64_t WriteStream(uint8_t channel, const uint8_t* data, size_t length) override;
  int64_t WriteStreamOwned(uint8_t channel, std::vector<uint8_t>&& bytes) override;
  uint64_t UnackedBytes(uint8_t channel) override;
  int64_t ReadStream(uint8_t channel, std::vector<uint8_t>& out) override {
    return quic_->RecvStream(channel).Read(out);
  }
  std::vector<uint8_t> ReadableChannels() override { return quic_->ReadableChannels(); }
  int64_t SendDatagram(const uint8_t* data, size_t length) override {
    return quic_->SendDatagram(data, length);
  }
  size_t ReceiveDatagrams(const std::function<void(const uint8_t*, size_t)>& handler) override {
    return quic_->ReceiveDatagrams(handler);
  }
  bool IsEstablished() override { return quic_->IsEstablished(); }
  bool IsClosed() override { return quic_->IsClosed(); }
  bool PeerError(ConnectionPeerError* out) override;
  ConnectionStats PathStats() override;
  ConnectionSendFigures SendFigures() override;
  Net::Address CurrentPeer() override { return quic_->CurrentPeer(); }
  bool IsOnRelayPath() override { return quic_->IsOnRelayPath(); }
  Net::Address RelayAddress() override { return quic_->RelayAddress(); }
  std::vector<ConnectionPathEvent> TakePathEvents() override;
  void IssueConnectionIds() override { quic_->IssueConnectionIds(); }
  bool CanMigrate() override { return quic_->CanMigrate(); }
  bool ProbePath(const Net::Address& to) override { return quic_->ProbePath(to); }
  bool IsPathValidated(const Net::Address& to) override { return quic_->IsPathValidated(to); }
  bool MigrateTo(const Net::Address& to) override { return quic_->MigrateTo(to); }
  bool CloseWithCode(uint64_t code, const std::string& reason, uint64_t nowMs) override {
    return quic_->CloseWithCode(code, reason, nowMs);
  }
  void RepeatClose(uint64_t nowMs) override { quic_->RepeatClose(nowMs); }
  // An aborted connection proves nothing more: a standby's pending proof lets go of the key.
  void Abort(const char* reason) override {
    quic_->Abort(reason);
    proof_.binding.reset();
  }
  ProofState StepProof(uint64_t nowMs) override;
  ErrorCode ProofError() override { return proof_.code; }
  const char* ProofWhy() override { return proof_.why; }
  std::vector<uint8_t> TakeProofLeftover() override;

private:
  // Declared first: destroyed after the connection that seals through it.
  std::unique_ptr<QuicPathWrapper> wrapper_;
  std::unique_ptr<QuicConnection> quic_;
  Bind::BindingProof proof_;
  std::set<uint8_t> writtenChannels_; // only these have send streams worth asking about
};

} // namespace Quorvane::Transport
