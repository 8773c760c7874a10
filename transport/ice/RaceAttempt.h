#pragma once
// One candidate path of a race: a relayed attempt through one relay, or a direct attempt that
// punches a hole first. The QUIC connection and its binding proof are reached through
// AttemptDriver/AttemptConnection, so the attempt's states can be driven by a scripted fake.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/base/Clock.h"
#include "transport/base/ErrorCode.h"
#include "transport/base/Status.h"
#include "transport/ice/Punch.h"
#include "transport/ice/RelayPath.h"
#include "transport/net/Address.h"
#include "transport/net/DatagramSocket.h"
#include "transport/quic/SessionBinding.h"

namespace Quorvane::Transport::Ice {

// The session id and binding key both ends got from the rendezvous service; wiped on destruction.
using RaceBinding = Bind::SessionBinding;

// A relay entry of the rendezvous answer; `present` only matters for the single main entry.
// The secret is wiped when the entry goes.
struct RaceRelay {
  bool present = false;
  std::string host;
  uint16_t port = 0;
  std::string name;
  std::string site;
  uint8_t secret[kRelaySecretSize] = {};
  ~RaceRelay();
};

// What an attempt needs of its QUIC connection.
//
// Threads: attempts, their connections and the driver are used on the race's thread only.
class AttemptConnection {
public:
  virtual ~AttemptConnection() = default;
  virtual Status Start(uint64_t now) = 0;
  virtual Status Flush(uint64_t now) = 0;
  virtual bool IsClosed() const = 0;
  virtual bool IsEstablished() const = 0;
  // 0 (ok) while no certificate check has failed.
  virtual ErrorCode VerifyError() const = 0;
  // The new peer address of every peer migration since the last call, oldest first.
  virtual std::vector<Net::Address> TakePeerMigrations() = 0;
  virtual void Abort(const char* reason) = 0;
  // Appends every byte the main stream holds now.
  virtual void ReadMain(std::vector<uint8_t>& out) = 0;
};

enum class ProofStatus : uint8_t {
  pending = Bind::BindingProof::pending,
  verified = Bind::BindingProof::verified,
  failed = Bind::BindingProof::failed,
};

// The binding-proof exchange of one attempt's connection.
using AttemptProof = Bind::BindingProof;

struct ConnectionParams {
  Net::DatagramSocket* socket = nullptr;
  Net::Address peer;
  const std::string* serverName = nullptr;
  RelayPath* relayPath = nullptr; // relayed attempts only
  PathKind kind = PathKind::direct;
  bool server = false; // host role
  // The race's time, which the connection's QUIC runs on too; SteadyClock when null.
  const Clock* clock = nullptr;
};

// The QUIC side of a race: makes connections and steps their binding proof.
class AttemptDriver {
public:
  virtual ~AttemptDriver() = default;
  virtual std::unique_ptr<AttemptConnection> NewConnection(const ConnectionParams& params) = 0;
  // One step; on failure the proof's code and why are filled.
  virtual ProofStatus StepProof(AttemptProof& proof, AttemptConnection& connection,
                                uint64_t now) = 0;
  // Whether an application frame header starts here (at least 20 bytes are given).
  virtual bool IsApplicationFrame(const uint8_t* data, size_t length) const = 0;
};

enum class AttemptState : uint8_t {
  punching = 0,
  connecting = 1,
  binding = 2,
  bound = 3, // host waiting for the client's first application frame
  ready = 4,
  failed = 5,
};

struct RaceAttempt {
  PathKind kind = PathKind::direct;
  Net::Address peer;
  Net::Address published;
  std::unique_ptr<Puncher> puncher;
  std::unique_ptr<RelayPath> relayPath;
  std::unique_ptr<AttemptConnection> quic;
  AttemptProof proof;
  AttemptState state = AttemptState::punching;
  ErrorCode code = ErrorCode::ok;
  const char* why = "";
  uint64_t startedMs = 0;
  uint32_t adoptions = 0;
  uint64_t lastHelloMs = 0;

  ~RaceAttempt();
};

// The parts of a race that its attempts use; the race loop owns it.
struct RaceContext {
  AttemptDriver* driver = nullptr;
  Net::DatagramSocket* socket = nullptr;
  const Clock* clock = nullptr; // SteadyClock when null
  std::shared_ptr<const RaceBinding> binding;
  Role role = Role::client;
  uint8_t sessionId[16] = {};
  std::string serverName;
  std::string traceId;
  RaceRelay relay;
  std::vector<RaceRelay> relays;

  std::vector<std::unique_ptr<RaceAttempt>> attempts;
  const char* relayReason = nullptr;
  PunchKeys punchKeys;
  uint32_t adopted = 0;
  uint32_t rejected = 0;
  uint32_t legacyStray = 0;
  uint32_t early = 0;
  uint32_t migrated = 0;
};

void StartRelayAttempts(RaceContext& race, uint64_t now);
bool StartRelayAttempt(RaceContext& race, const RaceRelay& relay, uint64_t now);
void SendRelayHello(RaceContext& race, RaceAttempt& attempt, uint64_t now);
bool StartQuic(RaceContext& race, RaceAttempt& attempt, uint64_t now);
void FailAttempt(RaceContext& race, RaceAttempt& attempt, ErrorCode code, const char* why);
void TickAttempt(RaceContext& race, RaceAttempt& attempt, uint64_t now);
// A datagram from a source no attempt expects; true when an attempt adopted the source.
bool HandleStrayProbe(RaceContext& race, const uint8_t* datagram, size_t length,
                      const Net::Address& from);

} // namespace Quorvane::Transport::Ice
