/*
 * Starts the lab's servers on loopback, then grows one host per session from the rendezvous
 * service's callbacks. Start brings up STUN, the relay and its link before the rendezvous, since
 * the assignment names their ports. When a session is bound, its host starts, gets an impaired
 * link if asked for, is listed under hostsMutex_, and only then is its address published. The
 * switches act on those lists, and Stop takes everything down with the rendezvous first.
 */
#include "lab/up/LabWorld.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <system_error>

#include "lab/pki/LabPki.h"
#include "transport/base/Clock.h"
#include "transport/base/Encoding.h"
#include "transport/base/Ulid.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Lab {
namespace {

using Transport::ErrorCode;
using Transport::Status;

// Keeps the low bits random and fixes the version and variant: 0xA7 in byte 6 becomes 0x47, and
// 0xC5 in byte 8 becomes 0x85.
std::string RandomUuid() {
  Transport::Encoding::Uuid id{};
  Transport::Crypto::RandomBytes(id.data(), id.size());
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return Transport::Encoding::UuidText(id);
}

} // namespace

LabWorld::LabWorld(LabWorldOptions options) : options_(std::move(options)) {}

LabWorld::~LabWorld() {
  Stop();
}

// A failed step returns at once and leaves what already started in place; Stop, which the
// destructor also calls, clears it away.
Status LabWorld::Start() {
  // A stream machine is as strict as a real one: one to four monitors.
  if (options_.stream &&
      (options_.stream->options.monitors.empty() || options_.stream->options.monitors.size() > 4))
    return Status(ErrorCode::invalid_arg, "a stream machine has 1 to 4 monitors");
  trust_ = LabTrustSet::Load();
  if (!trust_)
    return Status(ErrorCode::internal, "the build's lab trust set is missing");
  dir_ = options_.dir;
  if (dir_.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-lab-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs this writable string, which then
    // holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr)
      return Status(ErrorCode::internal, "cannot make the lab folder");
    dir_ = pattern;
    // Marks the folder for removal in Stop; a folder the caller named is left alone.
    ownsDir_ = true;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
  }
  machineId_ = RandomUuid();
  tenantId_ = options_.tenantId.empty() ? RandomUuid() : options_.tenantId;
  const std::string certTenant =
      options_.hostCertTenantId.empty() ? tenantId_ : options_.hostCertTenantId;
  if (options_.trust == LabTrustMode::off) {
    hostIdentity_ = trust_->IssueV2Host(machineId_, certTenant);
  } else {
    tenantTrust_ = std::make_unique<LabTenantTrust>(*trust_, options_.trust, tenantId_,
                                                    Transport::SystemNowMicros());
    hostIdentity_ = tenantTrust_->IssueHost(machineId_, certTenant);
  }
  // One secret serves all sessions: the relay, each host's own leg and the client's assignment all
  // carry it.
  Transport::Crypto::RandomBytes(relaySecret_.data(), relaySecret_.size());

  Status s = stun_.Start("127.0.0.1");
  if (s.IsOk())
    s = StartRelay();
  if (s.IsOk() && options_.impaired) {
    relayLink_ = std::make_unique<ImpairedLink>();
    // The link forwards to the relay's address, which is known only once the relay has started.
    s = relayLink_->Start(RelayAddress(), options_.relayProfile);
  }
  if (!s.IsOk())
    return s;

  LoopbackPki pki = MakeLoopbackPki("Quorvane Lab Rendezvous");
  caFile_ = pki.WriteFiles(dir_).caPem;
  LabRendezvousOptions ro;
  // The server's own certificate must come before its CA, as a PEM chain is read leaf first.
  ro.certPem = pki.server.Pem() + pki.ca.Pem();
  ro.keyPem = pki.serverKey.PrivatePem();
  rendezvous_ = std::make_unique<LabRendezvous>(std::move(ro));

  LabMachine machine;
  Transport::Encoding::ParseUuid(machineId_, machine.machineId);
  // What the service names: the token tenant after its first colon.
  machine.expectTenant = "v2-" + tenantId_;
  // Every host presents hostIdentity_, so this one key hash fits all the machine's sessions.
  machine.certSpki = hostIdentity_.SpkiSha256();
  machine.stunHost = "127.0.0.1";
  machine.stunPort = stun_.Port();
  machine.raceBudgetMs = options_.raceBudgetMs;
  if (tenantTrust_)
    machine.trust = tenantTrust_->Payload();
  if (!options_.noRelay) {
    Rdv::RelayInfo relay;
    relay.present = 1;
    relay.host = "127.0.0.1";
    // With a link in front of it, clients reach the relay only through the link.
    relay.port = relayLink_ ? relayLink_->Port() : RelayAddress().Port();
    relay.name = "lab-relay";
    relay.site = "loopback";
    std::copy(relaySecret_.begin(), relaySecret_.end(), relay.secret.begin());
    machine.relays.push_back(relay);
  }
  // OnSessionBound looks the head up once, so a head noted after the bind would not reach that
  // session's service.
  machine.onHeadAttached = [this](const Rdv::Bytes16& id, const Rdv::Bytes16&, uint8_t head) {
    Platform::MutexLock lock(hostsMutex_);
    headOf_[id] = head;
  };
  machine.onSessionResumed = [this](const Rdv::Bytes16& id, const Rdv::Bytes16& resumed) {
    {
      // The lock covers only the map; the record line below is written without it.
      Platform::MutexLock lock(hostsMutex_);
      resumedFrom_[id] = resumed;
    }
    // Only the ticket the service handed out for `resumed` opens this: the renewal at the lab.
    if (options_.stream && options_.stream->record)
      options_.stream->record->Add(
          nlohmann::json{{"kind", "sessionResumed"},
                         {"id", Transport::Rendezvous::SessionIdText(id.data())},
                         {"from", Transport::Rendezvous::SessionIdText(resumed.data())}}
              .dump());
  };
  machine.onSessionBound = [this](const Rdv::Bytes16& id, const Rdv::Bytes32& bind) {
    OnSessionBound(id, bind);
  };
  // Without this handler AnswerUpgrade never runs, so a client's later candidates get no direct
  // address.
  if (!options_.noDirect)
    machine.onClientCandidates = [this](const Rdv::CandidatesMessage& m) { AnswerUpgrade(m); };
  // The callbacks have to be filled in by now because the machine is moved away, and it is added
  // before the service starts so that the first client finds it.
  rendezvous_->AddMachine(std::move(machine));
  return rendezvous_->Start();
}

