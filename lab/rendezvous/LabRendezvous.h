#pragma once
// A rendezvous service on loopback for tests and people: TLS with a lab certificate, the WebSocket
// upgrade, frames and CBOR envelopes. It answers client.hello, session.attach and resume for the
// machines registered with it, relays candidates between a client and the in-process lab host of
// each machine, sends session.close and errors, and can be scripted to misbehave.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "transport/base/Encoding.h"
#include "transport/base/Status.h"
#include "transport/rendezvous/Envelope.h"
#include "transport/rendezvous/Messages.h"

namespace Quorvane::Lab {

namespace Rdv = Transport::Rendezvous;

// What the lab answers for one machine, and its in-process host side.
struct LabMachine {
  Transport::Encoding::Uuid machineId{};
  std::string expectCN;     // empty: the machine id's UUID text
  std::string expectTenant; // empty: the token's tenant after its first colon
  std::array<uint8_t, 32> certSpki{};
  std::vector<Rdv::RelayInfo> relays;
  std::string stunHost;
  uint16_t stunPort = 0; // 0: not sent
  uint8_t pref = 255;    // 255: not sent
  // How long the client may race its paths; 0: not sent (the client keeps its own).
  uint16_t raceBudgetMs = 0;
  std::vector<std::string> revoked;
  // Sent as the "trust" block when present is set: the slice and anchors as byte strings.
  Rdv::TrustPayload trust;
  // Sent to the client as peer.candidates once it has sent its own for the session.
  std::vector<Transport::Candidate> hostCandidates;
  // Host side, called on the lab's connection thread.
  std::function<void(const Rdv::Bytes16& sessionId)> onSessionIncoming;
  std::function<void(const Rdv::CandidatesMessage&)> onClientCandidates;
  // Host side, called on the lab's connection thread before the reply leaves, with the binding
  // key the reply carries, so that a simulated machine is ready when the client races.
  std::function<void(const Rdv::Bytes16& sessionId, const Rdv::Bytes32& bind)> onSessionBound;
  // Host side, called just before onSessionBound for a head session: its parent and head index.
  std::function<void(const Rdv::Bytes16& sessionId, const Rdv::Bytes16& parent, uint8_t head)>
      onHeadAttached;
  // Host side, called just before onSessionBound for a resume: the session whose ticket it
  // traded, which the new one carries on.
  std::function<void(const Rdv::Bytes16& sessionId, const Rdv::Bytes16& resumed)> onSessionResumed;
};

// Misbehaviour on demand. Changed with SetScript; read per event.
struct LabScript {
  enum class Tcp { serve, closeAtOnce, silent } tcp = Tcp::serve;
  enum class Upgrade { accept, refuse, wrongAccept, silent, huge } upgrade = Upgrade::accept;
  // Raw bytes written in the same write as the 101 response.
  std::vector<uint8_t> bytesWith101;
  // Delay of the n-th reply (in order of requests); replies beyond the list go at once.
  std::vector<uint32_t> replyDelaysMs;
  // Replies wait until the test releases them (ReleaseHeldReply), so a test on a simulated clock
  // decides when each one arrives.
  bool holdReplies = false;
  bool dropReplies = false;
  enum class ReplyId { echo, fresh, none } replyId = ReplyId::echo;
  // Answer requests with this error instead of a reply.
  std::string errorCode;
  std::string errorDetail;
  bool errorClose = false;
  // Instead of a reply: a frame announcing this many payload bytes (64-bit length form).
  uint64_t oversizeReplyBytes = 0;
  // Split replies into a first frame without FIN and continuation frames.
  bool fragmentReplies = false;
  // A ping carrying these bytes before every reply (empty: none).
  std::vector<uint8_t> pingBeforeReply;
  // Close the TCP connection abruptly when a request arrives.
  bool dropOnRequest = false;
  // Stop reading what clients send (their sends then wait for room); writes still go out.
  bool stopReading = false;
};

struct LabReceived {
  Rdv::RendezvousMessageType type = Rdv::RendezvousMessageType::unknown;
  std::string id;
  std::string trace;
  Rdv::CborValue payload;
};

struct LabUpgrade {
  std::string path;
  std::string host;
  std::string trace;
  std::string protocol;
};

struct LabRendezvousOptions {
  std::string bindAddress = "127.0.0.1"; // loopback only
  uint16_t port = 0;                     // 0: any free port (tests always use 0)
  std::string certPem;                   // server certificate (and chain)
  std::string keyPem;
  // When set, every client must present a certificate issued by this CA (PEM).
  std::string clientCaPem;
};

class LabRendezvous {
public:
  explicit LabRendezvous(LabRendezvousOptions options);
  ~LabRendezvous();
  LabRendezvous(const LabRendezvous&) = delete;
  LabRendezvous& operator=(const LabRendezvous&) = delete;

  // Listens on the bind address (port 0 unless told otherwise).
  Transport::Status Start();
  void Stop();
  uint16_t Port() const { return port_; }
  // "wss://<bind address>:<port>/" (IPv6 bracketed).
  std::string Url() const;

  void AddMachine(LabMachine machine);
  void SetScript(LabScript script);
  // What a session reply gives the client in confidence (binding key, resume ticket, the relay
  // secrets), told to a test that looks for them where they must not stay; called on the lab's
  // connection thread before the reply leaves.
  using SecretsObserver =
      std::function<void(const Rdv::Bytes32& bind, const std::string& resumeTicket,
                         const std::vector<Rdv::RelayInfo>& relays)>;
  void SetSecretsObserver(SecretsObserver observer);

