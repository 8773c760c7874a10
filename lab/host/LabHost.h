#pragma once
// A minimal simulated machine for tests and the lab: accepts QUIC connections in the host role on
// loopback, optionally runs the session binding proof first, then echoes every channel's bytes on
// the same channel and every datagram back.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/base/Status.h"
#include "transport/ice/Punch.h"
#include "transport/ice/QuicAttempt.h"
#include "transport/ice/RelayPath.h"
#include "transport/net/Address.h"
#include "transport/net/UdpSocket.h"
#include "transport/net/WakePipe.h"
#include "transport/quic/QuicConnection.h"
#include "transport/quic/SessionBinding.h"

namespace Quorvane::Lab {

// A relay the host sits behind: it announces itself with hellos and takes the relay's data
// packets as its clients' QUIC packets. The secret is wiped when the record goes.
struct LabHostRelay {
  Transport::Net::Address address; // loopback, same family as the host's bind address
  std::array<uint8_t, Transport::Ice::kSessionIdSize> sessionId{};
  std::array<uint8_t, Transport::Ice::kRelaySecretSize> secret{};
  ~LabHostRelay();
};

// Serves the session in place of the echo once a connection has passed the binding proof (the
// simulated machine's stream mode). A client keeps a standby connection through the relay and
// may carry on over it when its path goes silent, without a new hello, as a real machine's session
// follows it: one service serves all of a session's connections, through the one the client last
// sent on. Called on the host's I/O thread only.
class LabPeerService {
public:
  virtual ~LabPeerService() = default;
  // Bytes of channel 0 that arrived together with the binding proof.
  virtual void Feed(const uint8_t* data, size_t length) = 0;
  // The client carries on over another of the session's connections: what was half read on the
  // old one is gone with it.
  virtual void Rebind() = 0;
  // The session carries on in a renewed session (a resume through the rendezvous): a connection
  // of its own, on which the client opens the stream again as on any session.
  virtual void Renewed() { Rebind(); }
  virtual void Service(Transport::QuicConnection& conn, uint64_t nowMs) = 0;
  // When the service next wants to run (the host wakes at least every 50 ms anyway).
  virtual uint64_t NextWakeMs(uint64_t nowMs) const = 0;
  // Given before the service first runs, and again when it moves to the host of a renewed
  // session: a call from any thread runs the host's next turn at once. A service whose own
  // threads produce messages calls it, rather than asking for a turn every millisecond through
  // NextWakeMs and leaving each message to wait for one.
  virtual void SetWake(std::function<void()> wake) { static_cast<void>(wake); }
  // The service ended the session itself (it closed the connection): nothing carries it on.
  virtual bool Ended() const { return false; }
};

struct LabHostConfig {
  // Loopback only: "127.0.0.1" or "::1".
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;
  // Certificate chain and key; empty makes a fresh loopback PKI.
  Transport::QuicServerIdentity identity;
  // When set, each connection must pass the binding proof before anything is echoed.
  std::shared_ptr<const Transport::Bind::SessionBinding> binding;
  // When set, clients reach the host through this relay (direct clients are still served).
  std::shared_ptr<const LabHostRelay> relay;
  // When set, connections are served by a service made here instead of being echoed.
  std::function<std::unique_ptr<LabPeerService>()> makeService;
  // One service for all the session's connections (the active path and the standby), answering
  // on the one the client last sent on. Otherwise each connection gets its own: a session the
  // client sends nothing on (a head session) streams on each, and the client reads its own.
  bool oneServicePerSession = false;
  // A renewal of an earlier session (a resume through the rendezvous, with a new session id):
  // that session's service, handed over by its host (HandOverSession). The machine's session
  // carries on where it was on the new session's first connection, which the client opens with a
  // new hello (oneServicePerSession only).
  std::shared_ptr<LabPeerService> resumedService;
  // Path news for the machine's record, on the host's I/O thread. onPeerMoved: a client's QUIC
  // connection moved to another address of the client (its migration, or a NAT rebinding on the
  // way), `relayed` when the new address is the relay's. onSessionCarried: the session's service
  // now answers on another of the session's connections (the client failed over to it).
  std::function<void(const Transport::Net::Address& to, bool relayed)> onPeerMoved;
  std::function<void(const Transport::Net::Address& peer, bool relayed)> onSessionCarried;
  // The client closed one of the session's connections: "client_left" for the close a client
  // ends its session with, "other" for another application code, "transport_error" otherwise.
  std::function<void(const char* code)> onClientClosed;
};

class LabHost {
public:
  explicit LabHost(LabHostConfig config = {});
  ~LabHost();
  LabHost(const LabHost&) = delete;
  LabHost& operator=(const LabHost&) = delete;

  Transport::Status Start();
  void Stop();
  // Stops the host and hands its session's service over, for the host of the session a renewal
  // made of it. Null when the host was stopped already (the machine let go of its session), had
  // no service, or the service ended the session itself.
  std::shared_ptr<LabPeerService> HandOverSession();
  // The machine ends its side of the session in order: every connection is closed with
  // "host_left" on the host's next turn.
  void CloseConnections();