void LabWorld::AnswerUpgrade(const Rdv::CandidatesMessage& m) {
  // SetDirect(false) wins over OpenDirect; with directLater both must allow the answer.
  if (directOff_.load() || (options_.directLater && !directOpen_.load()))
    return;
  uint16_t port = 0;
  {
    Platform::MutexLock lock(hostsMutex_);
    auto host = hostOf_.find(m.sessionId);
    // Candidates during the race are the race's own: the machine published its address at bind.
    if (host == hostOf_.end() || host->second->Bound() == 0)
      return;
    port = host->second->Port();
    // Where a link stands in front of the host, its port replaces the host's, so that the upgraded
    // path can still be cut or rebound.
    for (const auto& [id, link] : links_)
      if (id == m.sessionId)
        port = link->Port();
  }
  Rdv::CandidatesMessage answer;
  answer.sessionId = m.sessionId;
  for (uint32_t i = 0; i < options_.directCandidateCopies; ++i)
    answer.cands.push_back(
        Transport::Candidate{Transport::CandidateKind::reflexive, "127.0.0.1", port, 0});
  // Sent after hostsMutex_ is released.
  rendezvous_->SendPeerCandidates(answer);
}

void LabWorld::RecordPathNews(LabHostConfig& config, const Rdv::Bytes16& sessionId) {
  if (!options_.stream || !options_.stream->record)
    return;
  // The callbacks run after this function has returned, so they hold their own copies of record
  // and id.
  auto record = options_.stream->record;
  const std::string id = Transport::Rendezvous::SessionIdText(sessionId.data());
  auto line = [record, id](const char* kind, const Transport::Net::Address& to, bool relayed) {
    record->Add(nlohmann::json{
        {"kind", kind}, {"id", id}, {"to", to.ToString()}, {"path", relayed ? "relay" : "direct"}}
                    .dump());
  };
  config.onPeerMoved = [line](const Transport::Net::Address& to, bool relayed) {
    line("migrated", to, relayed);
  };
  config.onSessionCarried = [line](const Transport::Net::Address& to, bool relayed) {
    line("sessionCarried", to, relayed);
  };
  config.onClientClosed = [record, id](const char* code) {
    record->Add(nlohmann::json{{"kind", "clientClosed"}, {"id", id}, {"code", code}}.dump());
  };
}

