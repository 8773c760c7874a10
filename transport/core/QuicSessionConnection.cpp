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

int64_t QuicSessionConnection::WriteStreamOwned(uint8_t channel, std::vector<uint8_t>&& bytes) {
  writtenChannels_.insert(channel);
  return quic_->SendStream(channel).WriteOwned(std::move(bytes), false);
}

uint64_t QuicSessionConnection::UnackedBytes(uint8_t channel) {
  // The main stream always exists, and the binding proof went out on it before this object
  // wrote anything: those bytes are held for the peer too. Other channels' streams open on
  // their first write, and asking one before would open it.
  if (channel != 0 && writtenChannels_.count(channel) == 0)
    return 0;
  return quic_->SendStream(channel).Buffered();
}

bool QuicSessionConnection::PeerError(ConnectionPeerError* out) {
  return quic_->PeerError(out);
}

ConnectionStats QuicSessionConnection::PathStats() {
  return quic_->PathStats();
}

ConnectionSendFigures QuicSessionConnection::SendFigures() {
  return quic_->Figures();
}

std::vector<ConnectionPathEvent> QuicSessionConnection::TakePathEvents() {
  return quic_->TakePathEvents();
}

ProofState QuicSessionConnection::StepProof(uint64_t nowMs) {
  return static_cast<ProofState>(Bind::BindingProof::Step(proof_, *quic_, nowMs));
}

std::vector<uint8_t> QuicSessionConnection::TakeProofLeftover() {
  return std::move(proof_.buffer);
}

} // namespace Quorvane::Transport
