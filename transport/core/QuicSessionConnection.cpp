#include "transport/core/QuicSessionConnection.h"

namespace Quorvane::Transport {

QuicSessionConnection::QuicSessionConnection(std::unique_ptr<QuicPathWrapper> wrapper,
                                             std::unique_ptr<QuicConnection> quic)
    : wrapper_(std::move(wrapper)), quic_(std::move(quic)) {
  proof_.status = Bind::BindingProof::verified;
}

QuicSessionConnection::QuicSessionConnection(std::unique_ptr<QuicPathWrapper> wrapper,
                                             std::unique_ptr<QuicConnection> quic,
                                             Bind::BindingProof proof)
    : wrapper_(std::move(wrapper)), quic_(std::move(quic)), proof_(std::move(proof)) {}

QuicSessionConnection::~QuicSessionConnection() {
  quic_.reset();
}

Status QuicSessionConnection::Flush(uint64_t nowMs, uint64_t* packetsSent) {
  uint64_t bytes = 0;
  Status s = quic_->Flush(nowMs, &bytes);
  if (packetsSent)
    *packetsSent = bytes; // any non-zero figure means something went out
  return s;
}

int64_t QuicSessionConnection::WriteStream(uint8_t channel, const uint8_t* data, size_t length) {
  writtenChannels_.insert(channel);
  return quic_->SendStream(channel).Write(data, length, false);
}

uint64_t QuicSessionConnection::UnackedBytes(uint8_t channel) {
  if (writtenChannels_.count(channel) == 0)
    return 0;
  return quic_->SendStream(channel).Buffered();
}

bool QuicSessionConnection::PeerError(ConnectionPeerError* out) {
  QuicPeerError e;
  if (!quic_->PeerError(&e))
    return false;
  if (out)
    *out = {e.isApplication, e.code, e.reason};
  return true;
}

ConnectionStats QuicSessionConnection::PathStats() {
  const QuicPathStats p = quic_->PathStats();
  ConnectionStats s;
  s.rttMs = p.rttMs;
  s.minRttMs = p.minRttMs;
  s.deliveryRateBps = p.deliveryRateBps;
  s.maxBandwidthBps = p.maxBandwidthBps;
  s.lostBytes = p.lostBytes;
  s.cwndBytes = p.cwndBytes;
  s.sentBytes = p.sentBytes;
  s.recvBytes = p.recvBytes;
  return s;
}

ConnectionSendFigures QuicSessionConnection::SendFigures() {
  const QuicConnection::SendFigures f = quic_->Figures();
  return {f.datagramsSent, f.bytesSent, f.batchesSent, f.oversizePackets, f.largestBatch};
}

std::vector<ConnectionPathEvent> QuicSessionConnection::TakePathEvents() {
  std::vector<ConnectionPathEvent> out;
  for (const QuicPathEvent& e : quic_->TakePathEvents())
    out.push_back({e.kind, e.peer});
  return out;
}

ProofState QuicSessionConnection::StepProof(uint64_t nowMs) {
  return static_cast<ProofState>(Bind::BindingProof::Step(proof_, *quic_, nowMs));
}

std::vector<uint8_t> QuicSessionConnection::TakeProofLeftover() {
  return std::move(proof_.buffer);
}

} // namespace Quorvane::Transport