// Builds the host side for a freshly bound session. If the relay process, the host or the link
// fails to start, it returns before anything is listed or published, and the session has no
// machine side.
void LabWorld::OnSessionBound(const Rdv::Bytes16& sessionId, const Rdv::Bytes32& bind) {
  LabHostConfig config;
  config.identity = {hostIdentity_.ChainPem(), hostIdentity_.key.PrivatePem()};
  config.binding = std::make_shared<Transport::Bind::SessionBinding>(sessionId.data(), bind.data());
  if (!options_.noRelay) {
    if (relayProcess_) {
      // The session must be known before either end's hello reaches the relay.
      if (!relayProcess_->AddSession(sessionId.data(), relaySecret_.data()).IsOk())
        return;
    } else {
      relay_.AddSession(sessionId.data(), relaySecret_.data());
    }
    auto relay = std::make_shared<LabHostRelay>();
    relay->address = RelayAddress(); // the host's own leg to the relay stays whole
    std::copy(sessionId.begin(), sessionId.end(), relay->sessionId.begin());
    relay->secret = relaySecret_;
    config.relay = relay;
  }
  if (options_.stream) {
    std::optional<uint8_t> head;
    {
      // The lock ends with the lookup, since ResumedService further down takes the same mutex.
      Platform::MutexLock lock(hostsMutex_);
      if (auto it = headOf_.find(sessionId); it != headOf_.end())
        head = it->second;
    }
    // The session as the rendezvous service bound it, in the text both ends show it as.
    if (options_.stream->record) {
      nlohmann::json bound{{"kind", "sessionBound"},
                           {"id", Transport::Rendezvous::SessionIdText(sessionId.data())}};
      if (head)
        bound["head"] = *head;
      options_.stream->record->Add(bound.dump());
    }
    RecordPathNews(config, sessionId);
    // Captures the shared stream state and the head by value, not this, so the factory does not
    // depend on the world or on headOf_.
    config.makeService = [shared = options_.stream, head]() -> std::unique_ptr<LabPeerService> {
      return std::make_unique<StreamMachine>(shared, head);
    };
    // A session without a head keeps one service throughout and may carry on an earlier session's;
    // a head session does neither.
    config.oneServicePerSession = !head.has_value();
    if (!head)
      config.resumedService = ResumedService(sessionId);
  }
  auto host = std::make_unique<LabHost>(std::move(config));
  if (!host->Start().IsOk())
    return;
  uint16_t port = host->Port();
  std::unique_ptr<ImpairedLink> link;
  if (options_.directLater || options_.impaired) {
    link = std::make_unique<ImpairedLink>();
    if (!link->Start(host->Address(), options_.directProfile).IsOk())
      return;
    port = link->Port();
  }
  {
    Platform::MutexLock lock(hostsMutex_);
    // Cut before the port is published, so a client never finds the new link whole for a moment.
    if (link && cutNewLinks_)
      link->Cut();
    // The raw pointer stays good when the unique_ptr moves into hosts_ or the vector grows,
    // because the host itself does not move. Stop must therefore clear this map along with hosts_.
    hostOf_[sessionId] = host.get();
    hosts_.push_back(std::move(host));
    if (link)
      links_.emplace_back(sessionId, std::move(link));
  }
  // Comes after the host and link are listed, so an upgrade that follows can find them. With
  // directLater nothing is published here, and the address is first given by AnswerUpgrade.
  if (!options_.noDirect && !options_.directLater && !directOff_.load()) {
    Rdv::CandidatesMessage message;
    message.sessionId = sessionId;
    message.cands.push_back(
        Transport::Candidate{Transport::CandidateKind::reflexive, "127.0.0.1", port, 0});
    rendezvous_->SendPeerCandidates(message);
  }
}

// A real machine keeps its side of a session across a renewal: the old session's host stops and
// its stream service serves the new session, which the client opens with a new hello. A machine
// that was stopped meanwhile (killed) let go of its session: the renewal meets a fresh one.
std::shared_ptr<LabPeerService> LabWorld::ResumedService(const Rdv::Bytes16& sessionId) {
  // Held through the hand-over so that Stop cannot take the old host away meanwhile. Null comes
  // back when the session renews nothing or the old host is not listed.
  Platform::MutexLock lock(hostsMutex_);
  auto resumed = resumedFrom_.find(sessionId);
  if (resumed == resumedFrom_.end())
    return nullptr;
  auto host = hostOf_.find(resumed->second);
  return host == hostOf_.end() ? nullptr : host->second->HandOverSession();
}