  // Sends to every upgraded client connection.
  void SendToClients(Rdv::RendezvousMessageType type, const std::vector<uint8_t>& payload);
  void SendRawToClients(const std::vector<uint8_t>& bytes);
  void SendPeerCandidates(const Rdv::CandidatesMessage& message);
  void SendSessionClose(const Rdv::Bytes16& sessionId, const std::string& reason);
  void SendError(const std::string& code, const std::string& detail, bool close);
  // A close frame to every client, which then ends the connection.
  void CloseClients();
  // Sends the oldest held reply; false when none is held (or its connection is gone).
  bool ReleaseHeldReply();
  size_t HeldReplies() const;
  // Ends every connection without a close frame.
  void DropClients();

  std::vector<LabReceived> Received() const;
  std::vector<LabUpgrade> Upgrades() const;
  // Plain GETs of "/health" answered (the client's network-health probe); not upgrades.
  size_t HealthChecks() const;
  std::vector<std::vector<uint8_t>> PongsReceived() const;
  std::vector<Rdv::Bytes16> Sessions() const;
  std::vector<std::string> ProtocolErrors() const;
  size_t ConnectionsAccepted() const;
  // Waits until pred holds (checked on every change) or the time-out passes.
  bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) const;
  // Waits until count messages of the type have been received.
  bool WaitForReceived(Rdv::RendezvousMessageType type, size_t count, int timeoutMs) const;

  // One unmasked server frame holding an envelope.
  static std::vector<uint8_t> EnvelopeFrame(Rdv::RendezvousMessageType type,
                                            const std::vector<uint8_t>& payload);

private:
  struct Connection;

  Transport::Status MakeTlsContext();
  Transport::Status Listen();
  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> conn);
  void NoteProtocolError(const std::string& what);
  bool AcceptTls(Connection& conn);
  bool ReadUpgradeRequest(Connection& conn, std::vector<uint8_t>& request, size_t& headerEnd);
  // Records the request; false after answering 400 to one that is not a valid upgrade.
  bool CheckUpgradeRequest(Connection& conn, const std::string& head, std::string& key);
  bool AnswerUpgrade(Connection& conn, const std::string& key, LabScript::Upgrade mode,
                     const std::vector<uint8_t>& bytesWith101);
  void RunFrames(Connection& conn, const uint8_t* leftover, size_t size);
  void HandleMessage(Connection& conn, const std::vector<uint8_t>& payload);
  void HandleEnvelope(Connection& conn, const Rdv::RendezvousEnvelope& envelope);
  struct SessionLookup;
  void FindSessionTarget(const Rdv::RendezvousEnvelope& envelope, SessionLookup& out) const;
  void AnswerSessionRequest(Connection& conn, const Rdv::RendezvousEnvelope& envelope);
  void RelayCandidates(Connection& conn, const Rdv::RendezvousEnvelope& envelope);
  void Reply(Connection& conn, const Rdv::RendezvousEnvelope& request,
             Rdv::RendezvousMessageType type, const std::vector<uint8_t>& payload);
  std::vector<std::shared_ptr<Connection>> ClientConnections() const;
  void Notify();

  LabRendezvousOptions options_;
  void* tlsContext_ = nullptr; // SSL_CTX
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  // Lock order: mutex_ before a connection's io mutex; never the reverse.
  mutable Base::Mutex mutex_;
  mutable Base::CondVar changed_;
  std::vector<std::shared_ptr<Connection>> connections_ QV_GUARDED_BY(mutex_);
  std::vector<LabMachine> machines_ QV_GUARDED_BY(mutex_);
  LabScript script_ QV_GUARDED_BY(mutex_);
  SecretsObserver secretsObserver_ QV_GUARDED_BY(mutex_);
  size_t repliesSent_ QV_GUARDED_BY(mutex_) = 0;
  // Held replies, oldest first, each with the connection it goes to.
  std::deque<std::pair<std::weak_ptr<Connection>, std::vector<uint8_t>>>
      held_ QV_GUARDED_BY(mutex_);
  size_t accepted_ QV_GUARDED_BY(mutex_) = 0;
  std::vector<LabReceived> received_ QV_GUARDED_BY(mutex_);
  std::vector<LabUpgrade> upgrades_ QV_GUARDED_BY(mutex_);
  size_t healthChecks_ QV_GUARDED_BY(mutex_) = 0;
  std::vector<std::vector<uint8_t>> pongs_ QV_GUARDED_BY(mutex_);
  std::vector<std::string> protocolErrors_ QV_GUARDED_BY(mutex_);
  struct SessionEntry {
    Rdv::Bytes16 id{};
    size_t machine = 0;
    std::string resumeTicket;
    bool hostCandidatesSent = false;
  };
  std::vector<SessionEntry> sessions_ QV_GUARDED_BY(mutex_);
};

// "header.payload.signature" whose payload is URL-safe Base64 of {"sl":{"tenantId":tenant}}.
std::string MakeLabSessionToken(const std::string& tenantId);
// The tenant named in a session token, or empty.
std::string LabTokenTenant(const std::string& token);

// quorvane-lab rendezvous [--bind ADDR] [--port N] [--pki-dir DIR] [--machine UUID]...
// Makes a loopback PKI, writes its PEM files to the folder, serves until SIGINT or SIGTERM.
int RunRendezvousCommand(int argc, char** argv);

} // namespace Quorvane::Lab
