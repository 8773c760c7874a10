#pragma once
// The real QUIC side of a race attempt: relay framing for the QUIC driver, and the driver that
// builds client or host connections and steps their binding proof.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/ice/RaceAttempt.h"
#include "transport/ice/RelayPath.h"
#include "transport/quic/QuicConnection.h"

namespace Quorvane::Transport::Ice {

// Frames QUIC packets as relay data packets of one relay path, and opens what the relay sends:
// a non-empty data packet is QUIC's, any other packet the path accepts is the relay's own.
//
// Threads: the race's thread, and after the hand-over the session's I/O thread under its
// stateMutex_.
class RelayPathWrapper : public QuicPathWrapper {
public:
  explicit RelayPathWrapper(RelayPath& path) : path_(path) {}

  size_t Seal(const uint8_t* packet, size_t length, uint8_t* out, size_t capacity,
              uint64_t nowMs) override;
  size_t Frame(const uint8_t* packet, size_t length, uint8_t* out, size_t capacity,
               uint64_t nowMs) override;
  void TagBatch(uint8_t* data, const uint16_t* lengths, size_t count) override;
  void CheckTags(const uint8_t* const* datagrams, const size_t* lengths, size_t count,
                 bool* checked) override;
  Opened Open(const uint8_t* datagram, size_t length, uint64_t nowMs, const uint8_t*& payload,
              size_t& payloadLength, bool tagChecked) override;

private:
  RelayPath& path_;
};

// One attempt's QuicConnection (and, on a relayed attempt, its relay framing).
class QuicAttemptConnection : public AttemptConnection {
public:
  // `relayPath` may be null (direct); when set it must outlive this object.
  QuicAttemptConnection(QuicConnectionParams params, RelayPath* relayPath);
  ~QuicAttemptConnection() override;

  Status Start(uint64_t now) override;
  Status Flush(uint64_t now) override;
  bool IsClosed() const override;
  bool IsEstablished() const override;
  ErrorCode VerifyError() const override;
  std::vector<Net::Address> TakePeerMigrations() override;
  void Abort(const char* reason) override;
  void ReadMain(std::vector<uint8_t>& out) override;

  // The race loop feeds received datagrams and timers here.
  QuicConnection& Connection() { return *connection_; }
  // Hands the connection and its relay framing (empty on a direct path) to a new owner, the
  // session; afterwards this object may only be destroyed.
  std::unique_ptr<QuicConnection> Release(std::unique_ptr<QuicPathWrapper>& wrapper);
  // The path events other than peer migrations, oldest first, kept for whoever watches paths.
  std::vector<QuicPathEvent> TakeOtherPathEvents();

private:
  void CollectPathEvents();

  // Declared before the connection so that the connection goes first.
  std::unique_ptr<RelayPathWrapper> wrapper_;
  std::unique_ptr<QuicConnection> connection_;
  std::vector<Net::Address> migrations_;
  std::vector<QuicPathEvent> otherEvents_;
};

// Builds QuicAttemptConnections from one QUIC context and certificate verifier.
class QuicAttemptDriver : public AttemptDriver {
public:
  // The context must outlive every connection made; the verifier judges the host's chain
  // (client role).
  QuicAttemptDriver(QuicContext& context, std::shared_ptr<QuicVerifyHook> verifier)
      : context_(context), verifier_(std::move(verifier)) {}

  std::unique_ptr<AttemptConnection> NewConnection(const ConnectionParams& params) override;
  ProofStatus StepProof(AttemptProof& proof, AttemptConnection& connection, uint64_t now) override;
  bool IsApplicationFrame(const uint8_t* data, size_t length) const override;

private:
  QuicContext& context_;
  std::shared_ptr<QuicVerifyHook> verifier_;
};

} // namespace Quorvane::Transport::Ice
