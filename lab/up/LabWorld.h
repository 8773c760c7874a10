#pragma once
// The whole lab on loopback: the rendezvous service, a relay, a STUN server and one simulated
// machine whose host side (an echo host) starts per session with that session's binding, behind
// the relay and with a direct candidate, all under the build's lab trust set. Impaired links can
// sit on every path the client uses.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lab/host/LabHost.h"
#include "lab/impair/ImpairedLink.h"
#include "lab/relay/RelayProcess.h"
#include "lab/relay/RelayServer.h"
#include "lab/rendezvous/LabRendezvous.h"
#include "lab/stream/StreamMachine.h"
#include "lab/stun/StunServer.h"
#include "lab/trust/LabTrustSet.h"
#include "lab/up/LabTenantTrust.h"
#include "platform/core/Mutex.h"
#include "transport/base/Status.h"

namespace Quorvane::Lab {

struct LabWorldOptions {
  bool noDirect = false; // the machine publishes no direct candidate
  bool noRelay = false;  // the assignment names no relay
  // The machine's direct path starts closed (sessions begin on the relay) and runs through an
  // impaired link once OpenDirect is called, so a test can watch an upgrade and cut it again.
  bool directLater = false;
  // directLater: how many times the machine names its direct address when it answers a client's
  // candidates; more than a client keeps plays a peer that floods it with addresses.
  uint32_t directCandidateCopies = 1;
  // An impaired link in front of the relay (shared by every session) and one in front of each
  // host side, which is then what the machine publishes as its direct candidate.
  bool impaired = false;
  LinkProfile directProfile; // each host side's link (impaired or directLater)
  LinkProfile relayProfile;  // the relay's link (impaired)
  // The race budget the service hands the client; 0 sends none. Runs that check what a session
  // shows, not how fast it forms, raise it so a loaded machine does not lose the race.
  uint16_t raceBudgetMs = 0;
  // The tenant of the machine and its token; empty makes a fresh one.
  std::string tenantId;
  // When set, the machine's certificate names this tenant instead (a misissued host).
  std::string hostCertTenantId;
  // The signed trust block the assignment carries for the tenant (see LabTenantTrust); off
  // leaves it out, and the machine's certificate then chains to the compiled root.
  LabTrustMode trust = LabTrustMode::off;
  // Folder for the CA file and the config file; empty makes a temporary one.
  std::filesystem::path dir;
  // Stream mode: the machine speaks the stream protocol (instead of echoing) as set here.
  std::shared_ptr<StreamMachineShared> stream;
  // When set, the relay runs in a process of its own started from this quorvane-lab executable
  // (as a real relay runs on a machine of its own), on processor relayCpu alone when that is not
  // -1; otherwise it is a thread of this process.
  std::string relayTool;
  int relayCpu = -1;
};

class LabWorld {
public:
  explicit LabWorld(LabWorldOptions options = {});
  ~LabWorld();
  LabWorld(const LabWorld&) = delete;
  LabWorld& operator=(const LabWorld&) = delete;

  Transport::Status Start();
  void Stop();

  std::string RendezvousUrl() const { return rendezvous_ ? rendezvous_->Url() : ""; }
  std::string StunEndpoint() const;
  const std::string& MachineId() const { return machineId_; }
  // "quorvane:v2-<tenant id>", as the token and the assignment name it.
  std::string TenantText() const { return "quorvane:v2-" + tenantId_; }
  const std::string& TenantId() const { return tenantId_; }
  // A lab session token for the machine's tenant (or another).
  std::string SessionToken() const { return MakeLabSessionToken(TenantText()); }
  static std::string SessionTokenFor(const std::string& tenantText) {
    return MakeLabSessionToken(tenantText);
  }
  // PEM file of the CA that issued the rendezvous service's certificate.
  const std::filesystem::path& CaFile() const { return caFile_; }
  // Where the lab's services are and the CA file that vouches for them, as JSON (no credential).
  std::string ConfigJson() const;