void LabWorld::Stop() {
  // Goes first because its callbacks add hosts; one bound after the swap below would be missed.
  if (rendezvous_)
    rendezvous_->Stop();
  std::vector<std::unique_ptr<LabHost>> hosts;
  std::vector<std::pair<Rdv::Bytes16, std::unique_ptr<ImpairedLink>>> links;
  {
    // The lists are emptied under the lock but destroyed outside it, so slow teardown does not
    // hold up other users of the mutex.
    Platform::MutexLock lock(hostsMutex_);
    hosts.swap(hosts_);
    links.swap(links_);
    hostOf_.clear();
  }
  // Links go before the hosts they forward to, and the relay's link likewise goes before the
  // relay.
  links.clear();
  hosts.clear();
  relayLink_.reset();
  relay_.Stop();
  relayProcess_.reset();
  stun_.Stop();
  if (ownsDir_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    // With the flag cleared and the lists empty, the destructor's call after an explicit Stop
    // finds no folder to remove.
    ownsDir_ = false;
  }
}

Status LabWorld::StartRelay() {
  if (options_.relayTool.empty())
    return relay_.Start("127.0.0.1");
  relayProcess_ = std::make_unique<RelayProcess>();
  return relayProcess_->Start({options_.relayTool, options_.relayCpu});
}

// Goes by the running process, not the option, so it is meaningful only after StartRelay.
Transport::Net::Address LabWorld::RelayAddress() const {
  return relayProcess_ ? relayProcess_->ListenAddress() : relay_.ListenAddress();
}

RelayServer::Counters LabWorld::RelayStats() {
  return relayProcess_ ? relayProcess_->Stats() : relay_.Stats();
}

// Stopped hosts stay listed, so HostsStarted still counts them and DirectLink keeps its numbering.
void LabWorld::StopHosts() {
  Platform::MutexLock lock(hostsMutex_);
  for (auto& host : hosts_)
    host->Stop();
}

void LabWorld::CloseSessions() {
  Platform::MutexLock lock(hostsMutex_);
  for (auto& host : hosts_)
    host->CloseConnections();
}

// The world keeps ownership; the pointer is good until Stop destroys the links.
ImpairedLink* LabWorld::DirectLink(size_t index) {
  Platform::MutexLock lock(hostsMutex_);
  return index < links_.size() ? links_[index].second.get() : nullptr;
}

void LabWorld::CutEverything() {
  if (relayLink_)
    relayLink_->Cut();
  Platform::MutexLock lock(hostsMutex_);
  for (auto& [id, link] : links_)
    link->Cut();
}

// The result tells whether this lab has switchable links at all: it is true even before the first
// session, when there is nothing to cut.
bool LabWorld::CutDirectPaths(bool cut) {
  if (!options_.impaired && !options_.directLater)
    return false;
  Platform::MutexLock lock(hostsMutex_);
  for (auto& [id, link] : links_)
    cut ? link->Cut() : link->Restore();
  return true;
}

bool LabWorld::RebindDirectPaths() {
  if (!options_.impaired && !options_.directLater)
    return false;
  Platform::MutexLock lock(hostsMutex_);
  for (auto& [id, link] : links_)
    link->Rebind();
  return true;
}

// Links already made keep their state; OnSessionBound reads the flag once for each new one.
void LabWorld::CutNewLinks(bool cut) {
  Platform::MutexLock lock(hostsMutex_);
  cutNewLinks_ = cut;
}

// Replaces the whole script: an empty one lifts the refusal, and anything scripted earlier is
// lost. Hosts already running are not touched, and before Start the call does nothing.
void LabWorld::SetReachable(bool reachable) {
  if (!rendezvous_)
    return;
  LabScript script;
  if (!reachable) {
    script.errorCode = "host_offline";
    script.errorDetail = "machine is not connected";
  }
  rendezvous_->SetScript(std::move(script));
}

// Counts the hosts listed since Start, stopped ones included, and drops to zero after Stop.
size_t LabWorld::HostsStarted() const {
  Platform::MutexLock lock(hostsMutex_);
  return hosts_.size();
}

std::string LabWorld::StunEndpoint() const {
  return "127.0.0.1:" + std::to_string(stun_.Port());
}

// Useful only after Start, which fills in the ids, ports and CA path. The trust entry appears only
// when a tenant block was made.
std::string LabWorld::ConfigJson() const {
  nlohmann::json j = {
      {"rendezvousUrls", {RendezvousUrl()}},
      {"stunEndpoint", StunEndpoint()},
      {"machineId", machineId_},
      {"tenant", TenantText()},
      {"caFile", caFile_.string()},
  };
  if (tenantTrust_)
    j["trust"] = tenantTrust_->Describe();
  return j.dump(2) + "\n";
}

} // namespace Quorvane::Lab