  uint16_t Port() const { return port_; }
  Transport::Net::Address Address() const;
  // The leaf certificate the host presents (DER), for a test's verify hook.
  const std::vector<uint8_t>& LeafDer() const { return leafDer_; }
  // PEM of the CA that issued the leaf when the host made its own PKI.
  const std::string& CaPem() const { return caPem_; }

  size_t Accepted() const { return accepted_.load(); }
  size_t BindingFailures() const { return bindingFailures_.load(); }
  // Connections that passed the binding proof: once one has, the client's race is over.
  size_t Bound() const { return bound_.load(); }
  // Datagrams the host could not echo because the connection's send queue was full: the part of
  // a sender's missing echoes lost here rather than on the way.
  uint64_t EchoesRefused() const { return echoesRefused_.load(); }
  // Whether the relay has answered one of the host's hellos.
  bool RelayJoined() const { return relayJoined_.load(); }

private:
  struct Peer {
    std::unique_ptr<Transport::QuicConnection> conn;
    Transport::Bind::BindingProof proof;
    bool echoing = false;
    std::shared_ptr<LabPeerService> service; // the session's (config_.makeService), else echo
    bool carried = false;                    // the client sent the session's messages on it
    bool retired = false; // carried, then the client moved on: its late bytes are dropped
  };
  void Run();        // the I/O thread
  bool StopThread(); // false when it was not running
  void Release();    // after StopThread: the connections, the relay path and the socket
  std::shared_ptr<LabPeerService> MakeService();
  // relayTagChecked: the relay tag of this datagram passed CheckWrappedTags in the same read.
  void OnDatagram(const uint8_t* data, size_t length, const Transport::Net::Address& from,
                  bool relayTagChecked);
  void Service(Peer& peer, uint64_t nowMs);
  // After the proof: the session's service, shared with the connections already open.
  void JoinSession(Peer& peer);
  // Whether the session's service runs on this connection now (taking it over when the client
  // has started sending on it).
  bool ServesSession(Peer& peer);
  void ServiceAll();
  void DropClosedPeers();
  // The connection a datagram from outside the relay belongs to: by its destination connection
  // id first, as a QUIC server demultiplexes, and only then by its source address (a connection
  // that moved onto an address keeps it while an older connection from there lingers).
  Peer* PeerFor(const uint8_t* data, size_t length, const Transport::Net::Address& from);
  void ReportPathNews(Peer& peer);
  void CarrySession(Peer& peer);
  // A datagram from the relay that no connection took.
  void OnRelayDatagram(const uint8_t* data, size_t length, uint64_t nowMs);
  void MaybeSendHello(uint64_t nowMs);
  bool AnswerPunch(const uint8_t* data, size_t length, const Transport::Net::Address& from);
  void Accept(const uint8_t* data, size_t length, const Transport::Net::Address& from, bool relayed,
              uint64_t nowMs);

  LabHostConfig config_;
  Transport::QuicContext context_;
  Transport::Net::UdpSocket socket_;
  Transport::Net::WakePipe wake_;
  std::thread thread_; // owned: joined by Stop
  std::atomic<bool> stop_{false};
  uint16_t port_ = 0;
  std::vector<uint8_t> leafDer_;
  std::string caPem_;
  // Made by Start, then touched only by the I/O thread; outlive every connection in peers_.
  std::unique_ptr<Transport::Ice::RelayPath> relayPath_;
  std::unique_ptr<Transport::Ice::RelayPathWrapper> relayWrapper_;
  uint64_t lastHelloMs_ = 0;
  Transport::Ice::PunchKeys punchKeys_; // set by Start, then read by the I/O thread
  std::atomic<bool> relayJoined_{false};
  // Touched only by the I/O thread.
  std::vector<std::unique_ptr<Peer>> peers_;
  Peer* servicePeer_ = nullptr; // the connection the session's service answers on
  // oneServicePerSession: the session's service. It outlives connections that merely went
  // silent (the client may renew the session and carry it on elsewhere) and goes once the client
  // has left or the service ended the session itself.
  std::shared_ptr<LabPeerService> session_;
  // What an echo reads, kept between passes: a read hands its buffer to the stream in exchange
  // for the stream's, so the two trade places instead of the stream growing a fresh one (through
  // page faults and repeated reallocation) for every pass of a bulk transfer.
  std::vector<uint8_t> echoBytes_;
  static constexpr size_t kEchoBacklog = 4u << 20;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> bindingFailures_{0};
  std::atomic<size_t> bound_{0};
  std::atomic<bool> closeAsked_{false};
  std::atomic<uint64_t> echoesRefused_{0};
};

// `quorvane-lab host [--port N] [--bind 127.0.0.1|::1] [--pki-dir DIR]`: runs a host until
// interrupted. Returns the process exit code.
int RunHostCommand(int argc, char** argv);

} // namespace Quorvane::Lab
