#pragma once
// The signalling connection: a TLS WebSocket to one of the configured rendezvous endpoints, one
// reader thread per connection, request-reply with per-request waiters, and handlers for the
// notices the service sends on its own.
//
// Threads: requests and sends come from any thread and block until their answer or time-out;
// the reader thread (one per connection, joined by Disconnect) reads every frame, answers
// waiting requests and runs the handlers with no lock held. Lock order below.

#include <openssl/base.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/base/Clock.h"
#include "transport/base/LogLimiter.h"
#include "transport/base/Mutex.h"
#include "transport/base/Status.h"
#include "transport/rendezvous/Endpoints.h"
#include "transport/rendezvous/Envelope.h"
#include "transport/rendezvous/Messages.h"

namespace Quorvane::Transport::Rendezvous {

// Installs the client certificate named by the two paths on a TLS context.
using ClientIdentityLoader = std::function<Status(SSL_CTX* context, const std::string& certPath,
                                                  const std::string& keyPath)>;

struct RendezvousConfig {
  std::vector<std::string> urls;
  // PEM certificates to trust instead of the system CA store; empty uses the system store.
  std::string caPem;
  std::string clientCertPath;
  std::string clientKeyPath;
  std::string traceId;
  uint32_t requestTimeoutMs = 10000;
  uint32_t connectTimeoutMs = 3000;
  // Every time-out runs on this clock (the steady clock when null). Whoever moves a clock of
  // their own calls WakeWaiters afterwards, so that waits look at it again.
  const Clock* clock = nullptr;
  // Used only when a client certificate is configured; Tls::LoadRendezvousClientIdentity when
  // empty.
  ClientIdentityLoader loadClientIdentity;
};

class RendezvousClient {
public:
  using IncomingSessionHandler = std::function<void(const SessionIncoming&)>;
  using CandidatesHandler = std::function<void(const CandidatesMessage&)>;
  using ErrorHandler = std::function<void(const RendezvousError&)>;
  using SessionCloseHandler = std::function<void(const SessionCloseMessage&)>;
  using DisconnectedHandler = std::function<void()>;

  explicit RendezvousClient(RendezvousConfig config);
  ~RendezvousClient();
  RendezvousClient(const RendezvousClient&) = delete;
  RendezvousClient& operator=(const RendezvousClient&) = delete;

  // Dials the endpoints in order until one completes the upgrade. Not from a handler.
  // `cancelled` (with WakeWaiters) makes a dial in progress give up with `closed`.
  Status Connect(const std::atomic<bool>* cancelled = nullptr);
  // Nothing runs in the background apart from the reader, which Disconnect ends.
  void Stop() {}
  // Closes the connection, joins the reader (unless called on it) and fails waiting requests.
  void Disconnect();
  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }

  void SetTraceId(std::string traceId);
  std::string ConnectedEndpoint() const;

  // Handlers run on the reader thread with no lock held; they must not wait for a reply.
  void SetIncomingSessionHandler(IncomingSessionHandler handler);
  void SetCandidatesHandler(CandidatesHandler handler);
  void SetErrorHandler(ErrorHandler handler);
  void SetSessionCloseHandler(SessionCloseHandler handler);
  void SetDisconnectedHandler(DisconnectedHandler handler);

  Result<ClientHelloOk> ClientHello(const Rendezvous::ClientHello& hello);
  Result<ClientHelloOk> AttachSession(const SessionAttachRequest& request);
  // Gives up with `closed` once `cancelled` is set and WakeWaiters runs; the connection stays.
  Result<ClientHelloOk> Resume(const ResumeRequest& request,
                               const std::atomic<bool>* cancelled = nullptr);
  // Lets every waiting request look at its cancel flag and the clock again, and a dial or a send
  // in progress look at the clock; nothing else changes.
  void WakeWaiters();
  Status SendCandidates(const CandidatesMessage& message);
  Status SendSessionResult(const SessionResult& result);

  // The endpoint selector's view, for the dial order; read under the state mutex.
  std::vector<size_t> DialOrder() const;

private:
  struct Impl;

