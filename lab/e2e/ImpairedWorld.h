#pragma once
// The whole lab on loopback, like LabWorld, with an impaired link on every path the client uses:
// one in front of the relay (shared by every session) and one in front of each host side started
// for a session, which is what the machine publishes as its direct candidate.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lab/host/LabHost.h"
#include "lab/impair/ImpairedLink.h"
#include "lab/relay/RelayServer.h"
#include "lab/rendezvous/LabRendezvous.h"
#include "lab/stun/StunServer.h"
#include "lab/trust/LabTrustSet.h"
#include "transport/base/Status.h"

namespace Quorvane::Lab {

class ImpairedWorld {
public:
  // directProfile applies to each new host side's link; relayProfile to the relay's.
  ImpairedWorld(LinkProfile directProfile, LinkProfile relayProfile);
  ~ImpairedWorld();
  ImpairedWorld(const ImpairedWorld&) = delete;
  ImpairedWorld& operator=(const ImpairedWorld&) = delete;

  Transport::Status Start();
  void Stop();

  std::string RendezvousUrl() const { return rendezvous_ ? rendezvous_->Url() : ""; }
  std::string StunEndpoint() const;
  const std::string& MachineId() const { return machineId_; }
  std::string SessionToken() const { return MakeLabSessionToken("quorvane:v2-" + tenantId_); }
  const std::filesystem::path& CaFile() const { return caFile_; }

  ImpairedLink& RelayLink() { return relayLink_; }
  // The direct link of the n-th host side (in order of sessions), or null.
  ImpairedLink* DirectLink(size_t n);
  size_t HostsStarted() const;
  // Cuts the relay link and every direct link made so far (links of later sessions start whole).
  void CutEverything();
  // While set, the links of later sessions start cut (a machine that stays unreachable).
  void CutNewLinks(bool cut);

private:
  struct Side {
    std::unique_ptr<LabHost> host;
    std::unique_ptr<ImpairedLink> link;
  };
  void OnSessionBound(const Rdv::Bytes16& sessionId, const Rdv::Bytes32& bind);

  LinkProfile directProfile_;
  LinkProfile relayProfile_;
  std::filesystem::path dir_;
  std::filesystem::path caFile_;
  std::string machineId_;
  std::string tenantId_;
  std::optional<LabTrustSet> trust_;
  HostIdentity hostIdentity_;
  std::array<uint8_t, 32> relaySecret_{};
  StunServer stun_;
  RelayServer relay_;
  ImpairedLink relayLink_;
  std::unique_ptr<LabRendezvous> rendezvous_;

  // The rendezvous's connection threads add sides; Stop joins them after the service stops.
  mutable std::mutex sidesMutex_;
  std::vector<Side> sides_;  // guarded by sidesMutex_
  bool cutNewLinks_ = false; // guarded by sidesMutex_
};

} // namespace Quorvane::Lab