  LabRendezvous& Rendezvous() { return *rendezvous_; }
  // The relay's counters, from the thread or the process that serves it.
  RelayServer::Counters RelayStats();
  size_t HostsStarted() const;
  // The machine drops off: every host side started so far goes away (new sessions get new ones).
  void StopHosts();
  // The machine ends its side of every session so far in order ("host_left"), as when its
  // session service restarts: each client hears that the machine left its session.
  void CloseSessions();
  // directLater: from now on a client's candidates are answered with the machine's direct
  // address (the link in front of its host side).
  void OpenDirect() { directOpen_.store(true); }
  // impaired or directLater: the link in front of the n-th host side (in order of sessions), or
  // null.
  ImpairedLink* DirectLink(size_t index);
  // impaired: the link in front of the relay, or null.
  ImpairedLink* RelayLink() { return relayLink_.get(); }
  // Cuts the relay's link and every direct link made so far (later sessions' links start whole).
  void CutEverything();
  // impaired or directLater: cuts (or mends) the direct link of every session so far, relay left
  // whole: a session on its direct path fails over to its standby relay (or, upgraded from the
  // relay, moves back to it). False without such links.
  bool CutDirectPaths(bool cut);
  // impaired or directLater: a NAT rebinding on the direct link of every session so far, so the
  // machine sees each client come from a new port and its QUIC connection moves there. False
  // without such links.
  bool RebindDirectPaths();
  // While set, the links of later sessions start cut (a machine that stays unreachable).
  void CutNewLinks(bool cut);
  // Off the rendezvous: new sessions are refused as "host_offline" (a machine that never came up,
  // or one that went away) until it is back on.
  void SetReachable(bool reachable);
  // While off, the machine publishes no direct candidate for new sessions (they go over the relay)
  // and answers no client's upgrade to a direct path; back on, relayed sessions upgrade on their
  // next attempt.
  void SetDirect(bool on) { directOff_.store(!on); }

private:
  Transport::Status StartRelay();
  Transport::Net::Address RelayAddress() const;
  void OnSessionBound(const Rdv::Bytes16& sessionId, const Rdv::Bytes32& bind);
  // A client's candidates after its race (its direct-path upgrade): answered with the machine's
  // direct address for that session while direct paths are on.
  void AnswerUpgrade(const Rdv::CandidatesMessage& message);
  // The session's path news in the stream machine's record (with --record).
  void RecordPathNews(LabHostConfig& config, const Rdv::Bytes16& sessionId);
  // The stream machine's session that a renewed session carries on, taken from its host.
  std::shared_ptr<LabPeerService> ResumedService(const Rdv::Bytes16& sessionId);

  LabWorldOptions options_;
  std::filesystem::path dir_;
  bool ownsDir_ = false;
  std::filesystem::path caFile_;
  std::string machineId_;
  std::string tenantId_;
  std::optional<LabTrustSet> trust_;
  std::unique_ptr<LabTenantTrust> tenantTrust_; // made by Start unless trust is off
  HostIdentity hostIdentity_;
  std::array<uint8_t, 32> relaySecret_{};
  StunServer stun_;
  RelayServer relay_;
  std::unique_ptr<RelayProcess> relayProcess_; // relayTool: made by Start, gone after Stop
  std::unique_ptr<ImpairedLink> relayLink_;    // impaired: made by Start, gone after Stop
  std::unique_ptr<LabRendezvous> rendezvous_;

  // The rendezvous's connection threads add hosts; Stop joins them after the service stops.
  mutable Platform::Mutex hostsMutex_;
  std::vector<std::unique_ptr<LabHost>> hosts_ QV_GUARDED_BY(hostsMutex_);
  // Per session id, the link in front of its host side (impaired or directLater).
  std::vector<std::pair<Rdv::Bytes16, std::unique_ptr<ImpairedLink>>>
      links_ QV_GUARDED_BY(hostsMutex_);
  bool cutNewLinks_ QV_GUARDED_BY(hostsMutex_) = false;
  std::map<Rdv::Bytes16, uint8_t> headOf_ QV_GUARDED_BY(hostsMutex_); // head sessions by session id
  // Renewed sessions by session id: the session each carries on.
  std::map<Rdv::Bytes16, Rdv::Bytes16> resumedFrom_ QV_GUARDED_BY(hostsMutex_);
  std::map<Rdv::Bytes16, LabHost*> hostOf_ QV_GUARDED_BY(hostsMutex_); // into hosts_
  std::atomic<bool> directOpen_{false};
  std::atomic<bool> directOff_{false};
};

// `quorvane-lab up [--no-direct] [--no-relay] [--config-out FILE]`: runs the lab until SIGINT or
// SIGTERM.
int RunUpCommand(int argc, char** argv);
// `quorvane-lab demo [--no-direct] [--no-relay]`: the lab, one connect through the flat
// interface, 1000 frames and 1000 datagrams echoed; 0 when everything came back.
int RunDemoCommand(int argc, char** argv);

} // namespace Quorvane::Lab