  Status Dial(size_t index, const RendezvousEndpoint& endpoint, const std::atomic<bool>* cancelled);
  Status Handshake(const RendezvousEndpoint& endpoint, const std::atomic<bool>* cancelled);
  // Handshake's steps.
  Status TlsConnect(const RendezvousEndpoint& endpoint, const std::atomic<bool>* cancelled);
  Status UpgradeToWebSocket(const RendezvousEndpoint& endpoint, const std::atomic<bool>* cancelled,
                            std::vector<uint8_t>& initial);
  Status ReadUpgradeResponse(uint64_t deadline, const std::atomic<bool>* cancelled,
                             std::vector<uint8_t>& received, size_t& headerEnd);
  Status StartReader(std::vector<uint8_t> initial);
  void CloseConnection();
  // One whole frame, then the answer to a ping the reader could not write meanwhile.
  bool WriteAll(const uint8_t* data, size_t length);
  bool WriteAllLocked(const uint8_t* data, size_t length); // the send mutex held
  void WritePendingPongLocked();                           // the send mutex held
  // The reader answers a ping only when no sender holds the send mutex: a sender waiting for
  // room may hold it for the whole request time-out, and the reader must go on routing replies.
  // Otherwise that sender writes the answer after its frame, or the reader on a later pass.
  void AnswerPing(const std::vector<uint8_t>& payload);
  void TryWritePendingPong();
  // Waits for the socket up to waitMs of real time; 0 when nothing came (or, when wakeable,
  // WakeWaiters ran). The reader thread's reads are not wakeable: it must not take a wake-up
  // meant for a send waiting for room.
  int ReadSome(uint8_t* buffer, size_t capacity, int waitMs, bool wakeable);
  uint64_t NowMs() const { return clock_.NowMs(); }
  Status SendFrame(RendezvousMessageType type, const std::vector<uint8_t>& payload,
                   const std::string& id);
  Result<RendezvousEnvelope> Request(RendezvousMessageType type,
                                     const std::vector<uint8_t>& payload,
                                     RendezvousMessageType replyType, uint32_t timeoutMs,
                                     const std::atomic<bool>* cancelled = nullptr);
  Result<ClientHelloOk> RequestHelloOk(RendezvousMessageType type,
                                       const std::vector<uint8_t>& payload,
                                       RendezvousMessageType replyType,
                                       const std::atomic<bool>* cancelled = nullptr);
  void RunReader(std::vector<uint8_t> initial);
  void Dispatch(RendezvousEnvelope envelope);
  void StopReader();

  RendezvousConfig config_;
  const Clock& clock_;
  std::unique_ptr<Impl> impl_;

  // Lock order, outermost first: connectMutex_, readerMutex_, the waiter mutex (Impl),
  // stateMutex_, the send mutex (Impl), the I/O mutex (Impl).
  mutable Mutex stateMutex_; // traceId_, handlers, selector_, connectedEndpoint_
  Mutex connectMutex_;       // held for the whole of Connect and Disconnect
  Mutex readerMutex_;        // starting, stopping and joining readerThread_

  EndpointSelector selector_ QV_GUARDED_BY(stateMutex_);
  std::vector<std::string> entries_;
  std::string connectedEndpoint_ QV_GUARDED_BY(stateMutex_);
  std::string traceId_ QV_GUARDED_BY(stateMutex_);
  std::atomic<bool> connected_{false};
  std::atomic<bool> readerRunning_{false};
  std::thread readerThread_;

  IncomingSessionHandler incomingHandler_ QV_GUARDED_BY(stateMutex_);
  CandidatesHandler candidatesHandler_ QV_GUARDED_BY(stateMutex_);
  ErrorHandler errorHandler_ QV_GUARDED_BY(stateMutex_);
  SessionCloseHandler sessionCloseHandler_ QV_GUARDED_BY(stateMutex_);
  DisconnectedHandler disconnectedHandler_ QV_GUARDED_BY(stateMutex_);
  // What the service sends is logged within limits (leaf locks).
  Log::LogLimiter peerLog_{"TransportRdv", 4};
  Log::LogLimiter closeLog_{"TransportRdv", 8};
  Log::LogLimiter errorLog_{"TransportRdv", 4};
};

} // namespace Quorvane::Transport::Rendezvous
