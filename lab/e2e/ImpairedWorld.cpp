/*
 * Builds a loopback lab in which the client's relay and direct traffic passes through links a test
 * can cut. Start brings up STUN, the relay, the relay's link and then the rendezvous, which knows
 * one machine. Each session bound there calls back into OnSessionBound, which starts a host with
 * its own link and sends that link's port to the client as the peer candidate. The list of sides
 * is shared between those callbacks and the test's calls, so it is touched only under sidesMutex_.
 */
#include "lab/e2e/ImpairedWorld.h"

#include <cstdlib>
#include <system_error>

#include "lab/pki/LabPki.h"
#include "transport/base/Encoding.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Lab {
namespace {

using Transport::ErrorCode;
using Transport::Status;

std::string RandomUuid() {
  Transport::Encoding::Uuid id{};
  Transport::Crypto::RandomBytes(id.data(), id.size());
  // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xAB in byte 6
  // becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return Transport::Encoding::UuidText(id);
}

} // namespace

ImpairedWorld::ImpairedWorld(LinkProfile directProfile, LinkProfile relayProfile)
    : directProfile_(directProfile), relayProfile_(relayProfile) {}

ImpairedWorld::~ImpairedWorld() {
  Stop();
}

Status ImpairedWorld::Start() {
  trust_ = LabTrustSet::Load();
  if (!trust_)
    return Status(ErrorCode::internal, "the build's lab trust set is missing");
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quorvane-impaired-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return Status(ErrorCode::internal, "cannot make the lab folder");
  dir_ = pattern;
  machineId_ = RandomUuid();
  tenantId_ = RandomUuid();
  hostIdentity_ = trust_->IssueV2Host(machineId_, tenantId_);
  Transport::Crypto::RandomBytes(relaySecret_.data(), relaySecret_.size());

  // The order matters: the relay's link needs the address the relay listens on, and the machine
  // record below needs the ports of STUN and the link. The first failure skips the remaining
  // starts and is returned.
  Status s = stun_.Start("127.0.0.1");
  if (s.ok())
    s = relay_.Start("127.0.0.1");
  if (s.ok())
    s = relayLink_.Start(relay_.ListenAddress(), relayProfile_);
  if (!s.ok())
    return s;

  LoopbackPki pki = MakeLoopbackPki("Quorvane Lab Rendezvous");
  caFile_ = pki.WriteFiles(dir_).caPem;
  LabRendezvousOptions ro;
  ro.certPem = pki.server.Pem() + pki.ca.Pem();
  ro.keyPem = pki.serverKey.PrivatePem();
  rendezvous_ = std::make_unique<LabRendezvous>(std::move(ro));

  LabMachine machine;
  Transport::Encoding::ParseUuid(machineId_, machine.machineId);
  machine.expectTenant = "v2-" + tenantId_;
  machine.certSpki = hostIdentity_.SpkiSha256();
  machine.stunHost = "127.0.0.1";
  machine.stunPort = stun_.Port();
  Rdv::RelayInfo relay;
  relay.present = 1;
  relay.host = "127.0.0.1";
  relay.port = relayLink_.Port(); // clients reach the relay only through the link
  relay.name = "lab-relay";
  relay.site = "loopback";
  std::copy(relaySecret_.begin(), relaySecret_.end(), relay.secret.begin());
  machine.relays.push_back(relay);
  machine.onSessionBound = [this](const Rdv::Bytes16& id, const Rdv::Bytes32& bind) {
    OnSessionBound(id, bind);
  };
  rendezvous_->AddMachine(std::move(machine));
  return rendezvous_->Start();
}

void ImpairedWorld::OnSessionBound(const Rdv::Bytes16& sessionId, const Rdv::Bytes32& bind) {
  LabHostConfig config;
  config.identity = {hostIdentity_.ChainPem(), hostIdentity_.key.PrivatePem()};
  config.binding = std::make_shared<Transport::Bind::SessionBinding>(sessionId.data(), bind.data());
  // The relay learns the session and its secret before the host that uses them starts.
  relay_.AddSession(sessionId.data(), relaySecret_.data());
  auto relay = std::make_shared<LabHostRelay>();
  relay->address = relay_.ListenAddress(); // the host's own leg to the relay stays whole
  std::copy(sessionId.begin(), sessionId.end(), relay->sessionId.begin());
  relay->secret = relaySecret_;
  config.relay = relay;
  Side side;
  side.host = std::make_unique<LabHost>(std::move(config));
  // When the host or its link fails to start, the side is dropped here and no candidate is sent,
  // so the client gets no direct path for this session.
  if (!side.host->Start().ok())
    return;
  side.link = std::make_unique<ImpairedLink>();
  if (!side.link->Start(side.host->Address(), directProfile_).ok())
    return;
  // Read before the side is moved into the list, which leaves side.link null.
  const uint16_t port = side.link->Port();
  {
    // The flag is read and the side stored under one lock, so a CutNewLinks call takes effect
    // either wholly before or wholly after this side. Storing comes before the candidate is sent,
    // so DirectLink finds the link by the time the client can use it.
    std::lock_guard<std::mutex> lock(sidesMutex_);
    if (cutNewLinks_)
      side.link->Cut();
    sides_.push_back(std::move(side));
  }
  Rdv::CandidatesMessage message;
  message.sessionId = sessionId;
  message.cands.push_back(
      Transport::Candidate{Transport::CandidateKind::reflexive, "127.0.0.1", port, 0});
  rendezvous_->SendPeerCandidates(message);
}

// Stops the rendezvous first, so that no new session adds a side while the rest is taken down. It
// is null when Start failed early. The destructor calls this again after an explicit Stop; the
// cleared dir_ then skips the removal.
void ImpairedWorld::Stop() {
  if (rendezvous_)
    rendezvous_->Stop();
  std::vector<Side> sides;
  {
    std::lock_guard<std::mutex> lock(sidesMutex_);
    // Swapped out so that links and hosts are destroyed without holding the lock; each link goes
    // before the host it forwards to.
    sides.swap(sides_);
  }
  for (Side& side : sides) {
    side.link.reset();
    side.host.reset();
  }
  relayLink_.Stop();
  relay_.Stop();
  stun_.Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

// The pointer stays owned by the side and dangles once Stop has run.
ImpairedLink* ImpairedWorld::DirectLink(size_t n) {
  std::lock_guard<std::mutex> lock(sidesMutex_);
  return n < sides_.size() ? sides_[n].link.get() : nullptr;
}

size_t ImpairedWorld::HostsStarted() const {
  std::lock_guard<std::mutex> lock(sidesMutex_);
  return sides_.size();
}

void ImpairedWorld::CutEverything() {
  relayLink_.Cut();
  std::lock_guard<std::mutex> lock(sidesMutex_);
  // A side is stored only after its link has started, so the pointer is never null here.
  for (Side& side : sides_)
    side.link->Cut();
}

void ImpairedWorld::CutNewLinks(bool cut) {
  std::lock_guard<std::mutex> lock(sidesMutex_);
  cutNewLinks_ = cut;
}

std::string ImpairedWorld::StunEndpoint() const {
  return "127.0.0.1:" + std::to_string(stun_.Port());
}

} // namespace Quorvane::Lab
