/*
 * Adapts QUIC connections to the attempt interfaces, over a direct socket or through a relay path.
 * The driver turns attempt parameters into a QuicAttemptConnection, which owns the connection and,
 * for a relay, the wrapper the connection uses to seal and open datagrams. Most calls are
 * forwarded; path events are sorted into two queues on the way, and Release hands both owned
 * objects to the caller.
 */
#include "transport/ice/QuicAttempt.h"

#include <utility>

namespace Quorvane::Transport::Ice {

// Returns the number of bytes written to out, with 0 standing for failure.
size_t RelayPathWrapper::Seal(const uint8_t* packet, size_t length, uint8_t* out, size_t capacity,
                              uint64_t nowMs) {
  size_t written = 0;
  if (!path_.SealData(packet, length, out, capacity, written, nowMs))
    return 0;
  return written;
}

size_t RelayPathWrapper::Frame(const uint8_t* packet, size_t length, uint8_t* out, size_t capacity,
                               uint64_t nowMs) {
  size_t written = 0;
  if (!path_.FrameData(packet, length, out, capacity, written, nowMs))
    return 0;
  return written;
}

void RelayPathWrapper::TagBatch(uint8_t* data, const uint16_t* lengths, size_t count) {
  path_.TagFramed(data, lengths, count);
}

void RelayPathWrapper::CheckTags(const uint8_t* const* datagrams, const size_t* lengths,
                                 size_t count, bool* checked) {
  path_.CheckTags(datagrams, lengths, count, checked);
}

// On rejected, payload and payloadLength are left as the caller set them.
QuicPathWrapper::Opened RelayPathWrapper::Open(const uint8_t* datagram, size_t length,
                                               uint64_t nowMs, const uint8_t*& payload,
                                               size_t& payloadLength, bool tagChecked) {
  RelayPacketType type = RelayPacketType::data;
  const uint8_t* opened = nullptr;
  size_t openedLength = 0;
  if (!path_.Open(datagram, length, opened, openedLength, type, nowMs, tagChecked))
    return Opened::rejected;
  // An opened packet without payload is reported as control even if its type is data, so a data
  // result has at least one byte.
  if (type != RelayPacketType::data || openedLength == 0) {
    payload = nullptr;
    payloadLength = 0;
    return Opened::control;
  }
  payload = opened;
  payloadLength = openedLength;
  return Opened::data;
}

// The wrapper is created first because params.relay is a raw pointer to it and the connection
// takes params over. Without a relay path, any relay the caller had set is cleared.
QuicAttemptConnection::QuicAttemptConnection(QuicConnectionParams params, RelayPath* relayPath) {
  if (relayPath != nullptr) {
    wrapper_ = std::make_unique<RelayPathWrapper>(*relayPath);
    params.relay = wrapper_.get();
  } else {
    params.relay = nullptr;
  }
  connection_ = std::make_unique<QuicConnection>(std::move(params));
}

QuicAttemptConnection::~QuicAttemptConnection() {
  // The connection may still seal a close through the wrapper while it goes.
  connection_.reset();
  wrapper_.reset();
}

// The released connection may still use the wrapper, so the caller must keep the wrapper alive
// longer. It is null for a direct path. Afterwards this object has no connection, and the
// forwarding methods must not be called.
std::unique_ptr<QuicConnection>
QuicAttemptConnection::Release(std::unique_ptr<QuicPathWrapper>& wrapper) {
  wrapper = std::move(wrapper_);
  return std::move(connection_);
}

Status QuicAttemptConnection::Start(uint64_t) {
  return connection_->Start();
}

Status QuicAttemptConnection::Flush(uint64_t now) {
  return connection_->Flush(now);
}

bool QuicAttemptConnection::IsClosed() const {
  return connection_->IsClosed();
}

bool QuicAttemptConnection::IsEstablished() const {
  return connection_->IsEstablished();
}

ErrorCode QuicAttemptConnection::VerifyError() const {
  return connection_->VerifyError();
}

// Taking events from the connection yields both kinds at once, so the kind not asked for is queued
// here until its own Take call.
void QuicAttemptConnection::CollectPathEvents() {
  for (QuicPathEvent& event : connection_->TakePathEvents()) {
    if (event.kind == QuicPathEvent::migrated)
      migrations_.push_back(event.peer);
    else
      otherEvents_.push_back(std::move(event));
  }
}

std::vector<Net::Address> QuicAttemptConnection::TakePeerMigrations() {
  CollectPathEvents();
  // The exchange leaves an empty queue behind, so each migration is reported once.
  return std::exchange(migrations_, {});
}

std::vector<QuicPathEvent> QuicAttemptConnection::TakeOtherPathEvents() {
  CollectPathEvents();
  return std::exchange(otherEvents_, {});
}

void QuicAttemptConnection::Abort(const char* reason) {
  connection_->Abort(reason);
}

void QuicAttemptConnection::ReadMain(std::vector<uint8_t>& out) {
  (void)connection_->RecvStream(0).Read(out);
}

// The verifier and the address of context_ come from the driver, while socket, peer and clock come
// from the attempt.
std::unique_ptr<AttemptConnection>
QuicAttemptDriver::NewConnection(const ConnectionParams& params) {
  QuicConnectionParams quic;
  quic.context = &context_;
  quic.socket = params.socket;
  quic.peer = params.peer;
  if (params.serverName != nullptr)
    quic.serverName = *params.serverName;
  quic.verifier = verifier_;
  quic.pathKind = static_cast<uint8_t>(params.kind);
  quic.isServer = params.server;
  quic.clock = params.clock;
  return std::make_unique<QuicAttemptConnection>(std::move(quic), params.relayPath);
}

ProofStatus QuicAttemptDriver::StepProof(AttemptProof& proof, AttemptConnection& connection,
                                         uint64_t now) {
  // The proof step needs the QUIC connection itself, so another AttemptConnection type ends the
  // proof as failed with an internal error.
  auto* ours = dynamic_cast<QuicAttemptConnection*>(&connection);
  if (ours == nullptr) {
    proof.status = Bind::BindingProof::failed;
    proof.code = ErrorCode::internal;
    proof.why = "foreign connection";
    return ProofStatus::failed;
  }
  // The cast relies on ProofStatus using the same numeric values as the result of Step.
  return static_cast<ProofStatus>(Bind::BindingProof::Step(proof, ours->Connection(), now));
}

bool QuicAttemptDriver::IsApplicationFrame(const uint8_t* data, size_t length) const {
  // The qualifier selects the namespace function; the bare name would find this method and
  // recurse.
  return Transport::IsApplicationFrame(data, length);
}

} // namespace Quorvane::Transport::Ice
